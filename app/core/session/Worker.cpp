#include "Worker.h"

#include <opencv2/imgproc.hpp>

#include "Drawing.h"

namespace avi2zeb {

namespace {
// Frames decoded ahead of the worker.
constexpr int kReadAheadFrames = 4;
// The demo video's frame rate (every shown picture is one frame).
constexpr double kDemoFps = 25.0;
}  // namespace

Worker::Worker(Options options) : frameObserver_(std::move(options.frameObserver)) {
  const cv::Size size(kDisplayWidth, kDisplayHeight);
  frame_.create(size, CV_8UC3);
  frame_.setTo(draw::kGrey);
  display_ = frame_.clone();
  shown_ = frame_.clone();
  half_.create(size / 2, CV_8UC3);
  grey_.create(size, CV_8UC1);
  grey_.setTo(0);
  // The source is decoded a few frames ahead of the worker, on a thread of its
  // own, so that decoding and the engine run side by side.
  source_.setReadAhead(kReadAheadFrames, size);
  source_.setDecodeOptions(SearchDecodeOptions());
  threaded_ = options.startThread;
  if (threaded_) thread_ = std::thread([this] { threadMain(); });
}

Worker::~Worker() {
  {
    Guard g(*this);
    exit_ = true;
    endTaskLocked(false);
    if (demoWriter_.isOpened()) demoWriter_.release();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ----------------------------------------------------------------- videos ---

bool Worker::openSource(const std::string& path) {
  Guard g(*this);
  endTaskLocked(false);
  if (!source_.open(path)) return false;
  if (source_.grab()) source_.retrieveResized(frame_, frame_.size());
  source_.rewind();
  publish(frame_);
  return true;
}

bool Worker::hasSource() const {
  Guard g(*this);
  return source_.isOpen();
}

int32_t Worker::sourceLengthMs() const {
  Guard g(*this);
  return source_.isOpen() ? source_.lengthMs() : 0;
}

std::string Worker::sourceError() const {
  Guard g(*this);
  return source_.error();
}

int32_t Worker::sourcePositionMs() const {
  Guard g(*this);
  return source_.isOpen() ? source_.positionMs() : 0;
}

bool Worker::openFilm(const std::string& path) {
  Guard g(*this);
  return film_.open(path);
}

void Worker::setDecodeOptions(const DecodeOptions& options) {
  Guard g(*this);
  source_.setDecodeOptions(options);
}

// ------------------------------------------------------------------ tasks ---

void Worker::post(Task task, Activity activity) {
  task_ = task;
  activity_ = activity;
  wake_.notify_all();
}

std::future<RunResult> Worker::run(RunKind kind) {
  Guard g(*this);
  endTaskLocked(false);
  runDone_ = std::promise<RunResult>();
  std::future<RunResult> result = runDone_.get_future();
  runKind_ = kind;
  records_.clear();
  reachedMs_ = 0;
  if (!source_.isOpen()) {
    runDone_.set_value({kind, 0, false});
    return result;
  }
  source_.rewind();
  index_.restartCount(kind);
  post(Task::Run, kind == RunKind::Add ? Activity::Adding : Activity::Searching);
  return result;
}

void Worker::play(PlaybackPlan plan) {
  Guard g(*this);
  endTaskLocked(false);
  plan_ = std::move(plan);
  playbackIndex_ = plan_.startIndex;
  post(Task::Play, Activity::Playing);
}

std::future<SaveResult> Worker::save(const std::string& path, SaveKind kind) {
  Guard g(*this);
  endTaskLocked(false);
  saveDone_ = std::promise<SaveResult>();
  transferPath_ = path;
  saveKind_ = kind;
  post(Task::Save, Activity::Saving);
  return saveDone_.get_future();
}

std::future<LoadResult> Worker::load(const std::string& path) {
  Guard g(*this);
  endTaskLocked(false);
  loadDone_ = std::promise<LoadResult>();
  transferPath_ = path;
  post(Task::Load, Activity::Loading);
  return loadDone_.get_future();
}

void Worker::stop() {
  Guard g(*this);
  endTaskLocked(false);
}

void Worker::keepRecords(bool on) {
  Guard g(*this);
  keepRecords_ = on;
}

std::vector<FrameRecord> Worker::takeRecords() {
  Guard g(*this);
  return std::move(records_);
}

int32_t Worker::runReachedMs() const {
  Guard g(*this);
  return reachedMs_;
}

bool Worker::acknowledgeFinish() {
  Activity expected = Activity::Finished;
  return activity_.compare_exchange_strong(expected, Activity::Idle);
}

// Lock held. Ends a run (its result says how far it came) or playback; a
// transfer always runs to its end within its step. The plain frame is shown
// again, as it is whenever the worker is idle.
void Worker::endTaskLocked(bool completed) {
  switch (task_) {
    case Task::Run:
      index_.finishRun();
      runDone_.set_value({runKind_, index_.frameCount(), completed});
      break;
    case Task::Save:
      saveDone_.set_value({false, "the save was cancelled", {}, {}});
      break;
    case Task::Load:
      loadDone_.set_value({DataFileStatus::CannotOpen, "the load was cancelled", {}});
      break;
    case Task::Play:
    case Task::None:
      break;
  }
  const bool hadTask = task_ != Task::None;
  // The run's last frame, when nobody looked at its pictures.
  if (task_ == Task::Run && unshownFrame_) source_.retrieveResized(frame_, frame_.size());
  unshownFrame_ = false;
  task_ = Task::None;
  if (completed) {
    activity_ = Activity::Finished;
  } else {
    const Activity a = activity_;
    if (hadTask || a == Activity::Finished) activity_ = Activity::Idle;
  }
  if (hadTask) publish(frame_);
}

bool Worker::step() {
  std::unique_lock<std::mutex> lock(lock_);
  if (task_ == Task::None) return false;
  stepLocked(lock);
  return true;
}

void Worker::threadMain() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return exit_ || task_ != Task::None; });
    if (exit_) return;
    stepLocked(lock);
    // Between two frames the front end gets the lock when it asks for it.
    lock.unlock();
    while (waiting_.load() > 0) std::this_thread::yield();
    lock.lock();
  }
}

