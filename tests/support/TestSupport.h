// Helpers shared by the tests: capturing error reports, sample pictures.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "frame/Errors.h"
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

// Whether exactly one report was made and it is the one of `site`: code,
// function, message, source name and line. The failure message shows what
// was reported instead.
::testing::AssertionResult reportedOnly(const ErrorCapture& capture, const zeb::ErrorSite& site);

// The parameter ids of zebSetParam, and ids that name no parameter (silently
// ignored).
inline constexpr unsigned kParameterIds[] = {ZEB_PARAM_OPTIMIZATION_INTERVAL,
                                             ZEB_PARAM_LOST_FRAME_LIMIT,
                                             ZEB_PARAM_TRACKING_DISTANCE_LIMIT,
                                             ZEB_PARAM_SEARCH_RANGE,
                                             ZEB_PARAM_MATCH_THRESHOLD_BASE,
                                             ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT,
                                             ZEB_PARAM_SCALE_STEP};
inline constexpr unsigned kIdsWithoutParameter[] = {6u, 7u, 8u, 10u, 11u, 12u, 100u, 0xFFFFFFFFu};

// Path of a picture or clip of Debian's opencv-doc examples.
std::string samplePath(const std::string& name);
// A sample picture as 8-bit grey, resized when size is given.
cv::Mat sampleGray(const std::string& name, cv::Size size = cv::Size());

}  // namespace zebtest
