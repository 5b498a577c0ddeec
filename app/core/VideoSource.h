// An AVI video read frame by frame through OpenCV's capture.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace avi2zeb {

// Positions are those of the next frame to be grabbed:
// 1000 x frame index / frame rate, rounded.
class VideoSource {
 public:
  // Releases any open video first. False when the file cannot be opened or
  // decoded; the source is then closed.
  bool open(const std::string& path);
  void release();
  bool isOpen() const { return capture_.isOpened(); }

  // Frame count x 1000 / frame rate, rounded.
  int32_t lengthMs() const { return lengthMs_; }
  double fps() const { return fps_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int frameCount() const { return frameCount_; }

  // Grabs the next frame; false once the position is past the last one.
  bool grab();
  // The grabbed frame, 8-bit BGR of the video's own size.
  bool retrieve(cv::Mat& frame);
  int32_t positionMs() const;
  // The next grab returns the frame at ms x frame rate / 1000, to the
  // nearest integer, clamped to the stream.
  void seekMs(double ms);
  void rewind() { seekMs(0.0); }

 private:
  cv::VideoCapture capture_;
  int64_t next_ = 0;       // index of the next frame to be grabbed
  int64_t decoderAt_ = 0;  // index the decoder will deliver next
  int32_t lengthMs_ = 0;
  double fps_ = 25.0;
  int width_ = 0, height_ = 0;
  int frameCount_ = 0;
};

}  // namespace avi2zeb
