// The indexer as a front end uses it: a session over the worker and its film
// index. It keeps what the user chose (the source video, the film selected
// for playback, whether navigation is on), writes the log, and turns the
// user's commands into the worker's tasks. The avi2zeb command line and the
// AVI_2_ZEB dialog both sit on it.
//
// A front end calls it from one thread; the worker runs on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "DataHeader.h"
#include "FilmIndex.h"
#include "Worker.h"

namespace avi2zeb {

enum class SearchOutcome { Started, NoSource };
enum class ShowOutcome { Playing, NoIntersections, CannotOpen, NotFound };

class IndexerCore {
 public:
  using LogSink = std::function<void(const std::string&)>;
  // Called about every 100 ms with the engine's progress (percent) while a
  // save or load waits for the worker.
  using ProgressSink = std::function<void(int)>;

  struct Options {
    std::string dataFolder;  // where current.dat and demo.avi live
    LogSink log;             // one call per log line; "" is a separator
    // Without the thread the host steps the worker itself (step()); saves
    // and loads then step it while they wait.
    bool startWorker = true;
    // Called on the worker's thread for every frame an add or search run
    // processes.
    std::function<void(const FrameRecord&)> frameObserver{};
  };

  explicit IndexerCore(Options options);
  IndexerCore(const IndexerCore&) = delete;
  IndexerCore& operator=(const IndexerCore&) = delete;

  bool engineReady() const;
  const std::string& dataFolder() const { return dataFolder_; }
  std::string dataFilePath() const;
  std::string demoFilePath() const;

  // ---- video source --------------------------------------------------------
  // Opens a video as the source ("Choose video"): a path without any '.' gets
  // ".avi". Ends any run, shows the first frame and empties the statistics.
  // False when the video cannot be opened (there is then no source).
  bool chooseVideo(const std::string& path);
  bool hasSource() const { return !sourcePath_.empty(); }
  const std::string& sourcePath() const { return sourcePath_; }
  const std::string& sourceTitle() const { return sourceTitle_; }
  const std::string& sourceFolder() const { return sourceFolder_; }
  int32_t sourceLengthMs() const;
  int32_t sourcePositionMs() const;

  // ---- runs -----------------------------------------------------------------
  AddOutcome addVideo();
  SearchOutcome startSearching();
  // Ends a run or playback.
  void stop();
  // Empties the tree and the film table (the caller has asked the user).
  void clear();
  // When the worker reached the end of the video: back to Idle, navigation
  // enabled when some film matched. True when a run was finished.
  bool finishRun();

  // ---- data file ------------------------------------------------------------
  // Writes the film table and the engine's packed image. False (and nothing
  // replaced) when the file cannot be written.
  bool save(const std::string& path, const ProgressSink& progress = {});
  // Reads a data file; the tree and the film table change only when the whole
  // file is sound. Returns whether data was loaded; `status` says why not.
  bool load(const std::string& path, bool verbose, DataFileStatus* status = nullptr,
            const ProgressSink& progress = {});
  // The silent start-up load of current.dat; without data, the video area
  // invites the user to open a video.
  bool firstLoad(const ProgressSink& progress = {}, DataFileStatus* status = nullptr);

  // ---- results and navigation ------------------------------------------------
  std::vector<GridRow> gridRows() const;
  bool navigationEnabled() const { return navigationEnabled_; }
  std::string intersectionText() const;
  // Plays the intersections of film r (1-based) side by side. The film is
  // looked for in the source video's folder under its title; `triedPath`
  // gets that path. A title that holds a path separator is never opened.
  ShowOutcome showFilm(int r, std::string* triedPath = nullptr);
  // Shows the next / previous film with intersections; 0 when there is none,
  // else its number (and `outcome` says whether it could be played).
  int next(ShowOutcome* outcome = nullptr, std::string* triedPath = nullptr);
  int previous(ShowOutcome* outcome = nullptr, std::string* triedPath = nullptr);
  // Stops playing, or resumes it, or (nothing selected) acts as next().
  void playOrStop();
  // Selecting film r: refuses films without intersections.
  ShowOutcome selectFilm(int r, std::string* triedPath = nullptr);

  // ---- demo video -----------------------------------------------------------
  // Starts (a new, empty demo.avi) or finishes recording the shown pictures.
  // A file the session did not write is never replaced: when "demo.avi" is
  // taken by one, the first free "demo (N).avi" is written instead; the demo
  // video this session wrote last starts again empty. Returns whether a
  // writer is open afterwards.
  bool setDemoVideo(bool on);
  bool demoVideoOpen() const { return worker_.demoVideoOpen(); }

  // ---- state ----------------------------------------------------------------
  Activity activity() const { return worker_.activity(); }
  int32_t frameCounter() const;
  int32_t selectedFilm() const { return selectedFilm_; }
  int32_t currentFilm() const;
  int32_t playbackIndex() const { return worker_.playbackIndex(); }
  std::vector<FilmStats> filmStats() const;
  // The last finished run: per film, the stretches of the source found in it,
  // in source order; and every processed frame as those stretches place it.
  std::vector<MatchRange> ranges() const;
  std::vector<FrameMatch> frameMatches() const;
  DataHeader filmTable() const;
  // The picture last shown, top row first (8-bit BGR, 320 x 240).
  cv::Mat displaySnapshot() const { return worker_.picture(); }
  cv::Mat frameSnapshot() const { return worker_.frame(); }
  EngineStats engineStats() const;
  // Percent of a running save or load.
  int transferProgress() const { return worker_.transferProgress(); }

  // Without the worker's thread: one step of its current task.
  bool step() { return worker_.step(); }
  Worker& worker() { return worker_; }

 private:
  template <class T>
  T wait(std::future<T>& result, const ProgressSink& progress);
  void log(const char* format, ...) const;
  void logEngineStats(const std::string& path);

  std::string dataFolder_;
  LogSink log_;

  std::string sourcePath_, sourceTitle_, sourceFolder_;
  // The demo video this session wrote last, and what it was when finished.
  struct DemoFile {
    unsigned long long device = 0, inode = 0;
    long long changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const DemoFile&) const = default;
  };
  std::string demoPath_;
  DemoFile demoFile_;
  int32_t selectedFilm_ = 0;
  bool navigationEnabled_ = false;

  Worker worker_;  // last: joined before the session's fields go
};

}  // namespace avi2zeb
