#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace avi2zeb {

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  if (runtime && *runtime && std::filesystem::is_directory(runtime, error)) return runtime;
  // A folder of the user's own in the shared temporary folder.
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  const std::string folder =
      (temp / ("AVI_2_ZEB-" + std::to_string(static_cast<unsigned long>(getuid())))).string();
  mkdir(folder.c_str(), 0700);
  return folder;
}

SingleInstance::SingleInstance(const std::string& folder) {
  // The lock file must be the user's own regular file.
  path_ = (folder.empty() ? std::string(".") : folder) + "/" + kSingleInstanceName + ".lock";
  // Never follow a link planted under the lock's name.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
      flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock; the file stays for the next start
}

}  // namespace avi2zeb
