// Real video frames and indexes built from them, shared by the benchmarks.
#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zebbench {

// Grey 320x240 frames of an opencv-doc clip (every `stride`-th frame).
std::vector<cv::Mat> clipFrames(const std::string& name, int stride = 1);

// A stand-in for long videos: the frames of all four sample clips, repeated
// with small variations (mirrored, brightness-shifted, cropped), then mixed
// 65:35 with another of their frames and blurred more and more, for as long
// as asked. Frames are made on demand, so an hour
// of it (90,000 frames) never sits in memory at once.
class LongVideo {
 public:
  LongVideo();
  // Frame i (0-based) as a grey 320x240 image.
  cv::Mat frame(int i) const;
  // Calls visit(frame, i) for frames 0 .. count - 1.
  void forEach(int count, const std::function<void(const cv::Mat&, int)>& visit) const;

 private:
  std::vector<cv::Mat> clips_;
};
// The first `count` frames of the long video, held in memory.
std::vector<cv::Mat> longVideo(int count);

// Opens a 64S memory set up as the indexer sets it up.
unsigned short openIndexerMemory();
// Trains one frame with the indexer's rule (write when the tree is empty or
// the estimate is at most 0.1, else read and write only when not found).
void indexFrame(unsigned short handle, const cv::Mat& frame, int frameIndex, int filmIndex);
void indexFrames(unsigned short handle, const std::vector<cv::Mat>& frames, int filmIndex);

// A memory holding the index of the first `frames` frames of the long video,
// trained with the indexer's rule. Built once per process and size, and kept
// on disk (zebSave/zebLoad) in ZEB_BENCH_CACHE so later runs load it. The
// memory stays open until the process ends; callers must not close it.
unsigned short cachedIndex(int frames);
// The file in which cachedIndex keeps that index.
std::string cachedIndexPath(int frames);

// Frames of an index of about 1, 10 and 60 minutes of video at 25 frames/s.
constexpr int kOneMinute = 1500;
constexpr int kTenMinutes = 15000;
constexpr int kSixtyMinutes = 90000;

}  // namespace zebbench
