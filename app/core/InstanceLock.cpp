/*
 * Allows one running indexer per data folder by taking a non-blocking exclusive flock on a lock
 * file named after kInstanceName. A second process fails to lock and held() reports false. The
 * descriptor holds the lock until the destructor closes it.
 */
#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Paths.h"

namespace avi2zeb {

InstanceLock::InstanceLock(const std::string& folder)
    : path_(JoinPath(folder, std::string(kInstanceName) + ".lock")) {
  // O_CLOEXEC keeps started programs from inheriting the locked descriptor.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace avi2zeb
