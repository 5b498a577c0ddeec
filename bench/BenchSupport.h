// Real video frames and indexes built from them, shared by the benchmarks.
#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zebbench {

// Grey 320x240 frames of an opencv-doc clip (every `stride`-th frame).
std::vector<cv::Mat> clipFrames(const std::string& name, int stride = 1);
// Frames of all four sample clips, repeated with small variations (mirrored,
// brightness-shifted, cropped) until `count` frames are reached: stand-ins
// for longer videos.
std::vector<cv::Mat> longVideo(int count);

// Opens a 64S memory set up as the indexer sets it up.
unsigned short openIndexerMemory();
// Trains frames with the indexer's rule (write when the tree is empty or the
// estimate is at most 0.1, else read and write only when not found).
void indexFrames(unsigned short handle, const std::vector<cv::Mat>& frames, int filmIndex);

}  // namespace zebbench