void Worker::stepLocked(std::unique_lock<std::mutex>& lock) {
  switch (task_) {
    case Task::Run:
      stepRun();
      break;
    case Task::Play:
      stepPlay();
      break;
    case Task::Save:
      stepSave(lock);
      break;
    case Task::Load:
      stepLoad(lock);
      break;
    case Task::None:
      break;
  }
}

// Lock held. One frame of an add or search run.
void Worker::stepRun() {
  if (!source_.isOpen() || !source_.grab()) {
    endTaskLocked(true);
    return;
  }
  source_.retrieveGray(grey_, grey_.size());
  // The colour picture only for someone who looks at it. The frame's own
  // presentation time: variable-rate videos and videos stamped at another
  // rate are placed right.
  const bool show = demoWriter_.isOpened() || pictureWanted();
  const FrameRecord record =
      index_.processFrame(runKind_, grey_, source_.frameMs(), show ? &overlay_ : nullptr);
  if (record.sourceMs > reachedMs_) reachedMs_ = record.sourceMs;
  if (keepRecords_) records_.push_back(record);
  if (frameObserver_) frameObserver_(record);
  unshownFrame_ = !show;
  if (!show) return;
  source_.retrieveResized(frame_, frame_.size());
  frame_.copyTo(display_);
  draw::recognitionOverlay(display_, overlay_);
  if (demoWriter_.isOpened()) demoWriter_.write(display_);
  publish(display_);
}

// Someone asked for the shown picture since the last one was made (a window
// repaints several times a second and gets the picture of the frame after
// its previous request).
bool Worker::pictureWanted() { return pictureAsked_.exchange(false); }

void Worker::markViewed() const { pictureAsked_ = true; }

