// Decodes a video as the indexer does before any engine call (grab,
// retrieve, resize to 320x240, grey) and prints frames per second.
//
//   zeb_decode_only VIDEO [REPEATS]
//
// Prints one line per repeat: "frames seconds frames/s".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s VIDEO [REPEATS]\n", argv[0]);
    return 1;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 1;
  cv::Mat frame, small(240, 320, CV_8UC3), grey(240, 320, CV_8UC1);
  for (int r = 0; r < repeats; ++r) {
    cv::VideoCapture cap(argv[1], cv::CAP_FFMPEG);
    if (!cap.isOpened()) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    long frames = 0;
    while (cap.grab() && cap.retrieve(frame) && !frame.empty()) {
      cv::resize(frame, small, small.size(), 0, 0, cv::INTER_LINEAR);
      cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
      ++frames;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.3f %.1f\n", frames, seconds, frames / seconds);
  }
  return 0;
}
