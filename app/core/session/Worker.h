// The indexer's worker: one thread that runs the tasks a front end posts to
// it, one at a time, frame by frame: adding the source video to the film
// index, searching it, playing matched moments side by side, and saving and
// loading the data file. It owns the film index, the source and film videos,
// the demo writer and the working pictures; one lock serialises all of them,
// and the front end reaches the index only through withIndex().
//
// Runs, saves and loads hand back typed results through futures; activity(),
// playbackIndex(), transferProgress() and picture() may be read at any time
// from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DataHeader.h"
#include "FilmIndex.h"
#include "VideoEncoder.h"
#include "VideoSource.h"

namespace avi2zeb {

// What the worker is doing. Finished: a run reached the end of its video
// and waits for the front end to take it (acknowledgeFinish()).
enum class Activity { Idle, Adding, Searching, Finished, Playing, Saving, Loading };

struct RunResult {
  RunKind kind = RunKind::Search;
  int32_t frames = 0;      // frames processed by the run
  bool completed = false;  // reached the end of the video (else stopped)
};

// How a save treats the cluster image: stored (Whole), left out for a save
// that another save of the same shard will follow (Partial: the file then
// loads by filing its bases), or stored with the index cleared first, so
// that making it never holds the tree twice (Last: the index is not used
// after it).
enum class SaveKind { Whole, Partial, Last };

struct SaveResult {
  bool written = false;
  std::string error;  // why not
  // What was written: the film table and the sections (without the
  // checksum and the cluster image, which only loading uses).
  DataHeader header;
  DataSections sections;
};

struct LoadResult {
  DataFileStatus status = DataFileStatus::CannotOpen;
  std::string damage;  // what is damaged, or why the file cannot be read
  // What of the file was passed over (a part the index loads without).
  std::vector<std::string> notes;
  bool loaded() const { return status == DataFileStatus::Ok; }
};

// The matched moments of one film, played in a loop side by side.
struct PlaybackPlan {
  int film = 0;  // 1-based
  std::string sourceTitle, filmTitle;
  std::vector<int32_t> sourcePositions, filmPositions;  // same length
  int startIndex = 0;
};

class Worker {
 public:
  struct Options {
    // Without the thread the owner steps the tasks itself (step(), await()).
    bool startThread = true;
    // Called on the worker's thread, with the lock held, for every frame an
    // add or search run processes.
    std::function<void(const FrameRecord&)> frameObserver{};
  };

  explicit Worker(Options options);
  // Ends the current task and joins the thread before anything it uses goes.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The film index under the worker's lock.
  template <class F>
  auto withIndex(F&& f) {
    Guard g(*this);
    return f(index_);
  }
  template <class F>
  auto withIndex(F&& f) const {
    Guard g(*this);
    return f(static_cast<const FilmIndex&>(index_));
  }

  // ---- videos -------------------------------------------------------------
  // Ends any task and opens the source video; shows its first frame. False
  // (no source then) when it cannot be opened.
  bool openSource(const std::string& path);
  bool hasSource() const;
  int32_t sourceLengthMs() const;
  int32_t sourcePositionMs() const;
  // Why the source could not be opened, or why its frames ended before the
  // end of the video (a damaged or cut-short file); empty when nothing went
  // wrong.
  std::string sourceError() const;
  // Opens the stored film that playback shows beside the source.
  bool openFilm(const std::string& path);
  // How the source videos opened from now on are decoded (SearchDecodeOptions()
  // unless set).
  void setDecodeOptions(const DecodeOptions& options);

  // ---- tasks --------------------------------------------------------------
  // Each ends the task before it. A run starts from the first frame of the
  // source; without a source the future holds a run of 0 frames at once.
  std::future<RunResult> run(RunKind kind);
  void play(PlaybackPlan plan);
  std::future<SaveResult> save(const std::string& path, SaveKind kind = SaveKind::Whole);
  std::future<LoadResult> load(const std::string& path);
  // Ends a run or playback; the worker is idle when it returns.
  void stop();
  // Finished -> Idle; false when no run was waiting.
  bool acknowledgeFinish();

