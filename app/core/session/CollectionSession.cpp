#include "CollectionSession.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"
#include "VideoFiles.h"

namespace avi2zeb {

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
