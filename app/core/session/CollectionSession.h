// The rules of working on a collection through the worker that holds one of
// its shards: which shard the worker holds, loading and saving it under the
// data file's lock, what content is stored already, the identity an added
// film gets, when an add starts the next shard, whether a finished add is
// kept, removing a film, emptying the collection and finding a stored film's
// file to play. The dialog's session (IndexerCore) and the avi2zeb commands
// both go through it, so the two judge every video alike; neither calls the
// engine itself.
//
// It works on the front end's worker and collection, which outlive it; the
// front end reads the collection (Collection::Read) where it decides to, and
// the session keeps it up to date with what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Collection.h"
#include "DataLock.h"
#include "FilmIdentity.h"
#include "ShardResult.h"
#include "ShardSearch.h"
#include "Worker.h"

namespace avi2zeb {

class CollectionSession {
 public:
  // `first`: the collection's first shard, links followed.
  CollectionSession(Worker& worker, Collection& collection, std::string first = {})
      : worker_(worker), collection_(collection), first_(std::move(first)) {}
  ~CollectionSession();
  CollectionSession(const CollectionSession&) = delete;
  CollectionSession& operator=(const CollectionSession&) = delete;

  // Called about every 100 ms with the engine's progress (percent) while a
  // save or load waits for a threaded worker.
  using ProgressSink = std::function<void(int)>;

  // ---- the data file's lock -------------------------------------------------
  // Takes the lock of the data file at `path` (the collection's first shard,
  // or the one shard a task writes) in `role`, in place of any held. False
  // when it cannot; lastLock() says why (and whether another writer holds it).
  bool takeLock(const std::string& path, DataLock::Role role);
  void releaseLock() { lock_.reset(); }
  bool writing() const { return lock_ && lock_->ok() && lockRole_ == DataLock::Role::Writer; }
  // The lock last taken, whether it was got or not; null before the first.
  const DataLock* lastLock() const { return lock_.get(); }

  // ---- the shard in the worker ----------------------------------------------
  const std::string& first() const { return first_; }
  void setFirst(const std::string& first) { first_ = first; }
  // Its place in the collection, and its file.
  const ShardPlace& place() const { return place_; }
  std::string shardPath() const { return ShardPath(first_, static_cast<int>(place_.shard)); }
  // Whether its file exists (it was read or written).
  bool shardExists() const { return exists_; }
  // Its number when one is open; 0 before, and after a load that failed.
  int openShardNumber() const { return open_; }
  // Makes the worker's index shard `number` of the collection, whose films
  // the collection numbers from `firstFilm` (0-based): its file loaded, or
  // (a shard not yet written) empty with its place. The index is emptied
  // first, so that the old tree and the new are never held together. False
  // when the file cannot be loaded (the index is then empty; `result` says
  // why). `result` of a shard not yet written has the status CannotOpen.
  bool openShard(int number, int firstFilm, LoadResult* result = nullptr,
                 const ProgressSink& progress = {});
  // Loads the shard in the worker again as it was last saved: what an add
  // that is not kept goes back to.
  bool reopenShard(LoadResult* result = nullptr) {
    return openShard(static_cast<int>(place_.shard), static_cast<int>(place_.firstFilm), result);
  }
  // Loads the data file at `path`, from outside the collection, into the
  // worker as it is (for replaceCollection()); the place stays that of the
  // shard last opened.
  LoadResult loadFile(const std::string& path, const ProgressSink& progress = {});
  // Saves the shard in the worker to its file (atomically: SafeFile), under
  // the writer's lock that this session holds; the collection then holds it
  // as written. A Partial save leaves finishShard() to store the cluster
  // image. Not written without the writer's lock.
  SaveResult saveShard(SaveKind kind = SaveKind::Whole, const ProgressSink& progress = {});
  // Saves the shard in the worker again with its cluster image when its last
  // save went without (the worker's index is then cleared); true when there
  // was nothing to do.
  SaveResult finishShard();
  // Writes the shard in the worker to `path`, a copy of it elsewhere; the
  // caller holds that file's lock.
  SaveResult writeShard(const std::string& path, const ProgressSink& progress = {});
  // Empties the worker's index and takes the place of shard `number`
  // without reading it: a shard that cannot be used.
  void forgetShard(int number, int firstFilm);
  // Makes the index in the worker the whole collection, under the writer's
  // lock: the shards after the first go, the last first (a change cut short
  // leaves the first shards of the collection, whole), then the index is
  // saved as the first and the collection read again. "" when that was
  // done, else the shard file that could not go (named in `failedPath`,
  // nothing saved) or why the save failed.
  std::string replaceCollection(std::string* failedPath = nullptr);
  // replaceCollection() with the index emptied first.
  std::string clearCollection(std::string* failedPath = nullptr);

  // ---- content identity ------------------------------------------------------
  // A video as an add judges it before anything is added.
  struct ContentCheck {
    Fingerprint print;
    std::string error;  // why the video cannot be fingerprinted; "" when it can
    int storedAs = 0;   // the stored film of the same content; 0: none
    bool ok() const { return error.empty(); }
  };
  // Fingerprints the video at `path` (reading it: call it off the thread a
  // user waits on) and looks for a stored film of the same content in
  // `collection`.
  static ContentCheck CheckContent(const std::string& path, const Collection& collection);
  // The same in the collection as last read.
  ContentCheck checkContent(const std::string& path) const {
    return CheckContent(path, collection_);
  }

