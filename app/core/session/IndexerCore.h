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
#include <deque>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Collection.h"
#include "CollectionSession.h"
#include "DataHeader.h"
#include "DataLock.h"
#include "FilmIdentity.h"
#include "FilmIndex.h"
#include "Worker.h"

namespace avi2zeb {

enum class SearchOutcome { Started, NoSource, Refused };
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
    // Called on the front end's thread, now and then, while the session
    // waits for work it has handed to another thread (the fingerprint of a
    // video being added), so that the front end stays live.
    std::function<void()> waiting{};
  };

  // The data file in `dataFolder` is the collection avi2zeb works on,
  // shared with it: the films of every shard are listed and searched, an
  // add carries its file's identity, goes where avi2zeb would put it and is
  // saved at once, and the writer's lock is held only while an add, a
  // removal or a clear writes. What another program changed is read again
  // before the next operation (reloadIfChanged()).

  // A stored film as the grid and playback see it.
  struct Film {
    int number = 0;  // 1-based, unique in the collection
    std::string title;
    int32_t lengthMs = 0;
    std::string path;  // the file it was added from; empty when not stored
  };

  explicit IndexerCore(Options options);
  ~IndexerCore();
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
  bool chooseVideo(const std::string& chosen);
  bool hasSource() const { return !sourcePath_.empty(); }
  const std::string& sourcePath() const { return sourcePath_; }
  const std::string& sourceTitle() const { return sourceTitle_; }
  const std::string& sourceFolder() const { return sourceFolder_; }
  int32_t sourceLengthMs() const;
  int32_t sourcePositionMs() const;
  // The source's pictures as stored (0 x 0 without a source).
  cv::Size sourceSize() const { return sourceSize_; }

  // ---- runs -----------------------------------------------------------------
  // Starts adding the source video. Refused (nothing stops) when it is
  // stored already: its content (the same fingerprint, as avi2zeb judges
  // it). Busy: another program is changing the index; Unusable: the index
  // or the video cannot be used (refusal() says why).
  AddOutcome addVideo();
  // Why the last add or search was refused, or why the last add was not kept.
  const std::string& refusal() const { return refusal_; }
  // Adds the videos one after another, each chosen as the source and added
  // as addVideo() adds it (saved as soon as it is added). One that cannot be opened, is stored
  // already or is refused is named in the log and passed over. finishRun() is true once the last
  // has run; the log's last line then says what was added ("Added 2 of 3
  // videos; not added: 1 already stored."). False when none could be
  // started. Choosing a video or stop() ends the batch after the video in
  // progress.
  bool addVideos(std::vector<std::string> paths);
  bool batchRunning() const { return batchActive_; }
  const std::string& batchSummary() const { return batchSummary_; }
  SearchOutcome startSearching();
  // Ends a run or playback.
  void stop();
  // Cancels a running add or search. A search keeps what it found in the
  // frames it searched (navigation is on when some film matched there). The
  // video being added is not kept: the index is as it was saved before it,
  // and the videos a batch added before it stay. True when a run was
  // cancelled.
  bool cancel();
  // Removes film `number` (1-based; the caller has asked the user) as
  // avi2zeb remove does: its key images, identity and row leave its shard,
  // which is saved at once. Ends any run or playback first. False (nothing
  // changed, refusal() says why) when there is no such film or the index
  // cannot be written.
  bool removeFilm(int number);
  // Empties the tree, the film table and every shard's file (the caller
  // has asked the user). False (nothing changed, refusal() says why) when
  // the index cannot be written.
  bool clear();
  // When the worker reached the end of the video: back to Idle, navigation
  // enabled when some film matched. True when a run was finished. A
  // finished add is saved here; a video whose decoding
  // gave no frame or stopped well before its length is not kept (refusal()
  // says why and addKept() is false).
  bool finishRun();
  bool addKept() const { return addKept_; }

  // ---- shared collection ----------------------------------------------------
  // Reads the collection again when another program changed one of its
  // files since this session last read or wrote them, unless a run is under
  // way. True when it was read again.
  bool reloadIfChanged();
  // The shards of the collection that cannot be read, one line each.
  std::vector<std::string> damagedShards() const;

  // ---- data file ------------------------------------------------------------
  // Writes the film table and the engine's packed image. False (and nothing
  // replaced) when the file cannot be written. The collection is written
  // whole: every shard beside `path` as beside its data file (see
  // saveCollection()).
  bool save(const std::string& path, const ProgressSink& progress = {});
  // Reads a data file; the tree and the film table change only when the whole
  // file is sound. Returns whether data was loaded; `status` says why not.
  // The file loaded becomes the collection's data file at once (its other shards go); when that
  // cannot be written, refusal() says why and the collection stays as it is.
  bool load(const std::string& path, bool verbose, DataFileStatus* status = nullptr,
            const ProgressSink& progress = {});
  // The silent start-up load of current.dat; without data, the video area
  // invites the user to open a video.
  bool firstLoad(const ProgressSink& progress = {}, DataFileStatus* status = nullptr);

  // ---- results and navigation ------------------------------------------------
  std::vector<GridRow> gridRows() const;
  // The stored films, by number (with the film being added).
  std::vector<Film> films() const;
  // The title of film `number` (1-based); empty when there is none.
  std::string filmTitle(int number) const;
  bool navigationEnabled() const { return navigationEnabled_; }
  std::string intersectionText() const;
  // Plays the intersections of film r (1-based) side by side. The film is
  // opened from the path it was added from; a film stored without one is
  // looked for in the source video's folder under its title. `triedPath`
  // gets the path tried. A title that holds a path separator is never
  // opened.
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
  // The worker's, or that of a search of the collection's shards.
  Activity activity() const;
  int32_t frameCounter() const;
  int32_t selectedFilm() const { return selectedFilm_; }
  int32_t currentFilm() const;
  int32_t playbackIndex() const { return worker_.playbackIndex(); }
  // Per film number (index number - 1): the intersections of the last run.
  std::vector<FilmStats> filmStats() const;
  // The last finished run: per film, the stretches of the source found in it,
  // in source order; and every processed frame as those stretches place it
  // (films numbered number - 1).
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
  void log(const char* fmt, ...) const;
  void logEngineStats(const std::string& path);
  // What of the file at `path` was passed over in loading it.
  void logNotes(const std::string& path, const LoadResult& result);

  // A file of the collection as it was last read or written.
  struct Stamp {
    std::string path;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modifiedSeconds = 0, modifiedNanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> stamps() const;
  // Reads the collection's tables and loads the shard an add goes to into
  // the worker. False when that shard cannot be loaded.
  bool readCollection(const ProgressSink& progress = {}, LoadResult* result = nullptr);
  // Saves the shard in the worker and reads the collection's tables again.
  bool saveShard(std::string& error);
  // Writes the shared collection under `path`, under that file's lock: the
  // shard in the worker from memory, the others copied from their files,
  // each shard as ShardPath(path, its number); files of shards that the
  // collection does not have go from beside `path`. Over the collection's
  // own data file only the shard in the worker is written.
  bool saveCollection(const std::string& path, const ProgressSink& progress);
  // Whether the worker holds the collection's last shard as its file has
  // it, so that a search of the shards may use it where it is.
  bool holdsLastShard() const;
  // Takes the writer's lock; false (refusal_ set) when it cannot.
  bool lockForWriting();
  // Ends an add in progress: a finished one is kept, a stopped one undone.
  void settleAdd();
  void finishAdd(const RunResult& run);
  AddOutcome addToCollection();
  bool openSource(const std::string& chosen);
  // Starts the next video of the batch that can be added; false (and the
  // batch is over) when none is left.
  bool startNextInBatch();
  void endBatch();
  bool searchShards();
  void finishShardSearch();
  // Ends a search of the shards, its thread joined.
  void endShardRun();
  // A search of the worker's shard that has ended: its result is taken.
  void finishWorkerSearch();
  // The result of a search becomes the statistics, ranges and frames.
  void takeSearch(const CollectionSession::SearchResult& result);
  // The films' statistics by number, and whether `number` has a film.
  const Film* filmOf(const std::vector<Film>& films, int number) const;
  int firstShardFilm() const { return static_cast<int>(session_.place().firstFilm); }

  std::string dataFolder_;
  LogSink log_;
  std::function<void()> waiting_;

  std::string sourcePath_, sourceTitle_, sourceFolder_;
  cv::Size sourceSize_;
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
  std::string refusal_;

  // The shared collection: its tables, the files as last seen, the add
  // under way (the shard in the worker and the lock while writing are the
  // session's).
  std::string dataPath_;  // the collection's first shard, links followed
  Collection collection_;
  std::vector<Stamp> stamps_;
  bool addPending_ = false;
  bool addKept_ = true;
  FilmIdentity addIdentity_;
  std::future<RunResult> addRun_;

  // A batch of videos to add.
  std::deque<std::string> batch_;
  bool batchActive_ = false;
  int batchAdded_ = 0, batchStored_ = 0, batchRefused_ = 0;
  std::string batchSummary_;

  // A search of several shards side by side, on a thread of its own; its
  // result by film number replaces the worker's statistics.
  struct ShardRun;
  std::unique_ptr<ShardRun> shardRun_;
  // The search run of the worker, until it is taken.
  std::future<RunResult> searchRun_;
  bool collectionStats_ = false;
  std::vector<FilmStats> stats_;
  std::vector<MatchRange> ranges_;
  std::vector<FrameMatch> frames_;
  int32_t statsFrames_ = 0;

  Worker worker_;  // joined before the session's fields go
  // The rules of adding, removing and playing, on the worker and collection_.
  CollectionSession session_{worker_, collection_};
};

}  // namespace avi2zeb
