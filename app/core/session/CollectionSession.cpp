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
  lockRole_ = role;
  return lock_->ok();
}

// ----------------------------------------------------- the shard in use ---

template <class T>
T CollectionSession::wait(std::future<T>& result, const ProgressSink& progress) {
  if (!worker_.threaded() || !progress) return worker_.await(result);
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    progress(worker_.transferProgress());
  return result.get();
}

bool CollectionSession::openShard(int number, int firstFilm, LoadResult* result,
                                  const ProgressSink& progress) {
  place_ = ShardPlace{static_cast<uint32_t>(number), static_cast<uint32_t>(firstFilm)};
  open_ = 0;
  clustersPending_ = false;
  const std::string path = shardPath();
  struct stat st {};
  exists_ = ::stat(path.c_str(), &st) == 0;
  worker_.withIndex([&](FilmIndex& i) {
    i.clear();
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
  if (!ok) worker_.withIndex([](FilmIndex& i) { i.clear(); });
  if (ok) open_ = number;
  if (result) *result = std::move(loaded);
  return ok;
}

SaveResult CollectionSession::writeShard(const std::string& path, const ProgressSink& progress) {
  auto pending = worker_.save(path, SaveKind::Whole);
  return wait(pending, progress);
}

SaveResult CollectionSession::saveShard(SaveKind kind, const ProgressSink& progress) {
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
    clustersPending_ = kind == SaveKind::Partial;
    collection_.update(static_cast<int>(place_.shard), path, saved.header, saved.sections);
  }
  return saved;
}

SaveResult CollectionSession::finishShard() {
  if (!clustersPending_) {
    SaveResult nothing;
    nothing.written = true;
    return nothing;
  }
  return saveShard(SaveKind::Last);
}

void CollectionSession::forgetShard(int number, int firstFilm) {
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
  for (auto s = shards.rbegin(); s != shards.rend(); ++s) {
    if (s->number == 1 || ::unlink(s->path.c_str()) == 0) continue;
    const int error = errno;
    if (error == ENOENT) continue;
    if (failedPath) *failedPath = s->path;
    return std::strerror(error);
  }
  place_ = ShardPlace{};
  open_ = 1;
  clustersPending_ = false;
  const SaveResult saved = saveShard();
  collection_ = Collection::Read(first_);
  return saved.written ? std::string() : saved.error;
}

// --------------------------------------------------------------- content ---

CollectionSession::ContentCheck CollectionSession::CheckContent(const std::string& path,
                                                                const Collection& collection) {
  ContentCheck check;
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
  identity.size = std::filesystem::file_size(check.ok ? check.resolved : path, ec);
  if (ec) identity.size = 0;
  std::string base = FileTitle(path);
  if (base.empty()) base = std::filesystem::path(path).filename().string();
  identity.title = collection_.uniqueTitle(base);
  identity.fingerprint = print;
  return identity;
}

bool CollectionSession::needsNewShard(int32_t lengthMs, uint64_t budget) const {
  const auto [count, storedMs, packed] = worker_.withIndex([](const FilmIndex& i) {
    int64_t ms = 0;
    for (int f = 0; f < i.filmCount(); ++f) ms += std::max(i.table().length(f), 0);
    return std::make_tuple(i.filmCount(), ms, static_cast<uint64_t>(i.engineStats().packedSize));
  });
  return NeedsNewShard(count, storedMs, packed, lengthMs, budget);
}

AddOutcome CollectionSession::beginAdd(const FilmIdentity& identity, int32_t lengthMs) {
  keepLoadedFilms();
  return worker_.withIndex([&](FilmIndex& i) {
    return i.beginAdd(CutUtf8(identity.title, kTitleSlotSize - 1), lengthMs);
  });
}

std::string CollectionSession::addFault(const RunResult& run, int32_t reachedMs) const {
  const int32_t length = worker_.sourceLengthMs();
  const std::string decodeError = worker_.sourceError();
  const auto at = [](int32_t ms) { return FormatPlayTime(static_cast<uint32_t>(ms)); };
  if (!run.completed) return "it was stopped at " + at(reachedMs);
  if (run.frames == 0) return "no frame can be decoded from it";
  if (!decodeError.empty())
    return "decoding stopped at " + at(reachedMs) + " (" + std::to_string(run.frames) +
           " frames): " + decodeError;
  if (length > 2000 && reachedMs < length - std::max(1000, length / 10))
    return "decoding stopped at " + at(reachedMs) + " of " + at(length) + " (" +
           std::to_string(run.frames) + " frames)";
  return {};
}

int CollectionSession::keepAdd(const FilmIdentity& identity) {
  return worker_.withIndex([&](FilmIndex& i) {
    const int film = i.currentFilm() - 1;
    StoreIdentity(i, film, identity);
    return film;
  });
}

void CollectionSession::keepLoadedFilms() {
  worker_.withIndex(
      [](FilmIndex& i) { zebSetParam(i.handle(), ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e300); });
}

void CollectionSession::removeFilm(int film) {
  worker_.withIndex([&](FilmIndex& i) { i.removeFilm(film); });
}

std::string CollectionSession::PlaybackFile(const std::string& storedPath, const std::string& title,
                                            const std::string& sourceFolder, bool* allowed) {
  const bool stored = !storedPath.empty();
  if (allowed) *allowed = stored || title.find_first_of("/\\") == std::string::npos;
  return stored ? storedPath : JoinPath(sourceFolder, title + ".avi");
}

}  // namespace avi2zeb
