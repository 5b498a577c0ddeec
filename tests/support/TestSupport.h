// Helpers shared by the tests: capturing error reports, sample pictures.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "zeb062/AssociativeMemory.h"

namespace zebtest {

struct ErrorReport {
  int status;
  std::string function, message, file;
  int line;
};

// Installs a handler that records every report while it lives.
class ErrorCapture {
 public:
  ErrorCapture();
  ~ErrorCapture();
  std::vector<ErrorReport> reports;
  void clear() { reports.clear(); }

 private:
  ZebErrorCallback previous_;
  void* previousData_ = nullptr;
};

// Path of a picture or clip of Debian's opencv-doc examples.
std::string samplePath(const std::string& name);
// A sample picture as 8-bit grey, resized when size is given.
cv::Mat sampleGray(const std::string& name, cv::Size size = cv::Size());

}  // namespace zebtest
