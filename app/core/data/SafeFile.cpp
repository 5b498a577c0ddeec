/*
 * Provides the file operations the index relies on. CheckDataPath walks a path's links to decide
 * whether it can name a data file. ReadRegularFile reads a regular file whole, with a size cap.
 * PendingFile replaces a file atomically through a temporary beside it, and open, write and commit
 * must run in that order. ReplaceFile drives PendingFile over byte pieces, and
 * RemoveStaleTemporaries deletes leftover temporaries that carry the same name prefix. The failAt
 * step and faultHook are shared by every save, so tests can make any step fail with EIO.
 */
#include "SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include "Paths.h"

namespace avi2zeb {

namespace {

// Read afresh at each step, so setting it also affects saves that are already running, in any
// thread.
std::atomic<SaveStep> failAt{SaveStep::None};
std::atomic<SaveFaultHook> faultHook{nullptr};

// Returns true, with errno set to EIO, when the step equals failAt or the hook asks for a failure.
// The hook receives the write size by reference so it can shrink it, and gets a zero placeholder
// when the step has no size.
bool failing(SaveStep step, size_t* bytes = nullptr) {
  size_t unused = 0;
  const SaveFaultHook hook = faultHook.load();
  if (failAt.load() != step && !(hook && hook(step, bytes ? *bytes : unused))) return false;
  errno = EIO;
  return true;
}

// An empty folder becomes "." so that the stat, open and opendir calls name the current folder
// rather than an empty path.
std::string folderOrDot(const std::string& path) {
  const std::string folder = FolderOf(path);
  return folder.empty() ? "." : folder;
}

// Everything after the last '/', or the whole path when there is none: "a/b.db" gives "b.db".
std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Three errors get short wording for a one-line message; all others use the system text.
std::string errorText(int error) {
  switch (error) {
    case ENAMETOOLONG:
      return "the name is too long";
    case ELOOP:
      return "its links form a loop";
    case ENOTDIR:
      return "a part of the path is not a folder";
    default:
      return std::strerror(error);
  }
}

// umask() cannot report the mask without also setting it, so the octal value after the
// six-character "Umask:" label is parsed instead. 022 is assumed when no such line is found.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// Retries on EINTR and resumes after short writes until every byte is out. A chunk lowered by the
// hook is clamped to between 1 and the remaining size: with 10 bytes left and a hook setting 3,
// one write of 3 is issued, and a hook setting 0 still writes 1.
bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t chunk = size;
    if (failing(SaveStep::Write, &chunk)) return false;
    const ssize_t n = ::write(fd, p, std::clamp<size_t>(chunk, 1, size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The leading dot hides the temporaries; mkostemp's six characters follow, so "index.db" gets
// temporaries named ".index.db.tmp-" plus XXXXXX.
std::string TemporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

PathCheck CheckDataPath(const std::string& path) {
  PathCheck check;
  if (path.empty()) {
    check.error = "the path is empty";
    return check;
  }
  if (path.back() == '/') {
    check.error = "it names a folder";
    return check;
  }
  // A path this long could not reach the system calls together with its terminating null.
  if (path.size() >= PATH_MAX) {
    check.error = errorText(ENAMETOOLONG);
    return check;
  }
  std::string current = path;
  struct stat st {};
  // Links are followed one at a time with lstat so that the folder of each link can be checked.
  // More than 40 hops is reported as a link loop.
  for (int hops = 0;; ++hops) {
    if (hops > 40) {
      check.error = errorText(ELOOP);
      return check;
    }
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        check.error = errorText(errno);
        return check;
      }
      // Missing: it is created on saving, in a folder that must exist.
      struct stat folder {};
      const std::string parent = folderOrDot(current);
      if (::stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        check.error = "its folder does not exist";
        return check;
      }
      // A new final name longer than NAME_MAX would only fail at creation, so it is refused here.
      if (baseName(current).size() > NAME_MAX) {
        check.error = errorText(ENAMETOOLONG);
        return check;
      }
      check.ok = true;
      // For a dangling link this is the link's target, so a save creates the file there and leaves
      // the link in place.
      check.resolved = current;
      return check;
    }
    if (!S_ISLNK(st.st_mode)) break;
    // A link is followed only when whoever may write its folder could not
    // have planted it for us: in a shared folder (sticky or writable by
    // all) it must belong to us or to the folder's owner.
    const std::string parent = folderOrDot(current);
    struct stat folder {};
    if (::stat(parent.c_str(), &folder) != 0) {
      check.error = errorText(errno);
      return check;
    }
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) != 0;
    if (shared && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) {
      check.error = "it is a link of another user in a shared folder";
      return check;
    }
    std::vector<char> target(PATH_MAX + 1);
    // readlink adds no terminating null, so its count n alone sets the length of the string built
    // below.
    const ssize_t n = ::readlink(current.c_str(), target.data(), PATH_MAX);
    if (n < 0) {
      check.error = errorText(errno);
      return check;
    }
    std::string next(target.data(), static_cast<size_t>(n));
    if (next.empty()) {
      check.error = "it is an empty link";
      return check;
    }
    // A relative target is joined to the folder holding the link, not to the current folder.
    if (next.front() != '/') next = JoinPath(FolderOf(current), next);
    if (next.back() == '/') {
      check.error = "it links to a folder";
      return check;
    }
    current = next;
  }
  // After the loop, st describes current, the first path that is not a link, so its type alone
  // decides ok.
  check.resolved = current;
  if (S_ISREG(st.st_mode)) {
    check.ok = true;
    check.exists = true;
  } else if (S_ISDIR(st.st_mode)) {
    check.error = "it is a folder";
  } else if (S_ISFIFO(st.st_mode)) {
    check.error = "it is a FIFO, not a regular file";
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    check.error = "it is a device, not a regular file";
  } else {
    check.error = "it is not a regular file";
  }
  return check;
}

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                     uint64_t maxSize) {
  bytes.clear();
  Descriptor file;
  // O_NOFOLLOW refuses a link at the last component, and O_NONBLOCK keeps open from waiting for a
  // writer on a FIFO. The checks below use fstat on this descriptor, so they apply to exactly what
  // was opened.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    error = errorText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    error = errorText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > maxSize) {
    error = "it is too large (" + std::to_string(size) + " bytes)";
    return false;
  }
  // A size near maxSize may not fit in memory; bad_alloc becomes an error message instead of
  // escaping.
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    error = "there is not enough memory to read it";
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errorText(errno);
      bytes.clear();
      return false;
    }
    // A zero read before the fstat size is reached means the file shrank after fstat; bytes added
    // beyond that size are never read.
    if (n == 0) {
      error = "it became shorter while it was read";
      bytes.clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string WriteProtection(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Root passes access checks whatever the mode, so for root only the write bits decide. For other
  // users, faccessat with AT_EACCESS tests the effective user.
  const bool writable = ::geteuid() == 0
                            ? (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0
                            : ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
  if (writable) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // For root or the file's owner the message omits "for this user".
  const bool others = ::geteuid() != 0 && st.st_uid != ::geteuid();
  return std::string("it is read-only") + (others ? " for this user" : "") + " (mode " + mode + ")";
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  const bool hasA = ::stat(a.c_str(), &sa) == 0;
  const bool hasB = ::stat(b.c_str(), &sb) == 0;
  if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // If exactly one path exists, they differ. If neither exists, they match only when the names are
  // equal and the folders are the same inode.
  if (hasA || hasB || baseName(a) != baseName(b)) return false;
  return ::stat(folderOrDot(a).c_str(), &sa) == 0 && ::stat(folderOrDot(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Errno must still hold the failing call's code here. Discarding means that after any failure the
// temporary is gone and both descriptors are closed.
bool PendingFile::fail(const std::string& what, std::string& error) {
  error = what + ": " + errorText(errno);
  discard();
  return false;
}

bool PendingFile::open(const std::string& path, Target target, std::string& error) {
  // Discarding first lets a PendingFile be opened again after an earlier use.
  discard();
  path_ = path;
  target_ = target;
  const std::string protection = WriteProtection(path);
  if (!protection.empty()) {
    error = protection;
    return false;
  }
  struct stat old {};
  // lstat records whatever sits at the name itself, a link included; commit compares this device
  // and inode for Target::Unchanged.
  existed_ = ::lstat(path.c_str(), &old) == 0;
  dev_ = existed_ ? old.st_dev : 0;
  ino_ = existed_ ? old.st_ino : 0;
  const std::string folder = folderOrDot(path);
  // The folder stays open so that commit can fsync it after the rename.
  dirFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    error = "its folder cannot be opened: " + errorText(errno);
    return false;
  }
  temporary_ = JoinPath(folder, TemporaryPrefix(baseName(path)) + "XXXXXX");
  // mkostemp creates the file with O_CREAT | O_EXCL (never through a link)
  // and mode 0600, under a name nobody can guess beforehand.
  fd_ = failing(SaveStep::Create) ? -1 : ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    temporary_.clear();
    return fail("a temporary file cannot be created beside it", error);
  }
  return true;
}

bool PendingFile::write(const void* data, size_t size, std::string& error) {
  if (fd_ < 0) {
    error = "it is not open";
    return false;
  }
  if (!writeAll(fd_, data, size)) return fail("it cannot be written", error);
  return true;
}

bool PendingFile::commit(std::string& error) {
  if (fd_ < 0) {
    error = "it is not open";
    return false;
  }
  // The data reaches the disk before the rename, so the name never points at a file whose contents
  // are not yet stored.
  if (failing(SaveStep::Sync) || ::fsync(fd_) != 0)
    return fail("it cannot be flushed to disk", error);
  // The new file takes the mode (and, for root, the owner) of the old one.
  struct stat old {};
  // A new file gets 0666 less the umask: with umask 022 that is 0644.
  mode_t mode = 0666 & ~currentUmask();
  if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The setuid, setgid and sticky bits are kept along with the permissions. Only root changes
    // the owner, and it skips fchown when the old owner and group are both 0.
    mode = old.st_mode & 07777;
    if (::geteuid() == 0 && (old.st_uid != 0 || old.st_gid != 0) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0)
      return fail("its owner cannot be kept", error);
  }
  if (failing(SaveStep::Mode) || ::fchmod(fd_, mode) != 0)
    return fail("its permissions cannot be kept", error);
  // fd_ is cleared before close so that fail's discard cannot close it a second time, while
  // discard still unlinks the temporary.
  const int fd = fd_;
  fd_ = -1;
  if (failing(SaveStep::Close)) {
    ::close(fd);
    return fail("it cannot be written", error);
  }
  if (::close(fd) != 0) return fail("it cannot be written", error);
  if (target_ == Target::Unchanged) {
    // Only the file seen at open() is replaced, and a free name is taken
    // only while it is still free.
    struct stat now {};
    const bool exists = ::lstat(path_.c_str(), &now) == 0;
    // A change of existence, device or inode since open() means another file appeared, vanished or
    // was swapped in, so the save is refused with EEXIST.
    if (exists != existed_ || (exists && (now.st_dev != dev_ || now.st_ino != ino_))) {
      errno = EEXIST;
      return fail("another file took its place meanwhile; it is not overwritten", error);
    }
    if (!existed_) {
      if (failing(SaveStep::Rename)) return fail("it cannot be replaced", error);
      // RENAME_NOREPLACE makes the rename fail rather than overwrite a name taken after the check
      // above.
      if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) !=
          0) {
        // EINVAL or ENOSYS means the flag is unsupported, and the link fallback is tried; any
        // other error ends the save.
        if (errno != EINVAL && errno != ENOSYS)
          return fail(errno == EEXIST ? "another file took its place meanwhile; it is not "
                                        "overwritten"
                                      : "it cannot be replaced",
                      error);
        // A file system without RENAME_NOREPLACE: a link fails as well when
        // the name is taken.
        if (::link(temporary_.c_str(), path_.c_str()) != 0)
          return fail("it cannot be replaced", error);
        ::unlink(temporary_.c_str());
      }
      // Clearing temporary_ keeps discard from unlinking the file that now sits under its final
      // name.
      temporary_.clear();
      return syncFolder(error);
    }
  }
  // Reached by Target::Any, and by Target::Unchanged over an unchanged existing file: a plain
  // rename that replaces whatever is at path_.
  if (failing(SaveStep::Rename) || ::rename(temporary_.c_str(), path_.c_str()) != 0)
    return fail("it cannot be replaced", error);
  temporary_.clear();
  return syncFolder(error);
}

