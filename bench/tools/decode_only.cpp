// Decodes a video as the indexer does before any engine call and prints
// frames per second.
//
//   zeb_decode_only VIDEO [REPEATS] [opencv|source|full|reduced] [READ_AHEAD] [THREADS]
//
// opencv (the default): OpenCV's capture, as the indexer decoded before its
// own video source: grab, retrieve (full-size BGR), resize to 320x240, grey.
// source: the indexer's video source as the worker reads it: grab and the
// 320x240 grey picture, decoded as searches decode (no loop filter on
// unreferenced frames), READ_AHEAD frames ahead (default 4, as the worker
// does; 0: none).
// full: the same source with every loop filter.
// reduced: as source, and at the codec's reduced resolution where that still
// gives 320x240 (half size for 720x528 MPEG-4 part 2, MJPEG ...).
// THREADS: the decoder's threads (default 0: the decoder's choice).
//
//   zeb_decode_only VIDEO compare source|reduced|opencv
//
// No timing: the 320x240 grey pictures of source (or reduced) decoding
// against those of full decoding, or (opencv) the source's grey pictures
// against OpenCV's road (BGR frame, resized, grey), frame by frame; prints
// the frames, how many times differ, and the max and mean absolute
// difference of the grey levels, the worst frame's mean and the share of
// pixels within 1.
//
// Prints one line per repeat: "frames seconds frames/s".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "VideoSource.h"

namespace {

long decodeWithOpencv(const char* path) {
  cv::VideoCapture cap(path, cv::CAP_FFMPEG);
  if (!cap.isOpened()) return -1;
  cv::Mat frame, small(240, 320, CV_8UC3), grey(240, 320, CV_8UC1);
  long frames = 0;
  while (cap.grab() && cap.retrieve(frame) && !frame.empty()) {
    cv::resize(frame, small, small.size(), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    ++frames;
  }
  return frames;
}

avi2zeb::DecodeOptions optionsFor(const std::string& mode, int threads) {
  avi2zeb::DecodeOptions options;
  if (mode != "full") options = avi2zeb::SearchDecodeOptions();
  if (mode == "reduced") options.atLeast = cv::Size(320, 240);
  options.threads = threads;
  return options;
}

long decodeWithSource(const char* path, int readAhead, const std::string& mode, int threads) {
  avi2zeb::VideoSource source;
  source.setReadAhead(readAhead, cv::Size(320, 240));
  source.setDecodeOptions(optionsFor(mode, threads));
  if (!source.open(path)) return -1;
  cv::Mat grey(240, 320, CV_8UC1);
  long frames = 0;
  while (source.grab() && source.retrieveGray(grey, grey.size())) ++frames;
  return frames;
}

int compareWithFull(const char* path, const std::string& mode) {
  const cv::Size size(320, 240);
  avi2zeb::VideoSource full, other;
  full.setReadAhead(4, size);
  other.setReadAhead(4, size);
  full.setDecodeOptions(optionsFor("full", 0));
  other.setDecodeOptions(optionsFor(mode == "opencv" ? "full" : mode, 0));
  cv::VideoCapture capture;
  const bool opencv = mode == "opencv";
  if (opencv) capture.open(path, cv::CAP_FFMPEG);
  if (!(opencv ? capture.isOpened() : full.open(path)) || !other.open(path)) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 2;
  }
  // The road before: the full-size BGR frame, resized, grey.
  cv::Mat frame, small;
  const auto next = [&](cv::Mat& grey) {
    if (!opencv) return full.grab() && full.retrieveGray(grey, size);
    if (!capture.grab() || !capture.retrieve(frame) || frame.empty()) return false;
    cv::resize(frame, small, size, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    return true;
  };
  cv::Mat a, b, diff;
  long frames = 0, timesDiffer = 0;
  double maxDiff = 0.0, sum = 0.0, worst = 0.0, withinOne = 0.0;
  while (next(a) && other.grab() && other.retrieveGray(b, size)) {
    if (!opencv) timesDiffer += full.frameMs() != other.frameMs();
    cv::absdiff(a, b, diff);
    const double mean = cv::mean(diff)[0];
    maxDiff = std::max(maxDiff, cv::norm(diff, cv::NORM_INF));
    sum += mean;
    worst = std::max(worst, mean);
    withinOne += cv::countNonZero(diff <= 1) / static_cast<double>(diff.total());
    ++frames;
  }
  const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
  std::printf(
      "frames %ld, times differing %ld, max |diff| %.0f, mean |diff| %.4f, worst frame mean %.3f, "
      "within 1: %.4f\n",
      frames, timesDiffer, maxDiff, sum / n, worst, withinOne / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s VIDEO [REPEATS] [opencv|source|full|reduced] [READ_AHEAD] [THREADS]\n",
                 argv[0]);
    return 1;
  }
  if (argc > 3 && std::string(argv[2]) == "compare")
    return compareWithFull(
        argv[1],
        std::string(argv[3]) == "reduced" || std::string(argv[3]) == "opencv" ? argv[3] : "source");
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string mode = argc > 3 ? argv[3] : "opencv";
  if (mode != "opencv" && mode != "source" && mode != "full" && mode != "reduced") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
  }
  const bool source = mode != "opencv";
  const int readAhead = argc > 4 ? std::atoi(argv[4]) : 4;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const long frames =
        source ? decodeWithSource(argv[1], readAhead, mode, threads) : decodeWithOpencv(argv[1]);
    if (frames < 0) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.3f %.1f\n", frames, seconds, frames / seconds);
  }
  return 0;
}
