// Frames of the long stand-in video: the sample clips' frames, repeated
// mirrored, brightness-shifted and cropped, and from the fifth pass on mixed
// with another clip frame and blurred, so later passes bring new pictures.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace zebbench {

// Frame i of the stand-in made from `clips` (all of one size).
cv::Mat longVideoFrame(const std::vector<cv::Mat>& clips, int i);

}  // namespace zebbench
