#include "LongVideoFrames.h"

#include <opencv2/imgproc.hpp>

namespace zebbench {

cv::Mat longVideoFrame(const std::vector<cv::Mat>& clips, int i) {
  const int n = static_cast<int>(clips.size());
  const int variant = i / n;
  const cv::Mat& f = clips[i % n];
  cv::Mat mixed, v;
  if (variant >= 4) {
    const cv::Mat& g = clips[(static_cast<int64_t>(i % n) * 7919 + variant * 104729) % n];
    cv::addWeighted(f, 0.65, g, 0.35, 0.0, mixed);
  } else {
    mixed = f;
  }
  switch (variant % 4) {
    case 0:
      v = mixed.clone();
      break;
    case 1:
      cv::flip(mixed, v, 1);
      break;
    case 2:
      mixed.convertTo(v, -1, 0.8, 20);
      break;
    default: {
      // A crop of 8..14 pixels per side at 320 x 240, scaled for other sizes.
      const int dx = f.cols * (8 + variant % 7) / 320, dy = f.rows * (8 + variant % 7) / 240;
      cv::resize(mixed(cv::Rect(dx, dy, f.cols - 2 * dx, f.rows - 2 * dy)), v, f.size());
    }
  }
  // The blur grows by one step every four variants.
  const int blurSteps = variant / 4;
  if (blurSteps > 0) cv::GaussianBlur(v, v, cv::Size(3, 3), 0.3 + 0.1 * blurSteps);
  return v;
}

}  // namespace zebbench
