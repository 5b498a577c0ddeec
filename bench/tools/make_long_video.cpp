// Writes a long AVI video made from the opencv-doc sample clips, for the
// end-to-end measurement (tools/bench-e2e.sh).
//
//   zeb_make_long_video OUT FRAMES WIDTH HEIGHT CLIP...
//
// The clips' frames, resized to WIDTH x HEIGHT, are written in turn, then
// again mirrored, brightness-shifted and cropped, then all of that mixed
// 65:35 with another of their frames and blurred more and more (the frames
// of the benchmarks' LongVideo), until FRAMES frames are written at 25
// frames/s, with the codec of the first clip (Motion-JPEG when the writer
// does not have it), or H.264 into an .mp4 or .mkv file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "LongVideoFrames.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s OUT.avi FRAMES WIDTH HEIGHT CLIP...\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  const int frames = std::atoi(argv[2]);
  const cv::Size size(std::atoi(argv[3]), std::atoi(argv[4]));

  std::vector<cv::Mat> clips;
  int fourcc = 0;
  for (int i = 5; i < argc; ++i) {
    cv::VideoCapture cap(argv[i], cv::CAP_FFMPEG);
    if (!cap.isOpened()) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 2;
    }
    if (!fourcc) fourcc = static_cast<int>(cap.get(cv::CAP_PROP_FOURCC));
    cv::Mat frame, sized;
    while (cap.read(frame)) {
      cv::resize(frame, sized, size, 0, 0, cv::INTER_AREA);
      clips.push_back(sized.clone());
    }
  }
  if (clips.empty() || frames <= 0 || size.width <= 0 || size.height <= 0) return 1;

  const std::string ext = out.size() > 4 ? out.substr(out.size() - 4) : "";
  if (ext == ".mp4" || ext == ".mkv") fourcc = cv::VideoWriter::fourcc('a', 'v', 'c', '1');
  cv::VideoWriter writer(out, cv::CAP_FFMPEG, fourcc, 25.0, size);
  if (!writer.isOpened()) writer.open(out, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size);
  if (!writer.isOpened()) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 2;
  }
  for (int i = 0; i < frames; ++i) writer.write(zebbench::longVideoFrame(clips, i));
  writer.release();
  std::printf("%s: %d frames of %dx%d\n", out.c_str(), frames, size.width, size.height);
  return 0;
}
