// Writing pictures through FFmpeg's libraries: the demo video of a run (an
// AVI file) and single JPEG pictures for the search report. The indexer
// links no video or image-file module of OpenCV, which would load some
// hundred further libraries at every start.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace avi2zeb {

// How a video is written beyond its picture size and rate; the demo video
// takes the defaults.
struct EncodeOptions {
  // B-frames between reference frames: the stream's stamps then begin a
  // frame or two after its start in AVI, where packets carry no stamp of
  // their own.
  int bFrames = 0;
  // Stamp of the first picture, in frames: a stream that starts late.
  int64_t firstStamp = 0;
  // MP4 and MOV: an edit list that shows the first picture at the start.
  bool editList = true;
  // Above 0: H.264 through x264 at this constant rate factor (up to 51, the
  // worst), as copies passed around at low rates are, instead of MPEG-4
  // part 2; opening fails when FFmpeg has no x264.
  int h264Crf = 0;
};

// Not thread-safe: one thread at a time.
class VideoEncoder {
 public:
  VideoEncoder() = default;
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Creates the file at `path` (an existing one is replaced) for BGR
  // pictures of `size` at `fps` frames a second: MPEG-4 part 2 tagged as
  // Xvid, else Motion JPEG (or H.264 alone, EncodeOptions::h264Crf); the container follows the
  // file's extension (AVI when it names none FFmpeg knows). Closes any open file first. False when
  // it cannot be written; error() says why.
  bool open(const std::string& path, double fps, cv::Size size, const EncodeOptions& options = {});
  bool isOpened() const { return format_ != nullptr; }
  // Appends a BGR picture (8-bit, three channels); one of another size is
  // scaled to the opened size. False (and the file is closed) when writing
  // fails.
  bool write(const cv::Mat& bgr);
  // Writes what the encoder still holds and finishes the file.
  void release();
  const std::string& error() const { return error_; }
  int64_t framesWritten() const { return frames_; }

 private:
  bool start(const std::string& path, double fps, cv::Size size, int codecId);
  EncodeOptions options_;
  bool drain(bool flushing);
  void discard();

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  cv::Size size_;
  cv::Mat scaled_;
  int64_t frames_ = 0;
  std::string error_;
};

// The picture (8-bit BGR) as a baseline JPEG file's bytes; `quality` from 1
// (smallest) to 100 (best). Empty when it cannot be encoded.
std::vector<uint8_t> EncodeJpeg(const cv::Mat& bgr, int quality);

}  // namespace avi2zeb
