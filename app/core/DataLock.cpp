/*
 * Opens the lock file beside a data file and takes one-byte fcntl locks on it. A writer takes byte
 * 0 without waiting; a FileHold then waits for byte 1, shared or exclusive, and releases it when
 * destroyed. FileHold copies the DataLock's descriptor, so it has to be destroyed before the
 * DataLock, whose destructor closes that descriptor.
 */
#include "DataLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace avi2zeb {

namespace {

bool lockByte(int fd, off_t byte, short type, bool wait) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = byte;
  region.l_len = 1;
  for (;;) {
    // Open-file-description locks belong to this descriptor, not to the process, so two DataLocks
    // in one process still exclude each other.
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string LockPathFor(const std::string& path) { return path + ".lock"; }

DataLock::DataLock(const std::string& path, Role role) : lockPath_(LockPathFor(path)) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW;
  if (role == Role::Writer) {
    fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    if (fd_ < 0) {
      error_ = "the lock file " + lockPath_ + " cannot be created: " + std::strerror(errno);
      return;
    }
    if (!lockByte(fd_, 0, F_WRLCK, false)) {
      // A refused non-waiting lock reports EAGAIN or EACCES when another holder has the byte; any
      // other errno is a failure of its own.
      busy_ = errno == EAGAIN || errno == EACCES;
      error_ = busy_ ? "another avi2zeb is changing this index"
                     : "the lock file " + lockPath_ + " cannot be locked: " + std::strerror(errno);
      return;
    }
    ok_ = true;
    return;
  }
  fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd_ = ::open(lockPath_.c_str(), O_RDONLY | kFlags);
  // When the lock file is missing and cannot be made, fd_ stays negative, the reader goes on
  // unlocked and each FileHold does nothing.
  if (fd_ < 0 && errno != ENOENT) {
    error_ = "the lock file " + lockPath_ + " cannot be opened: " + std::strerror(errno);
    return;
  }
  ok_ = true;  // without a lock file in a folder nobody of us can write to
}

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases every byte
}

DataLock::FileHold::FileHold(const DataLock& lock, bool exclusive) : fd_(lock.fd_) {
  // On failure fd_ becomes -1, so the destructor releases nothing.
  if (fd_ >= 0 && !lockByte(fd_, 1, exclusive ? F_WRLCK : F_RDLCK, true)) fd_ = -1;
}

DataLock::FileHold::~FileHold() {
  if (fd_ < 0) return;
  struct flock region {};
  region.l_type = F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 1;
  region.l_len = 1;
  ::fcntl(fd_, F_OFD_SETLK, &region);
}

}  // namespace avi2zeb
