// A video read frame by frame through FFmpeg's libraries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "VideoDecoder.h"

namespace avi2zeb {

// Times are presentation timestamps in milliseconds, counted from the first
// decoded frame as players show them: the first frame is at 0 even where the
// container stamps it later than the stream's start (B-frames in AVI, an
// offset start). frameMs() is the time of the frame last grabbed,
// positionMs() that of the next frame to be grabbed.
//
// With read-ahead on, a thread of the source's own decodes the next frames
// into a small queue while they are read one after the other; grab() and the
// retrievals then take them from the queue. While the reader is ahead (the
// queue holds frames not yet taken) it also turns each frame into the grey
// picture of the read-ahead size; while the frames are taken as fast as it
// decodes them, it leaves that to retrieveGray() on the reading thread. The
// two share the work that way on two cores, and the picture is the same. The frames, their times
// and the seeks are those of plain reading: a seek, open or release stops the thread and drops what
// it had read; the first grab after a seek reads its frame at once and the next one starts the
// thread again. The source is still used from one thread at a time.
class VideoSource {
 public:
  VideoSource() = default;
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Releases any open video first. False when the file cannot be opened, has
  // no video stream or its codec cannot be decoded (error() says which); the
  // source is then closed.
  bool open(const std::string& path);
  void release();
  bool isOpen() const { return opened_; }
  // Why the last open failed, or why the frames ended before the end of the
  // video (a damaged or cut-short file); empty when nothing went wrong.
  std::string error() const;

  // Length of the stream in milliseconds, rounded: its stated duration, else
  // the end of its last frame.
  int32_t lengthMs() const { return lengthMs_; }
  double fps() const { return fps_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // As the container states it (a variable-rate stream may hold fewer).
  int frameCount() const { return frameCount_; }

  // Decodes up to `depth` frames ahead (at least 1), each also turned into
  // the grey picture of `size`. A depth of 0 turns read-ahead off.
  void setReadAhead(int depth, cv::Size size);
  int readAheadDepth() const { return depth_; }
  // From the next open on, how the video is decoded (reduced resolution,
  // decoder threads).
  void setDecodeOptions(const DecodeOptions& options) { options_ = options; }

  // Grabs the next frame; false once the position is past the last one.
  bool grab();
  // The grabbed frame, 8-bit BGR of the decoded picture's size (the video's
  // own size unless reduced-resolution decoding was asked for).
  bool retrieve(cv::Mat& frame);
  // The grabbed frame scaled to `size` (bilinear), 8-bit BGR, written into
  // `out` (which keeps its buffer when it already has that size and type).
  // False, and `out` unchanged, when nothing was grabbed.
  bool retrieveResized(cv::Mat& out, cv::Size size);
  // The grabbed frame resized to `size` (linear interpolation) and turned to
  // 8-bit grey: the picture of cv::resize of the BGR frame followed by a BGR
  // to grey conversion, to within rounding, made from the luma plane where
  // the video has one. `out` keeps its buffer when it already has that size
  // and type. False, and `out` unchanged, when nothing was grabbed.
  bool retrieveGray(cv::Mat& out, cv::Size size);
  // Presentation time of the frame last grabbed, in milliseconds from the
  // first frame, rounded; 0 before the first grab.
  int32_t frameMs() const;
  // Position of the next frame to be grabbed: after a grab, the time of the
  // frame that follows the grabbed one (after the last, its end); after an
  // open or a seek, the time of the frame the next grab returns.
  int32_t positionMs() const;
  // The next grab returns the frame whose time is nearest `ms` (the later of
  // two equally near ones), clamped to the stream's frames.
  void seekMs(double ms);
  void rewind() { seekMs(0.0); }

 private:
  // One frame decoded ahead, or the end of the stream.
  struct Ahead {
    bool end = false;
    DecodedFrame frame;
    cv::Mat grey;  // read-ahead size, when greyMade
    bool greyMade = false;
  };

  bool plainGrab();
  void take(Ahead& item);
  void startReader();
  void stopReader();
  void readerMain();

  VideoDecoder decoder_;  // used by the reader alone while it runs
  DecodeOptions options_;
  FrameConverter converter_;
  bool opened_ = false;
  int32_t lengthMs_ = 0;
  double fps_ = 25.0;
  int width_ = 0, height_ = 0;
  int frameCount_ = 0;
  std::string openError_;

  Ahead current_;  // the frame grabbed last
  bool haveCurrent_ = false;
  bool sincePositioned_ = true;  // no grab since the open or the last seek
  double positionedMs_ = 0.0;    // the position then
  bool plainNext_ = true;        // the next grab reads at once

  // Read-ahead.
  int depth_ = 0;
  cv::Size aheadSize_;
  FrameConverter aheadConverter_;  // the reader's
  std::thread reader_;
  mutable std::mutex aheadLock_;
  std::condition_variable aheadChanged_;
  std::deque<Ahead> queue_;   // guarded by aheadLock_
  std::vector<Ahead> spare_;  // guarded by aheadLock_; buffers to reuse
  bool stopping_ = false;     // guarded by aheadLock_
  std::string readError_;     // guarded by aheadLock_; the decoder's, at the end
};

}  // namespace avi2zeb
