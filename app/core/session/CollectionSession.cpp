/*
 * Drives the one shard the worker holds through its life: opening it, saving it only under a
 * writer's lock, forgetting it, and replacing the whole collection, keeping the shared Collection
 * in step after each write. place_, open_, exists_ and clustersPending_ describe that shard and
 * are reset together whenever it changes. A search goes to ShardSearch once loadShards() has
 * succeeded, and otherwise to the worker's index, whose shard-local film numbers are shifted by
 * the shard's firstFilm into collection numbers. Adding draws on CheckContent, identityFor,
 * needsNewShard, beginAdd, awaitRun, addFault and keepAdd. keepAdd reads the worker's current
 * film, so it comes after the add run has ended.
 */
#include "CollectionSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"
#include "VideoFiles.h"

namespace avi2zeb {

CollectionSession::~CollectionSession() = default;

// ------------------------------------------------------------------ lock ---

bool CollectionSession::takeLock(const std::string& path, DataLock::Role role) {
  lock_.reset();  // a writer's own lock is let go before it is taken again
  lock_ = std::make_unique<DataLock>(path, role);
  // The role is recorded even when the lock is not got; writing() also asks ok(), so a failed
  // writer's lock grants nothing.
  lockRole_ = role;
  return lock_->ok();
}

// ----------------------------------------------------- the shard in use ---

template <class T>
T CollectionSession::wait(std::future<T>& result, const ProgressSink& progress) {
  // A worker that is not threaded, or a missing sink, waits without polling, so no progress is
  // reported.
  if (!worker_.threaded() || !progress) return worker_.await(result);
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    progress(worker_.transferProgress());
  return result.get();
}

bool CollectionSession::openShard(int number, int firstFilm, LoadResult* result,
                                  const ProgressSink& progress) {
  // The place is set first because shardPath() derives the file from place_.shard.
  place_ = ShardPlace{static_cast<uint32_t>(number), static_cast<uint32_t>(firstFilm)};
  // open_ stays 0 while loading, so a failed load leaves no shard open.
  open_ = 0;
  clustersPending_ = false;
  const std::string path = shardPath();
  struct stat st {};
  exists_ = ::stat(path.c_str(), &st) == 0;
  worker_.withIndex([&](FilmIndex& i) {
    i.clear();
    // A new shard after the first gets its SHRD place in the emptied index, so its first save
    // records where its films start; shard 1 stores none.
    if (!exists_ && number > 1) StoreShardPlace(i.sections(), place_);
  });
  if (!exists_) {
    if (result) *result = LoadResult{};
    open_ = number;
    return true;
  }
  auto pending = worker_.load(path);
  LoadResult loaded = wait(pending, progress);
  const bool ok = loaded.loaded();
  // A failed load may leave part of an index behind, so it is cleared again.
  if (!ok) worker_.withIndex([](FilmIndex& i) { i.clear(); });
  if (ok) open_ = number;
  if (result) *result = std::move(loaded);
  return ok;
}

LoadResult CollectionSession::loadFile(const std::string& path, const ProgressSink& progress) {
  auto pending = worker_.load(path);
  return wait(pending, progress);
}

SaveResult CollectionSession::writeShard(const std::string& path, const ProgressSink& progress) {
  auto pending = worker_.save(path, SaveKind::Whole);
  return wait(pending, progress);
}

SaveResult CollectionSession::saveShard(SaveKind kind, const ProgressSink& progress) {
  // The save is refused before touching the worker unless this session holds the writer's lock.
  if (!writing()) {
    SaveResult refused;
    refused.error = "the index is not locked for writing";
    return refused;
  }
  const std::string path = shardPath();
  auto pending = worker_.save(path, kind);
  SaveResult saved = wait(pending, progress);
  if (saved.written) {
    exists_ = true;
    // A Partial save sets the pending flag for finishShard(), and any other kind clears it.
    clustersPending_ = kind == SaveKind::Partial;
    // Only a written save updates the collection, and with the header and sections the save
    // returned.
    collection_.update(static_cast<int>(place_.shard), path, saved.header, saved.sections);
  }
  return saved;
}

SaveResult CollectionSession::finishShard() {
  // With nothing pending, a result marked written is returned without saving.
  if (!clustersPending_) {
    SaveResult nothing;
    nothing.written = true;
    return nothing;
  }
  return saveShard(SaveKind::Last);
}

void CollectionSession::forgetShard(int number, int firstFilm) {
  // The index is emptied and the new place taken without reading the file; exists_ keeps its old
  // value.
  worker_.withIndex([](FilmIndex& i) { i.clear(); });
  place_ = ShardPlace{static_cast<uint32_t>(number), static_cast<uint32_t>(firstFilm)};
  open_ = 0;
  clustersPending_ = false;
}

std::string CollectionSession::clearCollection(std::string* failedPath) {
  if (!writing()) return "the index is not locked for writing";
  worker_.withIndex([](FilmIndex& i) { i.clear(); });
  return replaceCollection(failedPath);
}

std::string CollectionSession::replaceCollection(std::string* failedPath) {
  if (!writing()) return "the index is not locked for writing";
  const std::vector<Shard> shards = collection_.shards();
  // Shards are deleted from the last down, skipping shard 1, which the save overwrites. A file
  // already gone (ENOENT) counts as deleted. Any other error stops the loop before anything is
  // saved.
  for (auto s = shards.rbegin(); s != shards.rend(); ++s) {
    if (s->number == 1 || ::unlink(s->path.c_str()) == 0) continue;
    const int error = errno;
    if (error == ENOENT) continue;
    if (failedPath) *failedPath = s->path;
    return std::strerror(error);
  }
  // The place is reset and shard 1 marked open, so the save below writes the index as the
  // collection's first shard.
  place_ = ShardPlace{};
  open_ = 1;
  clustersPending_ = false;
  const SaveResult saved = saveShard();
  // The collection is read again from disk, so it no longer lists the deleted shards.
  collection_ = Collection::Read(first_);
  return saved.written ? std::string() : saved.error;
}

// ------------------------------------------------------------- searching ---

bool CollectionSession::searchesShards() const {
  size_t sound = 0;
  for (const Shard& s : collection_.shards()) sound += s.ok() ? 1 : 0;
  // Damaged shards do not count: one sound shard among damaged ones is searched in the worker.
  return sound > 1;
}

bool CollectionSession::loadShards(const Collection& collection, std::string& error,
                                   const LentShard& lent) {
  // The ShardSearch is made on first use and reused by later loads until dropShards().
  if (!shards_) shards_ = std::make_unique<ShardSearch>();
  shardsLoaded_ = shards_->load(collection, error, lent);
  return shardsLoaded_;
}

void CollectionSession::dropShards() {
  shards_.reset();
  shardsLoaded_ = false;
}

CollectionSession::SearchResult CollectionSession::searchVideo(
    const std::string& path, const SearchOptions& options, const SearchProgress& progress,
    const std::function<bool()>& stopped) {
  SearchResult result;
  if (shardsLoaded_) {
    if (options.decoding) shards_->setDecodeOptions(*options.decoding);
    shards_->setMirrorSearch(options.mirror);
    ShardSearch::Result found;
    result.opened = shards_->search(path, found, progress, stopped);
    result.error = found.error;
    if (!result.opened) return result;
    result.completed = found.completed;
    result.lengthMs = found.lengthMs;
    result.frames = found.frames;
    result.reachedMs = found.reachedMs;
    result.matches = std::move(found.matches.frames);
    result.ranges = std::move(found.matches.ranges);
    // Where the shard search reports fewer similarities than matches, the rest get 0.0.
    if (options.records)
      for (size_t k = 0; k < result.matches.size(); ++k) {
        FrameRecord r;
        r.sourceMs = result.matches[k].sourceMs;
        r.similarity = k < found.similarities.size() ? found.similarities[k] : 0.0;
        r.flat = result.matches[k].flat;
        result.records.push_back(r);
      }
    return result;
  }
  std::future<RunResult> run;
  // If the video cannot be opened, the result goes back with opened false and the worker's error.
  if (!startWorkerSearch(path, options, run, result.error)) return result;
  const RunResult done = awaitRun(run, progress, stopped);
  return workerSearchResult(path, done, options);
}

RunResult CollectionSession::awaitRun(std::future<RunResult>& run, const SearchProgress& progress,
                                      const std::function<bool()>& stopped) {
  // Only a threaded worker is polled (every 200 ms); otherwise the run is awaited directly, and
  // neither `progress` nor `stopped` is called.
  if (worker_.threaded()) {
    const int32_t length = worker_.sourceLengthMs();
    bool stopping = false;
    while (run.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      // A stop is asked for once only; later polls just wait for the run to end.
      if (stopped && !stopping && stopped()) {
        worker_.stop();  // after the frame in progress
        stopping = true;
      }
      if (progress) progress(worker_.sourcePositionMs(), length);
    }
  }
  const RunResult done = worker_.await(run);
  // The end is acknowledged after every run, stopped or not.
  worker_.acknowledgeFinish();
  return done;
}

bool CollectionSession::startWorkerSearch(const std::string& path, const SearchOptions& options,
                                          std::future<RunResult>& run, std::string& error) {
  // Decode options are set before the source opens, so they apply to this video.
  if (options.decoding) worker_.setDecodeOptions(*options.decoding);
  if (!worker_.openSource(path)) {
    error = worker_.sourceError();
    return false;
  }
  worker_.withIndex([&](FilmIndex& i) {
    i.setMirrorSearch(options.mirror);
    i.beginSearch();
  });
  worker_.keepRecords(options.records);
  run = worker_.run(RunKind::Search);
  return true;
}

CollectionSession::SearchResult CollectionSession::workerSearchResult(
    const std::string& path, const RunResult& run, const SearchOptions& options) {
  SearchResult result;
  result.opened = true;
  result.completed = run.completed;
  result.lengthMs = worker_.sourceLengthMs();
  result.frames = run.frames;
  result.error = worker_.sourceError();
  result.reachedMs = worker_.sourcePositionMs();
  // Worker matches are numbered within the shard. Example: with firstFilm 10, shard film 2 becomes
  // collection film 12.
  const int offset = static_cast<int>(place_.firstFilm);
  worker_.withIndex([&](const FilmIndex& i) {
    result.matches = i.frameMatches();
    result.ranges = i.ranges();
    if (!options.shardRun) return;
    result.run.frames = i.runFrames();
    result.run.signatures = i.runSignatures();
    for (FrameMatch& m : result.run.frames) {
      // A negative film marks an unmatched frame, which is left as it is.
      if (m.film < 0) continue;
      // Each matched film's track is fetched once, by its shard-local number, before that number
      // is shifted.
      if (!result.tracks.count(offset + m.film)) result.tracks[offset + m.film] = i.track(m.film);
      m.film += offset;
    }
  });
  for (FrameMatch& m : result.matches)
    if (m.film >= 0) m.film += offset;
  for (MatchRange& m : result.ranges) m.film += offset;
  if (options.records) result.records = worker_.takeRecords();
  if (options.shardRun) {
    result.run.path = path;
    result.run.lengthMs = result.lengthMs;
    result.run.decodeError = result.error;
    result.run.reachedMs = result.reachedMs;
  }
  return result;
}

// --------------------------------------------------------------- content ---

CollectionSession::ContentCheck CollectionSession::CheckContent(const std::string& path,
                                                                const Collection& collection) {
  ContentCheck check;
  // storedAs is looked up only when the fingerprint could be computed; otherwise `error` says why
  // and storedAs stays 0.
  if (ComputeFingerprint(path, check.print, check.error))
    check.storedAs = collection.sameContent(check.print);
  return check;
}

FilmIdentity CollectionSession::identityFor(const std::string& path,
                                            const Fingerprint& print) const {
  FilmIdentity identity;
  identity.path = AbsolutePath(path);
  const PathCheck check = CheckDataPath(path);
  std::error_code ec;
  // The size is read from the resolved path when CheckDataPath accepts `path`; any error gives
  // size 0.
  identity.size = std::filesystem::file_size(check.ok ? check.resolved : path, ec);
  if (ec) identity.size = 0;
  std::string base = FileTitle(path);
  // A video with no title of its own is named by its file name.
  if (base.empty()) base = std::filesystem::path(path).filename().string();
  identity.title = collection_.uniqueTitle(base);
  identity.fingerprint = print;
  return identity;
}

bool CollectionSession::needsNewShard(int32_t lengthMs, uint64_t budget) const {
  const auto [count, storedMs, packed] = worker_.withIndex([](const FilmIndex& i) {
    int64_t ms = 0;
    // Negative lengths count as 0, so they never shorten the stored total.
    for (int f = 0; f < i.filmCount(); ++f) ms += std::max(i.table().length(f), 0);
    return std::make_tuple(i.filmCount(), ms, static_cast<uint64_t>(i.engineStats().packedSize));
  });
  return NeedsNewShard(count, storedMs, packed, lengthMs, budget);
}

AddOutcome CollectionSession::beginAdd(const FilmIdentity& identity, int32_t lengthMs) {
  // Pruning is turned off before every add, so it is off even after a reload has reset the index.
  keepLoadedFilms();
  return worker_.withIndex([&](FilmIndex& i) {
    // The title is cut to the slot as the table keeps it; uniqueTitle already made that cut
    // unique.
    return i.beginAdd(CutUtf8(identity.title, kTitleSlotSize - 1), lengthMs);
  });
}

std::string CollectionSession::addFault(const RunResult& run) const {
  const int32_t reachedMs = worker_.runReachedMs();
  const int32_t length = worker_.sourceLengthMs();
  const std::string decodeError = worker_.sourceError();
  const auto at = [](int32_t ms) { return FormatPlayTime(static_cast<uint32_t>(ms)); };
  // The checks go in order: stopped, no frames, decode error, then stopped short of the announced
  // length.
  if (!run.completed) return "it was stopped at " + at(reachedMs);
  if (run.frames == 0) return "no frame can be decoded from it";
  if (!decodeError.empty())
    return "decoding stopped at " + at(reachedMs) + " (" + std::to_string(run.frames) +
           " frames): " + decodeError;
  // This applies only to videos over 2 s; the allowed shortfall is the larger of 1 s and 10%. For
  // 60,000 ms, a run reaching 53,000 falls short of 54,000 and is refused.
  if (length > 2000 && reachedMs < length - std::max(1000, length / 10))
    return "decoding stopped at " + at(reachedMs) + " of " + at(length) + " (" +
           std::to_string(run.frames) + " frames)";
  return {};
}

int CollectionSession::keepAdd(const FilmIdentity& identity) {
  return worker_.withIndex([&](FilmIndex& i) {
    // The film being added is the last one the index counts, one below currentFilm().
    const int film = i.currentFilm() - 1;
    StoreIdentity(i, film, identity);
    return film;
  });
}

void CollectionSession::keepLoadedFilms() {
  // The interval is set to 1e300 so no run ever reaches it.
  worker_.withIndex(
      [](FilmIndex& i) { zebSetParam(i.handle(), ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e300); });
}

void CollectionSession::removeFilm(int film) {
  worker_.withIndex([&](FilmIndex& i) { i.removeFilm(film); });
}

std::string CollectionSession::PlaybackFile(const std::string& storedPath, const std::string& title,
                                            const std::string& sourceFolder, bool* allowed) {
  const bool stored = !storedPath.empty();
  // `allowed` is false only when there is no stored path and the title holds "/" or "\".
  if (allowed) *allowed = stored || title.find_first_of("/\\") == std::string::npos;
  // Example: title "Trip" in folder "/v" gives JoinPath("/v", "Trip.avi").
  return stored ? storedPath : JoinPath(sourceFolder, title + ".avi");
}

}  // namespace avi2zeb
