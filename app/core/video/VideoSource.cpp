/*
 * Wraps a VideoDecoder with optional read-ahead. grab() either decodes one frame on the calling
 * thread (plainGrab) or takes the next item from a queue that a reader thread fills, and take()
 * makes that item current while handing the old buffers to the spare pool. Both sides share
 * queue_, spare_, stopping_ and readError_ under aheadLock_, and aheadChanged_ wakes whichever
 * side is waiting. Every seek that moves, open and release calls stopReader() first, so the
 * decoder has one user at a time.
 */
#include "VideoSource.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace avi2zeb {

namespace {

// Non-finite times become 0, and the rest round to the nearest millisecond clamped to
// 0..INT32_MAX. For example, -3.4 gives 0 and 1234.5 gives 1235.
int32_t RoundMs(double ms) {
  if (!std::isfinite(ms)) return 0;
  return static_cast<int32_t>(std::clamp<double>(std::round(ms), 0.0, INT32_MAX));
}

}  // namespace

// The reader thread must be joined before the members it uses are destroyed.
VideoSource::~VideoSource() { stopReader(); }

bool VideoSource::open(const std::string& path) {
  // Resets all state first, so a failed open leaves the source closed with only openError_ set.
  release();
  if (!decoder_.open(path, options_)) {
    openError_ = decoder_.error();
    decoder_.close();
    return false;
  }
  opened_ = true;
  fps_ = decoder_.fps();
  width_ = decoder_.width();
  height_ = decoder_.height();
  // The container's count may be negative or beyond int; clamping keeps frameCount_ within
  // 0..INT_MAX.
  frameCount_ = static_cast<int>(std::clamp<int64_t>(decoder_.frameCount(), 0, INT_MAX));
  lengthMs_ = RoundMs(decoder_.lengthMs());
  // Until the first grab, positionMs() reports this value, because sincePositioned_ stays true.
  positionedMs_ = decoder_.upcomingMs();
  return true;
}

void VideoSource::release() {
  stopReader();
  decoder_.close();
  opened_ = false;
  haveCurrent_ = false;
  // Only the picture's data is unreferenced; the AVFrame object stays in current_.
  if (current_.frame.picture) av_frame_unref(current_.frame.picture.get());
  sincePositioned_ = true;
  positionedMs_ = 0.0;
  plainNext_ = true;
  lengthMs_ = 0;
  fps_ = 25.0;
  width_ = height_ = frameCount_ = 0;
  openError_.clear();
  // The reader writes readError_, so it is cleared under the lock like every other access.
  std::lock_guard<std::mutex> guard(aheadLock_);
  readError_.clear();
}

std::string VideoSource::error() const {
  if (!openError_.empty()) return openError_;
  // While the reader runs, the decoder belongs to it, so the error comes from the copy the reader
  // stored when the stream ended.
  if (reader_.joinable()) {
    std::lock_guard<std::mutex> guard(aheadLock_);
    return readError_;
  }
  return decoder_.error();
}

void VideoSource::setReadAhead(int depth, cv::Size size) {
  // The reader reads depth_ and aheadSize_, so it is stopped before they change; the next
  // read-ahead grab restarts it.
  stopReader();
  depth_ = std::max(depth, 0);
  aheadSize_ = size;
}

bool VideoSource::grab() {
  if (!opened_) return false;
  // Right after an open or a seek the frame is read at once: reading ahead
  // pays from the second frame read in a row (playback seeks at every frame).
  if (depth_ == 0 || plainNext_) {
    // With read-ahead on, the following grab goes to the queue. With depth 0 this stays true and
    // every grab is plain.
    plainNext_ = depth_ == 0;
    return plainGrab();
  }
  if (!reader_.joinable()) startReader();
  std::unique_lock<std::mutex> guard(aheadLock_);
  aheadChanged_.wait(guard, [&] { return !queue_.empty(); });
  // The end marker is left at the front, so repeated grabs past the end keep returning false
  // without waiting.
  if (queue_.front().end) return false;  // stays queued: the next grab fails too
  Ahead item = std::move(queue_.front());
  queue_.pop_front();
  guard.unlock();
  // Wakes the reader, which waits for the queue to drop below its depth.
  aheadChanged_.notify_all();
  take(item);
  return true;
}

bool VideoSource::plainGrab() {
  Ahead item;
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    // Buffers of a spare item are reused when one exists; otherwise item starts empty.
    if (!spare_.empty()) {
      item = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!decoder_.next(item.frame)) {
    std::lock_guard<std::mutex> guard(aheadLock_);
    // The unused item goes back to spare, so its buffers are not lost on failure.
    spare_.push_back(std::move(item));
    return false;
  }
  item.end = false;
  item.greyMade = false;  // made when asked for
  take(item);
  return true;
}

// The new grabbed frame; the previous one's buffers go back for reuse.
void VideoSource::take(Ahead& item) {
  // After the swap, item holds the previously current frame.
  std::swap(current_, item);
  if (item.frame.picture) av_frame_unref(item.frame.picture.get());
  // Before the first grab, item is the empty default, so it is not pooled.
  if (haveCurrent_) {
    std::lock_guard<std::mutex> guard(aheadLock_);
    spare_.push_back(std::move(item));
  }
  haveCurrent_ = true;
  // From now on positionMs() reports the grabbed frame's nextMs.
  sincePositioned_ = false;
}

