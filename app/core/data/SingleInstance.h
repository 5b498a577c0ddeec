// One AVI_2_ZEB per user session: an exclusive lock on a file in the user's
// runtime folder, named after the program's instance name and held for the
// life of the process. The system drops the lock when a process ends, so a
// crashed instance never blocks the next start.
#pragma once

#include <string>

namespace avi2zeb {

inline constexpr const char* kSingleInstanceName =
    "AVI_2_ZEB_v0.1-031DC123-A52D-64B3-AB79-872698346772";

// The user's runtime folder: $XDG_RUNTIME_DIR when it names a folder, else a
// folder AVI_2_ZEB-<uid> (mode 0700) in the system's temporary folder.
std::string RuntimeFolder();

class SingleInstance {
 public:
  // Tries to take the lock on `folder`/<instance name>.lock (the runtime
  // folder by default); held() says whether this process now holds it.
  explicit SingleInstance(const std::string& folder = RuntimeFolder());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace avi2zeb
