#include "VideoSource.h"

#include <algorithm>
#include <cmath>

namespace avi2zeb {

bool VideoSource::open(const std::string& path) {
  release();
  // AVI files go to the FFmpeg reader, or OpenCV's own Motion-JPEG reader;
  // never to the image-sequence or pipeline readers, which would take a name
  // like "clip%03d.avi" for a pattern.
  const bool opened =
      capture_.open(path, cv::CAP_FFMPEG) || capture_.open(path, cv::CAP_OPENCV_MJPEG);
  if (!opened || !capture_.isOpened()) {
    release();
    return false;
  }
  fps_ = capture_.get(cv::CAP_PROP_FPS);
  if (!(fps_ > 0.0) || !std::isfinite(fps_)) fps_ = 25.0;
  width_ = static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_WIDTH));
  height_ = static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_HEIGHT));
  double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
  if (!(count > 0.0) || !std::isfinite(count)) {
    // The container does not say: count the frames once.
    count = 0.0;
    while (capture_.grab()) count += 1.0;
    capture_.set(cv::CAP_PROP_POS_FRAMES, 0.0);
  }
  frameCount_ = static_cast<int>(std::min(count, 2.0e9));
  lengthMs_ = static_cast<int32_t>(
      std::min<long long>(std::llround(frameCount_ * 1000.0 / fps_), INT32_MAX));
  next_ = decoderAt_ = 0;
  return true;
}

void VideoSource::release() {
  capture_.release();
  next_ = decoderAt_ = 0;
  lengthMs_ = 0;
  fps_ = 25.0;
  width_ = height_ = frameCount_ = 0;
}

bool VideoSource::grab() {
  if (!capture_.isOpened()) return false;
  if (next_ >= frameCount_) return false;
  if (decoderAt_ != next_) {
    capture_.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(next_));
    decoderAt_ = next_;
  }
  if (!capture_.grab()) return false;
  ++next_;
  ++decoderAt_;
  return true;
}

bool VideoSource::retrieve(cv::Mat& frame) {
  if (!capture_.isOpened()) return false;
  return capture_.retrieve(frame) && !frame.empty();
}

int32_t VideoSource::positionMs() const {
  return static_cast<int32_t>(std::llround(next_ * 1000.0 / fps_));
}

void VideoSource::seekMs(double ms) {
  if (!std::isfinite(ms)) ms = 0.0;
  const double frame = std::round(ms * fps_ / 1000.0);
  next_ = static_cast<int64_t>(std::clamp(frame, 0.0, std::max(frameCount_ - 1.0, 0.0)));
}

}  // namespace avi2zeb