  // ---- adding -----------------------------------------------------------------
  // The identity a video added from `path` gets: its absolute path, its
  // size, its file's title made unique in the collection, and `print`.
  FilmIdentity identityFor(const std::string& path, const Fingerprint& print) const;
  // Whether a film of `lengthMs` goes into a new shard rather than the one
  // in the worker (NeedsNewShard).
  bool needsNewShard(int32_t lengthMs, uint64_t budget) const;
  // Starts adding a film under the identity's title (as the table keeps
  // it). The engine's automatic pruning stays off (keepLoadedFilms()).
  AddOutcome beginAdd(const FilmIdentity& identity, int32_t lengthMs);
  // Why the film the worker's finished add run `run` made is not kept, or
  // "" when it is: it was stopped, gave no frame, or its decoding stopped
  // (at the furthest position the run reached) with an error or well
  // before the length the video announces. Frames are judged by their
  // timestamps, so a video of variable frame rate is whole.
  std::string addFault(const RunResult& run) const;
  // Keeps the film being added with its identity; its 0-based number in
  // the shard.
  int keepAdd(const FilmIdentity& identity);

  // The engine prunes, during training, the key images that were matched
  // rarely, sparing once only those trained since the last pruning. Key
  // images loaded from a data file count as old, so the first pruning of an
  // add would wipe out much of the films stored in earlier runs. A
  // collection is only added to: the automatic pruning stays off.
  void keepLoadedFilms();

  // ---- searching --------------------------------------------------------------
  // A collection of one shard is searched by the worker that holds it; one
  // of several, by all its sound shards side by side (ShardSearch), each
  // frame decoded once and the shards' matches merged as one index's.
  struct SearchOptions {
    bool mirror = true;                     // unmatched frames are also tried mirrored (FilmIndex)
    std::optional<DecodeOptions> decoding;  // how the video is decoded; unset: as it was
    bool records = false;                   // result.records wanted
    bool shardRun = false;                  // result.run and result.tracks wanted
  };
  struct SearchResult {
    bool opened = false;     // false: the video cannot be opened (`error` says why)
    bool completed = false;  // searched to its end (else stopped)
    // Why it could not be opened, or why its frames ended before its end.
    std::string error;
    int32_t lengthMs = 0;
    int32_t frames = 0;     // frames searched
    int32_t reachedMs = 0;  // the last frame's position
    // Every frame as the ranges place it, and per film the stretches of the
    // video found in it; films numbered in the collection (0-based).
    std::vector<FrameMatch> matches;
    std::vector<MatchRange> ranges;
    // Each frame as it was searched: the worker's records; searching
    // shards, the position, the best similarity and flatness of each.
    std::vector<FrameRecord> records;
    // Searching the worker's shard: the run as its engine matched it (what a
    // merge with other shards' results needs, ShardResult.h), and the
    // signature tracks of the films it matched, by collection number.
    ShardVideo run;
    std::map<int, SignatureTrack> tracks;
  };
  using SearchProgress = std::function<void(int32_t positionMs, int32_t lengthMs)>;

  // Whether the collection has several sound shards to search side by side.
  bool searchesShards() const;
  // Loads the sound shards of `collection` for searchVideo(), the `lent`
  // one used where it is. False, with `error` naming the shard, when one
  // cannot be loaded.
  bool loadShards(const Collection& collection, std::string& error, const LentShard& lent = {});
  bool shardsLoaded() const { return shardsLoaded_; }
  // Lets the loaded shards go (the collection changed).
  void dropShards();
  // Searches the video at `path`: with the shards loaded (loadShards()),
  // side by side; otherwise with the shard in the worker. `progress` is
  // called now and then with the position reached; `stopped`, asked as the
  // search goes, ends it early.
  SearchResult searchVideo(const std::string& path, const SearchOptions& options,
                           const SearchProgress& progress = {},
                           const std::function<bool()>& stopped = {});
  // Waits for an add or search run of the worker to end, calling
  // `progress` now and then with the position reached; when `stopped` says
  // so, the run is stopped after the frame in progress. The run's end is
  // acknowledged.
  RunResult awaitRun(std::future<RunResult>& run, const SearchProgress& progress = {},
                     const std::function<bool()>& stopped = {});
  // searchVideo() on the shard in the worker in two halves, for a front end
  // that lets the worker run on its own: starts the run (false when the
  // video cannot be opened, `error` says why), and, once it has ended (and
  // been acknowledged), what it found.
  bool startWorkerSearch(const std::string& path, const SearchOptions& options,
                         std::future<RunResult>& run, std::string& error);
  SearchResult workerSearchResult(const std::string& path, const RunResult& run,
                                  const SearchOptions& options);

  // ---- removal ----------------------------------------------------------------
  // Removes film `film` (0-based in the shard in the worker).
  void removeFilm(int film);

  // ---- playback ----------------------------------------------------------------
  // The file a stored film is played from: where it was added from, or
  // (stored without its path) the file named by its title in the source
  // video's folder. `allowed` is false for a title that holds a path
  // separator and so names no file of that folder.
  static std::string PlaybackFile(const std::string& storedPath, const std::string& title,
                                  const std::string& sourceFolder, bool* allowed);

 private:
  // Waits for a task of the worker, telling `progress` of a threaded one.
  template <class T>
  T wait(std::future<T>& result, const ProgressSink& progress);

  Worker& worker_;
  Collection& collection_;
  std::string first_;
  ShardPlace place_;
  int open_ = 0;
  bool exists_ = false;
  bool clustersPending_ = false;  // the last save went without the cluster image
  std::unique_ptr<DataLock> lock_;
  DataLock::Role lockRole_ = DataLock::Role::Reader;
  std::unique_ptr<ShardSearch> shards_;
  bool shardsLoaded_ = false;
};

}  // namespace avi2zeb
