/*
 * Records library error reports while an ErrorCapture lives, checks that a capture holds exactly
 * the expected report, and loads sample pictures. The constructor installs captureHandler with the
 * capture as its user data and keeps the previous handler, which the destructor puts back.
 * reportedOnly renders both sides as the same text and compares them.
 */
#include "TestSupport.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace zebtest {

static int captureHandler(int status, const char* func, const char* msg, const char* file, int line,
                          void* userdata) {
  auto* self = static_cast<ErrorCapture*>(userdata);
  // Null strings become empty ones, so a report always renders as text.
  self->reports.push_back({status, func ? func : "", msg ? msg : "", file ? file : "", line});
  return 0;
}

ErrorCapture::ErrorCapture() { previous_ = zebRedirectError(captureHandler, this, &previousData_); }

// Passes nullptr because the handler being replaced is not needed again.
ErrorCapture::~ErrorCapture() { zebRedirectError(previous_, previousData_, nullptr); }

::testing::AssertionResult reportedOnly(const ErrorCapture& capture, const zeb::ErrorSite& site) {
  auto describe = [](int status, const std::string& function, const std::string& message,
                     const std::string& file, int line) {
    return std::to_string(status) + " " + function + " \"" + message + "\" " + file + ":" +
           std::to_string(line);
  };
  const std::string want =
      describe(site.code, site.function, site.message, zeb::kSourceName, site.line);
  if (capture.reports.size() != 1) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << capture.reports.size() << " reports instead of one (" << want << ")";
    for (const ErrorReport& r : capture.reports)
      failure << "\n  " << describe(r.status, r.function, r.message, r.file, r.line);
    return failure;
  }
  const ErrorReport& r = capture.reports[0];
  const std::string got = describe(r.status, r.function, r.message, r.file, r.line);
  if (got != want)
    return ::testing::AssertionFailure() << "reported " << got << "\n  expected " << want;
  return ::testing::AssertionSuccess();
}

std::string samplePath(const std::string& name) {
  return std::string(ZEB_OPENCV_SAMPLES) + "/" + name;
}

cv::Mat sampleGray(const std::string& name, cv::Size size) {
  cv::Mat img = cv::imread(samplePath(name), cv::IMREAD_GRAYSCALE);
  if (img.empty()) throw std::runtime_error("cannot read sample " + name);
  // The default cv::Size() has area 0, so the picture then keeps its own size.
  if (size.area() > 0) cv::resize(img, img, size, 0, 0, cv::INTER_AREA);
  return img;
}

}  // namespace zebtest
