// The indexer without any widget: the engine memory, the source and film
// videos, the film table with its per-film statistics, and the worker thread
// that adds videos to the search tree and searches videos for intersections.
//
// A front end (the avi2zeb command line, or a window) calls the operations
// below from one thread; the worker runs on its own thread and is driven
// through the mode word. One lock serialises the captures, the demo writer,
// the film table, the statistics and every engine call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "AssociativeMemory.h"
#include "DataHeader.h"
#include "MatchData.h"
#include "VideoSource.h"

namespace avi2zeb {

enum class WorkerMode : int32_t {
  Idle = 0,
  LoadPacked = 1,
  SavePacked = 2,
  StartAdding = 3,
  Adding = 4,
  StartSearching = 5,
  Searching = 6,
  EndOfVideo = 7,
  Playing = 8,
  Exit = 9,
};

// Intersections of the current run with one stored film.
struct FilmStats {
  uint32_t matchedFrames = 0;
  std::vector<int32_t> sourcePositions;  // ms in the searched video
  std::vector<int32_t> filmPositions;    // ms in the stored film, same length
};

// One line of the results table.
struct GridRow {
  int number = 0;  // 1-based film number
  std::string title;
  std::string length;  // FormatPlayTime of the stored length
  std::string share;   // "%5.2f %%"
  double sharePercent = 0.0;
};

// What one frame of an add or search run gave, as the statistics count it.
struct FrameRecord {
  WorkerMode mode = WorkerMode::Searching;  // Adding or Searching
  int32_t sourceMs = 0;                     // source position after the frame, as in FilmStats
  int film = 0;                             // matched film, 1-based; 0 when none was counted
  int32_t filmMs = 0;                       // position in the matched film (0 when none)
  double similarity = 0.0;                  // best similarity of the frame; 0 when nothing matched
  bool recognised = false;                  // recognition ran (the tree held more than its root)
};

// How a frame is trained: at once, or only after a read found nothing.
enum class TrainingStep { WriteAtOnce, ReadFirst };
// With no more than one base in the tree a frame is written at once without
// asking the estimate; otherwise a frame whose estimate is above 0.1 is read
// first. `estimate` is called only when it is needed.
TrainingStep DecideTraining(int totalBases, const std::function<double()>& estimate);

enum class AddOutcome { Started, NoSource, AlreadyAdded, TableFull };
enum class SearchOutcome { Started, NoSource };
enum class ShowOutcome { Playing, NoIntersections, CannotOpen, NotFound };

// Processing sizes: 320 x 240 frames, the centre 288 x 216 is the key image.
inline constexpr int kDisplayWidth = 320;
inline constexpr int kDisplayHeight = 240;
inline constexpr int kKeyWidth = kDisplayWidth * 9 / 10;
inline constexpr int kKeyHeight = kDisplayHeight * 9 / 10;
inline constexpr ZebRect kKeyRect{kDisplayWidth / 2 - kKeyWidth / 2,
                                  kDisplayHeight / 2 - kKeyHeight / 2, kKeyWidth, kKeyHeight};

class IndexerCore {
 public:
  using LogSink = std::function<void(const std::string&)>;

  struct Options {
    std::string dataFolder;  // where current.dat and demo.avi live
    LogSink log;             // one call per log line; "" is a separator
    // Without the thread the host calls runIteration() itself (the worker's
    // very code, stepped); transfers then step it while they wait.
    bool startWorker = true;
    // Called on the worker's thread, with the lock held, for every frame an
    // add or search run processes.
    std::function<void(const FrameRecord&)> frameObserver{};
  };

  explicit IndexerCore(Options options);
  ~IndexerCore();
  IndexerCore(const IndexerCore&) = delete;
  IndexerCore& operator=(const IndexerCore&) = delete;

  bool engineReady() const { return handle_ != ZEB_NO_HANDLE; }
  const std::string& dataFolder() const { return dataFolder_; }
  std::string dataFilePath() const;
  std::string demoFilePath() const;

  // ---- video source --------------------------------------------------------
  // Opens a video as the source ("Choose video"): a path without any '.' gets
  // ".avi". Ends any run, shows the first frame and empties the statistics.
  // False when the video cannot be opened (there is then no source).
  bool chooseVideo(const std::string& path);
  bool hasSource() const;
  std::string sourcePath() const;
  std::string sourceTitle() const;
  std::string sourceFolder() const;
  int32_t sourceLengthMs() const;
  int32_t sourcePositionMs() const;

