// Reading a video file through FFmpeg's libraries: demuxing, decoding, the
// frames' presentation times, accurate seeking, and turning a decoded picture
// into the indexer's grey and colour images.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "PlaneResize.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace avi2zeb {

struct AVFrameDeleter {
  void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

// One decoded picture with its times, in milliseconds from the first frame
// (the first frame the decoder gives after opening is at 0, whatever stamp
// the container gives it).
struct DecodedFrame {
  FramePtr picture;     // a reference to the decoder's picture
  double ms = 0.0;      // presentation time
  double nextMs = 0.0;  // time of the next frame; after the last, its end
};

// The largest picture that is decoded: 8192 pixels a side and 8192x4320 in
// all (8K UHD fits). A larger stored picture is decoded at the codec's
// reduced resolution (1/2, 1/4, 1/8) where the codec offers it, and refused
// where it does not: its full frames would cost gigabytes.
inline constexpr int kMaxPictureSide = 8192;
inline constexpr int64_t kMaxPicturePixels = int64_t{8192} * 4320;

// How a file is decoded.
struct DecodeOptions {
  // When both sides are set, the decoder may decode at a reduced resolution
  // (the codec's own low-resolution decoding: 1/2, 1/4, 1/8) as long as the
  // picture stays at least this large. Empty: full resolution.
  cv::Size atLeast;
  // H.264 and others: skip the loop filter on frames no other frame refers to.
  bool skipNonReferenceLoopFilter = false;
  // Decoder threads; 0 lets the decoder choose.
  int threads = 0;
};

// How the indexer decodes the videos it adds and searches: H.264 and the
// like without the loop filter on frames no other frame refers to, which
// keeps the searched picture within rounding of full decoding; on a machine
// of two cores or fewer, with one decoder thread (the read-ahead thread is
// the second). The codecs'
// reduced resolution is not asked for: its pictures are smoother than those
// of the full picture resized, and search results move with them.
DecodeOptions SearchDecodeOptions();

// Lets FFmpeg's own messages reach standard error (off by default: failures
// are reported through the decoder's error text instead).
void SetDecoderLibraryLog(bool on);
// Puts that setting in place; every opener of FFmpeg's libraries calls it
// first.
void ApplyLibraryLog();
// FFmpeg's text for one of its error codes.
std::string LibraryErrorText(int code);

// Not thread-safe: one thread at a time.
class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Closes any open file first. False when the file cannot be opened, holds
  // no video stream or its codec cannot be decoded; error() says why. A file
  // whose first frame does not decode still opens (and has no frames).
  bool open(const std::string& path, const DecodeOptions& options = {});
  void close();
  bool isOpen() const { return format_ != nullptr; }
  // Why the last open failed, or why the frames ended before the end of the
  // stream; empty when nothing went wrong.
  const std::string& error() const { return error_; }

  int width() const { return width_; }  // as stored, whatever the decoding size
  int height() const { return height_; }
  double fps() const { return fps_; }
  // The stream's duration (or the file's), else its last frame's end.
  double lengthMs() const { return lengthMs_; }
  // The container's frame count, else length x frame rate.
  int64_t frameCount() const { return frameCount_; }
  // Low-resolution factor in use: the picture is 1 / 2^n of the stored size.
  int lowres() const { return lowres_; }
  std::string codecName() const;

  // The next frame in presentation order, into `out` (its picture buffer is
  // reused). False at the end of the frames, or when reading fails (error()
  // then says so).
  bool next(DecodedFrame& out);
  // Afterwards next() gives the frame whose time is nearest `ms` (the later
  // one of two equally near), clamped to the frames of the stream.
  void seek(double ms);
  // Time of the frame next() gives; at the end, the end of the last frame.
  double upcomingMs() const;

 private:
  struct Held {
    FramePtr picture;
    double ms = 0.0;
    double durationMs = 0.0;
  };

  bool decodeOne(Held& into);
  bool fill(size_t count);
  bool restart(double targetMs);
  void finishTimes(Held& h);
  double endMs() const;
  void measureLength();

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  std::string path_;
  DecodeOptions options_;
  std::string error_;

  int width_ = 0, height_ = 0, lowres_ = 0;
  double fps_ = 25.0;
  double lengthMs_ = 0.0;
  double statedMs_ = 0.0;
  int64_t frameCount_ = 0;
  double timeBase_ = 0.0;  // seconds per tick
  int64_t start_ = 0;      // origin of the times: the first frame's stamp
  bool haveStart_ = false;
  int64_t streamStart_ = 0;  // the stream's stated start, when it states one
  bool haveStreamStart_ = false;

  std::deque<Held> held_;  // decoded, not yet given out
  Held spare_;
  bool draining_ = false;  // the demuxer is at its end
  bool ended_ = false;     // the decoder has given its last frame
  bool anyFrame_ = false;  // a frame was decoded since the open
  bool atStart_ = true;    // nothing given out since the open or a rewind
  double lastMs_ = -1.0;   // time of the frame decoded last
  double lastDurationMs_ = 0.0;
  double givenMs_ = -1.0;  // time of the frame given out last; -1 none
  int badPackets_ = 0;     // in a row
};

// Turns decoded pictures into the indexer's images. Keeps its scratch
// buffers and scalers between calls; one thread at a time.
class FrameConverter {
 public:
  FrameConverter() = default;
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // 8-bit grey of `size`: the picture of cv::resize (linear interpolation)
  // of the BGR picture followed by cv::cvtColor(BGR2GRAY), to within
  // rounding, made without the full-size colour picture for YUV video.
  void toGray(const AVFrame& picture, cv::Mat& out, cv::Size size);
  // 8-bit BGR of the picture's own size.
  void toBgr(const AVFrame& picture, cv::Mat& out);
  // 8-bit BGR of `size`, scaled straight from the decoded picture.
  void toBgr(const AVFrame& picture, cv::Mat& out, cv::Size size);

 private:
  SwsContext* full_ = nullptr;     // full size to BGR
  SwsContext* small_ = nullptr;    // scaled to BGR
  SwsContext* reduced_ = nullptr;  // reduced YUV to BGR, same size
  PlaneResizer resizers_[3];       // one per plane: their sizes stay from frame to frame
  cv::Mat planes_[3], bgr_, smallBgr_;
  cv::Mat lumaToGrey_;  // table of the pixel format below
  int tableFormat_ = -1;
};

}  // namespace avi2zeb