// Lock held. The next matched pair of the source and the film side by side;
// a pair that cannot be read is skipped.
void Worker::stepPlay() {
  draw::PlaybackCaption caption{plan_.sourceTitle, 0, plan_.filmTitle, 0};
  const int n =
      static_cast<int>(std::min(plan_.sourcePositions.size(), plan_.filmPositions.size()));
  if (n > 0) {
    int i = playbackIndex_;
    if (i < 0 || i >= n) i = 0;
    caption.sourceMs = plan_.sourcePositions[i];
    caption.filmMs = plan_.filmPositions[i];
    source_.seekMs(caption.sourceMs);
    film_.seekMs(caption.filmMs);
    playbackIndex_ = (i + 1) % n;
  }
  if (!source_.isOpen() || !film_.isOpen() || !source_.grab() || !film_.grab()) return;
  if (!source_.retrieve(sourceFrame_)) sourceFrame_.release();
  if (!film_.retrieve(filmFrame_)) filmFrame_.release();
  draw::playback(display_, sourceFrame_, filmFrame_, caption, half_);
  display_.copyTo(frame_);
  if (demoWriter_.isOpened()) demoWriter_.write(display_);
  publish(display_);
}

// Lock held. Packs the index, then writes the file without the lock.
void Worker::stepSave(std::unique_lock<std::mutex>& lock) {
  SaveResult result;
  std::vector<uint8_t> packed;
  const bool packedOk =
      saveKind_ == SaveKind::Last
          ? index_.packAndClear(result.header, packed, result.sections)
          : index_.pack(result.header, packed, &result.sections, saveKind_ == SaveKind::Whole);
  std::promise<SaveResult> done = std::move(saveDone_);
  const std::string path = transferPath_;
  task_ = Task::None;
  lock.unlock();
  if (!packedOk)
    result.error = "the recognition data cannot be packed";
  else
    result.written = writeDataFile(path, result.header, packed, result.sections, &result.error);
  packed = std::vector<uint8_t>();
  result.sections.erase(kChecksumTag);
  result.sections.erase(kClusterTag);  // only loading uses it
  lock.lock();
  if (activity_ == Activity::Saving) activity_ = Activity::Idle;
  done.set_value(std::move(result));
}

// Lock held. Reads the file without the lock, then restores the index.
void Worker::stepLoad(std::unique_lock<std::mutex>& lock) {
  std::promise<LoadResult> done = std::move(loadDone_);
  const std::string path = transferPath_;
  task_ = Task::None;
  lock.unlock();
  const ParsedDataFile file = readDataFile(path);
  lock.lock();
  const DataFileStatus status = index_.restore(file);
  if (activity_ == Activity::Loading) activity_ = Activity::Idle;
  done.set_value({status, status == file.status ? describe(file) : describe(status), file.notes});
}

// ------------------------------------------------------------------ state ---

int Worker::transferProgress() const { return index_.transferProgress(); }

void Worker::publish(const cv::Mat& picture) {
  std::lock_guard<std::mutex> guard(shownLock_);
  picture.copyTo(shown_);
}

cv::Mat Worker::picture() const {
  markViewed();
  std::lock_guard<std::mutex> guard(shownLock_);
  return shown_.clone();
}

cv::Mat Worker::frame() const {
  markViewed();
  Guard g(*this);
  return frame_.clone();
}

void Worker::showOpenVideoHint() {
  Guard g(*this);
  draw::openVideoHint(frame_);
  publish(frame_);
}

bool Worker::setDemoVideo(const std::string& path) {
  Guard g(*this);
  if (demoWriter_.isOpened()) demoWriter_.release();
  if (path.empty()) return false;
  const cv::Size size(kDisplayWidth, kDisplayHeight);
  return demoWriter_.open(path, kDemoFps, size);
}

bool Worker::demoVideoOpen() const {
  Guard g(*this);
  return demoWriter_.isOpened();
}

}  // namespace avi2zeb