  // ---- runs -----------------------------------------------------------------
  AddOutcome addVideo();
  SearchOutcome startSearching();
  // Empties the tree and the film table (the caller has asked the user).
  void clear();
  // When the worker reached the end of the video: back to Idle, navigation
  // enabled when some film matched. True when a run was finished.
  bool finishRun();

  // ---- data file ------------------------------------------------------------
  // Writes the film table and the engine's packed image. False (and nothing
  // replaced) when the file cannot be written.
  bool save(const std::string& path);
  // Reads a data file; the tree and the film table change only when the whole
  // file is sound. Returns whether data was loaded; `status` says why not.
  bool load(const std::string& path, bool verbose, DataFileStatus* status = nullptr);
  // The silent start-up load of current.dat; without data, the video area
  // invites the user to open a video.
  bool firstLoad();

  // ---- results and navigation ------------------------------------------------
  std::vector<GridRow> gridRows() const;
  bool navigationEnabled() const { return navigationEnabled_.load(); }
  std::string intersectionText() const;
  // Plays the intersections of film r (1-based) side by side. The film is
  // looked for in the source video's folder; `triedPath` gets that path.
  ShowOutcome showFilm(int r, std::string* triedPath = nullptr);
  // Shows the next / previous film with intersections; 0 when there is none,
  // else its number (and `outcome` says whether it could be played).
  int next(ShowOutcome* outcome = nullptr);
  int previous(ShowOutcome* outcome = nullptr);
  // Stops playing, or resumes it, or (nothing selected) acts as next().
  void playOrStop();
  // Selecting film r: refuses films without intersections.
  ShowOutcome selectFilm(int r, std::string* triedPath = nullptr);

  // ---- demo video -----------------------------------------------------------
  // Starts (a new, empty demo.avi) or finishes recording the shown pictures.
  // Returns whether a writer is open afterwards.
  bool setDemoVideo(bool on);
  bool demoVideoOpen() const;

  // ---- state ----------------------------------------------------------------
  WorkerMode mode() const { return static_cast<WorkerMode>(mode_.load()); }
  void setMode(WorkerMode m) { mode_.store(static_cast<int32_t>(m)); }
  int32_t frameCounter() const;
  int32_t selectedFilm() const { return selectedFilm_.load(); }
  int32_t currentFilm() const { return currentFilm_.load(); }
  int32_t playbackIndex() const { return playbackIndex_.load(); }
  std::vector<FilmStats> filmStats() const;
  DataHeader filmTable() const;
  // The picture last shown, top row first (8-bit BGR, 320 x 240).
  cv::Mat displaySnapshot() const;
  cv::Mat frameSnapshot() const;
  // Engine statistics, taken under the lock.
  struct EngineStats {
    ZebSize baseKeySize{};
    int totalLevels = 0;
    int totalBases = 0;
    int64_t curIndex = 0;
    int64_t wrRdCounter = 0;
    int packedSize = 0;
  };
  EngineStats engineStats() const;

  // One iteration of the worker. What follows it: go on, rewind the source
  // for a new run, or leave the thread.
  enum class Next { Iterate, Rewind, Exit };
  Next runIteration();
  // The rewind step that begins every run.
  void rewindStep();

 private:
  // Shows film `film` (1-based) when it is not 0; returns it.
  int showFound(int film, ShowOutcome* outcome);

  void workerMain();
  void log(const char* format, ...) const;
  bool composePlaybackFrame();
  void processFrame(WorkerMode m);
  void uploadDisplay();
  void waitForTransfer(WorkerMode transfer);
  void resetStatsLocked();
  bool openFilmVideo(const std::string& path);

  std::string dataFolder_;
  LogSink log_;
  std::function<void(const FrameRecord&)> frameObserver_;

  mutable std::mutex lock_;
  VideoSource source_;
  VideoSource film_;
  std::string sourcePath_, sourceTitle_, sourceFolder_;
  cv::Mat frameImage_, halfImage_, displayImage_, grayImage_;
  cv::VideoWriter demoWriter_;
  DataHeader header_;
  std::vector<FilmStats> stats_;
  int32_t frameCounter_ = 0;
  unsigned short handle_ = ZEB_NO_HANDLE;

  std::atomic<int32_t> mode_{0};
  std::atomic<int32_t> playbackIndex_{0}, selectedFilm_{0}, currentFilm_{0};
  std::atomic<bool> navigationEnabled_{false};

  // The transfer of the engine's packed image, owned by save() and load().
  std::vector<uint8_t>* packedBuffer_ = nullptr;
  bool transferOk_ = false;

  mutable std::mutex shownLock_;
  cv::Mat shown_;

  std::thread worker_;
};

}  // namespace avi2zeb