bool VideoSource::retrieve(cv::Mat& frame) {
  if (!opened_ || !haveCurrent_ || !current_.frame.picture) return false;
  converter_.toBgr(*current_.frame.picture, frame);
  return true;
}

bool VideoSource::retrieveResized(cv::Mat& out, cv::Size size) {
  if (!opened_ || !haveCurrent_ || !current_.frame.picture || size.area() <= 0) return false;
  converter_.toBgr(*current_.frame.picture, out, size);
  return true;
}

bool VideoSource::retrieveGray(cv::Mat& out, cv::Size size) {
  if (!opened_ || !haveCurrent_ || !current_.frame.picture || size.area() <= 0) return false;
  // The reader's grey picture is reused only when it was made at exactly the asked size; otherwise
  // the conversion runs here.
  if (current_.greyMade && current_.grey.size() == size)
    current_.grey.copyTo(out);
  else
    converter_.toGray(*current_.frame.picture, out, size);
  return true;
}

int32_t VideoSource::frameMs() const { return haveCurrent_ ? RoundMs(current_.frame.ms) : 0; }

int32_t VideoSource::positionMs() const {
  return RoundMs(sincePositioned_ ? positionedMs_ : current_.frame.nextMs);
}

void VideoSource::seekMs(double ms) {
  if (!opened_) return;
  if (!std::isfinite(ms)) ms = 0.0;
  // Keeping the queue is possible only while the reader runs and a frame has been grabbed since
  // the last positioning.
  if (reader_.joinable() && haveCurrent_ && !sincePositioned_) {
    // The frame read ahead next is the one asked for: nothing to do.
    std::lock_guard<std::mutex> guard(aheadLock_);
    const double at = current_.frame.ms, upcoming = current_.frame.nextMs;
    // Example: the current frame is at 40 ms and the next at 80 ms. A seek to 60..80 ms lands on
    // the queued front frame (the later one on the tie at 60), so nothing changes.
    if (!queue_.empty() && !queue_.front().end && ms <= upcoming && ms >= (at + upcoming) / 2)
      return;
  }
  // Any other seek stops the reader before the decoder is touched, and the frames it queued are
  // dropped into spare.
  stopReader();
  decoder_.seek(ms);
  positionedMs_ = decoder_.upcomingMs();
  sincePositioned_ = true;
  plainNext_ = true;
}

// ------------------------------------------------------------ read-ahead ---

void VideoSource::startReader() {
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    // Clears the stop flag and the last read error before the new thread can read them.
    stopping_ = false;
    readError_.clear();
  }
  reader_ = std::thread([this] { readerMain(); });
}

void VideoSource::stopReader() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(aheadLock_);
    // Set under the lock so the reader's wait predicate sees it; the notify wakes the reader
    // whichever condition it is waiting on.
    stopping_ = true;
  }
  aheadChanged_.notify_all();
  reader_.join();
  std::lock_guard<std::mutex> guard(aheadLock_);
  stopping_ = false;
  // Decoded frames that were never taken go back to spare with their pictures unreferenced.
  while (!queue_.empty()) {
    Ahead& item = queue_.front();
    if (item.frame.picture) av_frame_unref(item.frame.picture.get());
    spare_.push_back(std::move(item));
    queue_.pop_front();
  }
}

void VideoSource::readerMain() {
  bool ended = false;
  // Read once when the thread starts, and at least 1 even when depth_ is 0.
  const size_t depth = static_cast<size_t>(std::max(depth_, 1));
  for (;;) {
    Ahead item;
    {
      std::unique_lock<std::mutex> guard(aheadLock_);
      // Once the end marker is queued, the reader only waits for a stop and never calls the
      // decoder past the end.
      aheadChanged_.wait(guard, [&] { return stopping_ || (!ended && queue_.size() < depth); });
      if (stopping_) return;
      if (!spare_.empty()) {
        item = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Decoding runs outside the lock, so grab() can take queued frames meanwhile.
    item.end = !decoder_.next(item.frame);
    bool ahead;
    {
      std::lock_guard<std::mutex> guard(aheadLock_);
      // A non-empty queue means the reader is ahead of the consumer. Only then does it make the
      // grey picture; otherwise retrieveGray() makes it on the reading thread.
      ahead = !queue_.empty();
    }
    item.greyMade = !item.end && ahead && aheadSize_.area() > 0;
    if (item.greyMade) aheadConverter_.toGray(*item.frame.picture, item.grey, aheadSize_);
    {
      std::lock_guard<std::mutex> guard(aheadLock_);
      if (item.end) {
        ended = true;
        // Copied under the lock so error() can read it while the thread still exists.
        readError_ = decoder_.error();
      }
      queue_.push_back(std::move(item));
    }
    aheadChanged_.notify_all();
  }
}

}  // namespace avi2zeb
