// An AVI video read frame by frame through OpenCV's capture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace avi2zeb {

// Times are presentation timestamps in milliseconds, relative to the start of
// the video stream: frameMs() is the time of the frame last grabbed,
// positionMs() that of the next frame to be grabbed.
//
// With read-ahead on, a thread of the source's own decodes the next frames
// (grab, retrieve and a resize to the read-ahead size) into a small queue
// while they are read one after the other; grab() and retrieve() then take
// them from the queue. The frames, their positions and the seeks made on the
// capture are those of plain reading: a seek, open or release stops the
// thread and drops what it had read; the first grab after a seek reads its
// frame at once and the next one starts the thread again. The source is
// still used from one thread at a time.
class VideoSource {
 public:
  VideoSource() = default;
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Releases any open video first. False when the file cannot be opened or
  // decoded; the source is then closed.
  bool open(const std::string& path);
  void release();
  bool isOpen() const { return opened_; }

  // Length of the stream in milliseconds: frame count x 1000 / frame rate,
  // rounded.
  int32_t lengthMs() const { return lengthMs_; }
  double fps() const { return fps_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int frameCount() const { return frameCount_; }

  // Decodes up to `depth` frames ahead (at least 1), each also resized to
  // `size` with linear interpolation. A depth of 0 turns read-ahead off.
  void setReadAhead(int depth, cv::Size size);
  int readAheadDepth() const { return depth_; }

  // Grabs the next frame; false once the position is past the last one.
  bool grab();
  // The grabbed frame, 8-bit BGR of the video's own size.
  bool retrieve(cv::Mat& frame);
  // The grabbed frame resized to `size` with linear interpolation, written
  // into `out` (which keeps its buffer when it already has that size and
  // type). False, and `out` unchanged, when the frame cannot be retrieved.
  bool retrieveResized(cv::Mat& out, cv::Size size);
  // The grabbed frame resized to `size` (linear interpolation) and turned to
  // 8-bit grey: the picture of retrieveResized() followed by a BGR to grey
  // conversion, to within rounding. `out` keeps its buffer when it already
  // has that size and type. False, and `out` unchanged, when the frame cannot
  // be retrieved.
  bool retrieveGray(cv::Mat& out, cv::Size size);
  // Presentation time of the frame last grabbed, in milliseconds from the
  // start of the stream, rounded; 0 before the first grab.
  int32_t frameMs() const;
  // Position of the next frame to be grabbed: after a grab, the grabbed
  // frame's time plus its duration; after a seek, the time of the frame the
  // next grab returns.
  int32_t positionMs() const;
  // The next grab returns the frame at ms x frame rate / 1000, to the
  // nearest integer, clamped to the stream.
  void seekMs(double ms);
  void rewind() { seekMs(0.0); }

 private:
  // One frame decoded ahead, or the end of the stream (grab failed or the
  // last frame was passed).
  struct Ahead {
    int64_t index = 0;
    bool end = false;
    bool retrieved = false;
    double ms = 0.0;  // presentation time
    cv::Mat frame;    // video size
    cv::Mat small;    // read-ahead size
  };

  bool plainGrab();
  void startReader();
  void stopReader();
  void readerMain(int64_t from, bool seek);

  cv::VideoCapture capture_;
  bool opened_ = false;
  int64_t next_ = 0;       // index of the next frame to be grabbed
  int64_t decoderAt_ = 0;  // index plain reading's decoder would deliver next
  int32_t lengthMs_ = 0;
  double fps_ = 25.0;
  int width_ = 0, height_ = 0;
  int frameCount_ = 0;
  double grabbedMs_ = 0.0;  // time of the frame last grabbed
  bool seeked_ = true;      // no grab since the open or the last seek
  cv::Mat colourScratch_;   // retrieveGray's colour picture

  // Read-ahead. The reader alone uses the capture while it runs.
  int depth_ = 0;
  cv::Size aheadSize_;
  std::thread reader_;
  std::mutex aheadLock_;
  std::condition_variable aheadChanged_;
  std::deque<Ahead> queue_;   // guarded by aheadLock_
  std::vector<Ahead> spare_;  // guarded by aheadLock_; buffers to reuse
  bool stopping_ = false;     // guarded by aheadLock_
  int64_t readerAt_ = 0;      // guarded by aheadLock_; index the capture delivers next
  Ahead current_;             // the grabbed frame, taken from the queue
  bool haveCurrent_ = false;
};

}  // namespace avi2zeb
