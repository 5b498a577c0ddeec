// One running indexer per data folder: an exclusive lock on a file named
// after the program's instance mutex.
#pragma once

#include <string>

namespace avi2zeb {

inline constexpr const char* kInstanceName = "AVI_2_ZEB_v0.1-031DC123-A52D-64B3-AB79-872698346772";

class InstanceLock {
 public:
  // Tries to take the lock in `folder`; held() says whether it was taken.
  explicit InstanceLock(const std::string& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace avi2zeb
