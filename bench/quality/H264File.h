// Strongly compressed H.264 files, as copies passed around at low rates are:
// x264 at a high constant rate factor in an MP4 container.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace quality {

// Writes `frames` (8-bit BGR, all of one size with even sides) to `path` at
// `fps`, x264 at constant rate factor `crf` (51 worst). False when FFmpeg has
// no H.264 encoder or the file cannot be written.
bool WriteH264(const std::string& path, const std::vector<cv::Mat>& frames, double fps, int crf);

}  // namespace quality