  // ---- the frames of a run ------------------------------------------------
  // Whether the runs started from now on keep the record of every frame
  // (takeRecords()).
  void keepRecords(bool on);
  // The records kept of the current or last run, handed over.
  std::vector<FrameRecord> takeRecords();
  // The furthest position the current or last run reached; 0 before its
  // first frame.
  int32_t runReachedMs() const;

  // Without the thread: one step of the current task (one frame, or a whole
  // transfer) on the caller's thread; false when there was none.
  bool step();
  // Waits for a task's result (stepping the task without the thread).
  template <class T>
  T await(std::future<T>& result) {
    if (!threaded_)
      while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (!step()) break;
    return result.get();
  }

  // ---- state --------------------------------------------------------------
  Activity activity() const { return activity_.load(); }
  bool threaded() const { return threaded_; }
  int playbackIndex() const { return playbackIndex_.load(); }
  // Percent of a running save or load (the engine's progress).
  int transferProgress() const;
  // The picture last shown, top row first (8-bit BGR, 320 x 240). A run
  // makes the colour picture of a frame only when it was asked for since the
  // previous one (or a demo video records every one): a window that asks
  // for it at every repaint gets the picture of the frame after its previous
  // request.
  cv::Mat picture() const;
  // The current frame without overlays.
  cv::Mat frame() const;
  // Draws the invitation to open a video on the current frame and shows it.
  void showOpenVideoHint();

  // ---- demo video ---------------------------------------------------------
  // Opens a new, empty demo video at `path` (every shown picture is appended
  // to it), or with an empty path closes it. Returns whether one is open.
  bool setDemoVideo(const std::string& path);
  bool demoVideoOpen() const;

 private:
  enum class Task { None, Run, Play, Save, Load };

  // Takes the lock ahead of the worker's next frame.
  class Guard {
   public:
    explicit Guard(const Worker& w) : w_(w) {
      ++w_.waiting_;
      w_.lock_.lock();
      --w_.waiting_;
    }
    ~Guard() { w_.lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const Worker& w_;
  };

  void threadMain();
  void stepLocked(std::unique_lock<std::mutex>& lock);
  void stepRun();
  void stepPlay();
  void stepSave(std::unique_lock<std::mutex>& lock);
  void stepLoad(std::unique_lock<std::mutex>& lock);
  void endTaskLocked(bool completed);
  void publish(const cv::Mat& picture);
  bool pictureWanted();
  void markViewed() const;
  void post(Task task, Activity activity);

  FilmIndex index_;
  std::function<void(const FrameRecord&)> frameObserver_;
  bool keepRecords_ = false;
  std::vector<FrameRecord> records_;
  int32_t reachedMs_ = 0;

  mutable std::mutex lock_;
  mutable std::atomic<int> waiting_{0};
  std::condition_variable wake_;
  bool exit_ = false;
  Task task_ = Task::None;
  RunKind runKind_ = RunKind::Search;
  std::promise<RunResult> runDone_;
  std::promise<SaveResult> saveDone_;
  std::promise<LoadResult> loadDone_;
  std::string transferPath_;
  SaveKind saveKind_ = SaveKind::Whole;
  PlaybackPlan plan_;

  VideoSource source_;
  VideoSource film_;
  VideoEncoder demoWriter_;
  cv::Mat frame_, display_, grey_, half_, sourceFrame_, filmFrame_;
  RecognitionOverlay overlay_;
  bool unshownFrame_ = false;  // the run's last frame made no picture
  mutable std::atomic<bool> pictureAsked_{false};

  std::atomic<Activity> activity_{Activity::Idle};
  std::atomic<int> playbackIndex_{0};

  mutable std::mutex shownLock_;
  cv::Mat shown_;

  bool threaded_ = false;
  std::thread thread_;
};

}  // namespace avi2zeb
