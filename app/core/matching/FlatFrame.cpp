/*
 * Measures contrast as the spread of block means, where each block is 8 x 8 pixels.
 */
#include "FlatFrame.h"

#include <opencv2/imgproc.hpp>

namespace avi2zeb {

double FrameContrast(const cv::Mat& grey, const cv::Rect& area, cv::Mat& scratch) {
  const cv::Rect inside = area & cv::Rect(0, 0, grey.cols, grey.rows);
  // Under 8 pixels a side the 8x downscale would have no pixels, so such an area counts as flat.
  if (inside.width < 8 || inside.height < 8) return 0.0;
  // INTER_AREA averages each 8 x 8 block: a 288 x 216 area gives 36 x 27 means.
  cv::resize(grey(inside), scratch, cv::Size(inside.width / 8, inside.height / 8), 0, 0,
             cv::INTER_AREA);
  cv::Scalar mean, spread;
  cv::meanStdDev(scratch, mean, spread);
  return spread[0];
}

double FrameContrast(const cv::Mat& grey, const cv::Rect& area) {
  cv::Mat scratch;
  return FrameContrast(grey, area, scratch);
}

}  // namespace avi2zeb
