// Decodes a video as the indexer does before any engine call and prints
// frames per second.
//
//   zeb_decode_only VIDEO [REPEATS] [opencv|source] [READ_AHEAD]
//
// opencv (the default): OpenCV's capture, as the indexer decoded before its
// own video source: grab, retrieve (full-size BGR), resize to 320x240, grey.
// source: the indexer's video source: grab and the 320x240 grey picture,
// decoded READ_AHEAD frames ahead (default 4, as the worker does; 0: none).
//
// Prints one line per repeat: "frames seconds frames/s".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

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

long decodeWithSource(const char* path, int readAhead) {
  avi2zeb::VideoSource source;
  source.setReadAhead(readAhead, cv::Size(320, 240));
  if (!source.open(path)) return -1;
  cv::Mat grey(240, 320, CV_8UC1);
  long frames = 0;
  while (source.grab() && source.retrieveGray(grey, grey.size())) ++frames;
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VIDEO [REPEATS] [opencv|source] [READ_AHEAD]\n", argv[0]);
    return 1;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 1;
  const bool source = argc > 3 && std::strcmp(argv[3], "source") == 0;
  const int readAhead = argc > 4 ? std::atoi(argv[4]) : 4;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const long frames = source ? decodeWithSource(argv[1], readAhead) : decodeWithOpencv(argv[1]);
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
