/*
 * Takes a writer's lock on a data file. It holds an exclusive lock on byte 0 of NAME.lock beside
 * the file, plus a second lock on a file in the user's private runtime folder, named from the data
 * folder's device, inode and a hash of the file name. Readers take no lock. The lock file beside
 * the data file is passed over, with ignored_ saying why, when it is a link, not a regular file,
 * hard-linked or owned by an untrusted user; the private lock then has to succeed on its own. Each
 * lock lasts as long as its descriptor stays open.
 */
#include "DataLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Paths.h"
#include "SingleInstance.h"

namespace avi2zeb {

namespace {

// Locks byte 0 exclusively without waiting; false with errno when not.
bool lockByte(int fd) {
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  // The lock belongs to the open file description, so a second DataLock in the same process is
  // refused too. A lock held elsewhere fails with EAGAIN or EACCES, which failed() reports as
  // busy; only EINTR is retried.
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &region) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string folderOrDot(const std::string& path) {
  const std::string folder = FolderOf(path);
  return folder.empty() ? "." : folder;
}

uint64_t nameHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// A folder where only the user can make and remove files.
bool isPrivateFolder(const std::string& folder) {
  struct stat st {};
  // lstat makes a link to a folder fail the S_ISDIR test; group or others must not be able to
  // write the folder.
  return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

std::string PrivateLockPathFor(const std::string& path, const std::string& runtimeFolder) {
  struct stat folder {};
  // Two paths to the same folder give the same device and inode, so they lock the same file; only
  // the last path component is hashed, e.g. "idx.dat" for "/x/idx.dat". Empty when the folder
  // cannot be stat'ed.
  if (::stat(folderOrDot(path).c_str(), &folder) != 0) return {};
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char file[96];
  std::snprintf(file, sizeof file, "avi2zeb-%llx-%llx-%016llx.lock",
                static_cast<unsigned long long>(folder.st_dev),
                static_cast<unsigned long long>(folder.st_ino),
                static_cast<unsigned long long>(nameHash(name)));
  return JoinPath(runtimeFolder, file);
}

DataLock::DataLock(const std::string& path, Role role) : lockPath_(LockPathFor(path)) {
  if (role == Role::Reader) {
    ok_ = true;
    return;
  }
  auto failed = [&](const std::string& what) {
    busy_ = errno == EAGAIN || errno == EACCES;
    error_ = busy_ ? "another avi2zeb is changing this index" : what + ": " + std::strerror(errno);
  };
  struct stat data {
  }, folder{};
  const bool dataExists = ::stat(path.c_str(), &data) == 0;
  if (::stat(folderOrDot(path).c_str(), &folder) != 0) {
    error_ = "its folder cannot be read: " + std::string(std::strerror(errno));
    return;
  }
  // A sticky or world-writable folder lets other users place files, so there the owner of the lock
  // file matters.
  const bool sharedFolder = (folder.st_mode & (S_ISVTX | S_IWOTH)) != 0;
  // Writers of the data file may open the lock file; nobody else.
  const mode_t mode = dataExists && (data.st_mode & S_IWGRP) ? 0660 : 0600;

  // NAME.lock, never through a link; created when missing.
  constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // The lock file may vanish or appear between open and create; a few retries settle it.
  for (int attempt = 0; attempt < 8 && fd_ < 0 && ignored_.empty(); ++attempt) {
    int fd = ::open(lockPath_.c_str(), kOpen);
    if (fd < 0 && errno == ENOENT) {
      // O_EXCL creates the file only if nobody else did in between; EEXIST goes back to opening
      // it.
      fd = ::open(lockPath_.c_str(), kOpen | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) {
        error_ = "the lock file " + lockPath_ + " cannot be created: " + std::strerror(errno);
        return;
      }
      // It was created 0600 and is then widened by fchmod, which the umask does not trim.
      if (mode != 0600) ::fchmod(fd, mode);
      fd_ = fd;
      break;
    }
    if (fd < 0) {
      if (errno == ELOOP)
        ignored_ = "it is a link";
      else if (errno == EACCES || errno == EPERM)
        ignored_ = "this user may not write it";
      else if (errno == ENXIO || errno == EISDIR || errno == ENODEV)
        ignored_ = "it is not a regular file";
      else {
        error_ = "the lock file " + lockPath_ + " cannot be opened: " + std::strerror(errno);
        return;
      }
      break;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    const uid_t me = ::geteuid();
    // The owner is trusted if it is this user, the data file's owner or the folder's owner, or if
    // the folder is not shared at all.
    const bool trustedOwner = st.st_uid == me || (dataExists && st.st_uid == data.st_uid) ||
                              !sharedFolder || st.st_uid == folder.st_uid;
    if (!statted || !S_ISREG(st.st_mode))
      ignored_ = "it is not a regular file";
    else if (st.st_nlink != 1)
      ignored_ = "it has other names (hard links)";
    else if (!trustedOwner)
      ignored_ = "it belongs to another user";
    if (!ignored_.empty()) {
      ::close(fd);
      break;
    }
    // A lock file of ours that others may open could be locked by them.
    if (st.st_uid == me && (st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, mode);
    fd_ = fd;
  }
  // Every attempt raced with another process and none settled.
  if (fd_ < 0 && ignored_.empty()) ignored_ = "it keeps changing";
  if (fd_ >= 0 && !lockByte(fd_)) {
    failed("the lock file " + lockPath_ + " cannot be locked");
    return;
  }

  // The private lock: every writer of this user, whatever lies beside the
  // data file.
  const std::string runtime = RuntimeFolder();
  // privatePath_ stays empty without a private runtime folder.
  if (isPrivateFolder(runtime)) privatePath_ = PrivateLockPathFor(path, runtime);
  if (!privatePath_.empty()) {
    // No O_EXCL is needed here: only this user can create files in the private folder, and the
    // file is checked to be regular and owned by this user after it is opened.
    privateFd_ = ::open(privatePath_.c_str(), kOpen | O_CREAT, 0600);
    struct stat st {};
    if (privateFd_ < 0 || ::fstat(privateFd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      error_ = "its private lock file " + privatePath_ + " cannot be opened" +
               (privateFd_ < 0 ? ": " + std::string(std::strerror(errno)) : "");
      return;
    }
    if (!lockByte(privateFd_)) {
      failed("its private lock file " + privatePath_ + " cannot be locked");
      return;
    }
  } else if (fd_ < 0) {
    error_ = "no lock can be taken: the lock file " + lockPath_ + " is not used (" + ignored_ +
             ") and the user has no private folder";
    return;
  }
  // At least one lock is now held.
  ok_ = true;
}

DataLock::~DataLock() {
  // Closing releases the locks; the files stay for the next writer.
  if (fd_ >= 0) ::close(fd_);
  if (privateFd_ >= 0) ::close(privateFd_);
}

}  // namespace avi2zeb