bool PendingFile::syncFolder(std::string& error) {
  // The rename is durable once the folder is synced; the file itself is
  // complete whatever happens now.
  const bool synced = !failing(SaveStep::SyncFolder) && ::fsync(dirFd_) == 0;
  if (!synced) error = "its folder cannot be flushed to disk: " + errorText(errno);
  discard();
  return synced;
}

// Each resource is released only if held and then marked empty, so repeated calls, including the
// one from the destructor, do nothing more.
void PendingFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

bool ReplaceFile(const std::string& path, const std::vector<Bytes>& pieces, std::string& error) {
  PendingFile file;
  // On any failure it returns at once, and the destructor's discard removes whatever temporary is
  // left.
  if (!file.open(path, PendingFile::Target::Any, error)) return false;
  for (const Bytes& piece : pieces)
    if (!file.write(piece.data, piece.size, error)) return false;
  return file.commit(error);
}

std::string CreateFreeFile(const std::string& folder, const std::string& stem,
                           const std::string& extension, std::string& error) {
  // n = 1 tries the bare name and n = 2 tries "stem (2)" plus the extension, up to 999. Only
  // EEXIST moves on, so a missing folder or a permission error stops at the first try.
  for (int n = 1; n <= 999; ++n) {
    const std::string name =
        stem + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + extension;
    const std::string path = JoinPath(folder, name);
    // O_EXCL with O_NOFOLLOW fails on any existing entry, a link included, so nothing is
    // overwritten. The new file's mode is 0666 less the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      error = path + " cannot be created: " + errorText(errno);
      return {};
    }
  }
  error = "no free name for " + JoinPath(folder, stem + extension) + " (up to \"" + stem +
          " (999)" + extension + "\" are taken)";
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = folderOrDot(path);
  const std::string prefix = TemporaryPrefix(baseName(path));
  DIR* dir = ::opendir(folder.c_str());
  // An unreadable folder counts as nothing removed.
  if (!dir) return 0;
  int removed = 0;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // A name is taken only if it is the prefix plus exactly six characters, the length mkostemp
    // fills in. For "index.db", ".index.db.tmp-a1B2c3" matches while ".index.db.tmp-old" does not.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW inspects the entry itself, so a link with a matching name fails the
    // regular-file check rather than being followed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Both settings apply to every later step of every save, in any thread, until they are reset.
void FailSavesAtForTesting(SaveStep step) { failAt.store(step); }
void SetSaveFaultHookForTesting(SaveFaultHook hook) { faultHook.store(hook); }

}  // namespace avi2zeb
