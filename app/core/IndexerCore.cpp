/*
 * Carries out the session's commands. Each command checks the session's own state, stops the
 * worker where needed, changes the film index inside worker_.withIndex, and then starts a run or
 * playback. selectedFilm_ is 1-based, with 0 meaning no selection. It and navigationEnabled_ are
 * reset whenever a run starts or the index is cleared, and finishRun and the navigation calls set
 * them again. Saves and loads come back from the worker as futures, and wait() awaits them,
 * polling progress when the worker has its own thread.
 */
#include "IndexerCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Collection.h"
#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"

namespace avi2zeb {

IndexerCore::IndexerCore(Options options)
    : dataFolder_(std::move(options.dataFolder)),
      log_(std::move(options.log)),
      worker_(Worker::Options{options.startWorker, std::move(options.frameObserver)}) {
  // Folder creation errors are ignored, so the constructor never fails because of the folder.
  std::error_code ignored;
  if (!dataFolder_.empty()) std::filesystem::create_directories(dataFolder_, ignored);
}

bool IndexerCore::engineReady() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.ready(); });
}

std::string IndexerCore::dataFilePath() const { return JoinPath(dataFolder_, kDataFileName); }
std::string IndexerCore::demoFilePath() const {
  // Once a demo writer has opened, its recorded path wins over the default name in the data
  // folder.
  return demoPath_.empty() ? JoinPath(dataFolder_, kDemoFileName) : demoPath_;
}

void IndexerCore::log(const char* fmt, ...) const {
  if (!log_) return;
  // Messages longer than 4096 characters are cut by vsnprintf, and the buffer is always
  // terminated.
  char buffer[4097];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  log_(buffer);
}

// ---------------------------------------------------------------- source ---

bool IndexerCore::chooseVideo(const std::string& chosen) {
  const std::string path = WithDefaultExtension(chosen);
  if (!worker_.openSource(path)) {
    // A failed open leaves no source at all, so hasSource() turns false and add and search are
    // refused.
    sourcePath_.clear();
    sourceTitle_.clear();
    sourceFolder_.clear();
    return false;
  }
  sourcePath_ = path;
  sourceTitle_ = FileTitle(path);
  sourceFolder_ = FolderOf(path);
  // Statistics gathered against an earlier source are reset for the new one.
  worker_.withIndex([](FilmIndex& i) { i.resetStats(); });
  return true;
}

int32_t IndexerCore::sourceLengthMs() const { return worker_.sourceLengthMs(); }
int32_t IndexerCore::sourcePositionMs() const { return worker_.sourcePositionMs(); }

// ------------------------------------------------------------------ runs ---

AddOutcome IndexerCore::addVideo() {
  if (!hasSource()) return AddOutcome::NoSource;
  // The first shard's table is closed once the collection goes on beside it.
  if (Collection::Read(dataFilePath()).shards().size() > 1) return AddOutcome::InShards;
  // A video already stored is refused before anything stops: a running add
  // or search goes on, and what the last search found stays navigable.
  if (worker_.withIndex([&](const FilmIndex& i) { return i.table().findTitle(sourceTitle_) >= 0; }))
    return AddOutcome::AlreadyAdded;
  // Only now is a run stopped. Selection and navigation are reset as for every new run, and
  // finishRun enables navigation again.
  worker_.stop();
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  const int32_t length = worker_.sourceLengthMs();
  // beginAdd can still refuse. The worker runs only on Started; otherwise its outcome is passed on
  // and no run starts.
  const AddOutcome outcome =
      worker_.withIndex([&](FilmIndex& i) { return i.beginAdd(sourceTitle_, length); });
  if (outcome == AddOutcome::Started) worker_.run(RunKind::Add);
  return outcome;
}

SearchOutcome IndexerCore::startSearching() {
  if (!hasSource()) return SearchOutcome::NoSource;
  worker_.stop();
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  // Once there is a source, a search always starts.
  worker_.withIndex([](FilmIndex& i) { i.beginSearch(); });
  worker_.run(RunKind::Search);
  return SearchOutcome::Started;
}

void IndexerCore::stop() { worker_.stop(); }

void IndexerCore::clear() {
  log("%s", text::kClearing);
  log("");
  // The worker is stopped first, so no run goes on against an emptied index.
  worker_.stop();
  worker_.withIndex([](FilmIndex& i) { i.clear(); });
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  log("%s", text::kCleared);
  log("");
}

bool IndexerCore::finishRun() {
  // With no finished run to acknowledge, nothing changes.
  if (!worker_.acknowledgeFinish()) return false;
  // Navigation stays off when no film matched. The selection restarts at 0, so next() searches
  // from the first film.
  if (worker_.withIndex([](const FilmIndex& i) { return i.anyIntersections(); })) {
    navigationEnabled_ = true;
    selectedFilm_ = 0;
  }
  return true;
}

// ------------------------------------------------------------- data file ---

template <class T>
T IndexerCore::wait(std::future<T>& result, const ProgressSink& progress) {
  // Without its own thread the worker is stepped while waiting, which await does. Without a
  // progress sink there is nothing to report, so await serves then too.
  if (!worker_.threaded() || !progress) return worker_.await(result);
  // Polls every 100 ms so the sink gets the transfer percent while the thread works.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    progress(worker_.transferProgress());
  return result.get();
}

bool IndexerCore::save(const std::string& path, const ProgressSink& progress) {
  log("%s", text::kSaving);
  log("");
  auto pending = worker_.save(path);
  // Blocks until the write is done; the log names the path either way.
  const bool written = wait(pending, progress).written;
  log(written ? text::kSaved : text::kNotSaved, path.c_str());
  log("");
  return written;
}

bool IndexerCore::load(const std::string& path, bool verbose, DataFileStatus* statusOut,
                       const ProgressSink& progress) {
  if (verbose) {
    log("%s", text::kLoading);
    log("");
  }
  auto pending = worker_.load(path);
  const LoadResult result = wait(pending, progress);
  // The status is filled even on failure, so the caller can tell why nothing loaded.
  if (statusOut) *statusOut = result.status;
  if (!result.loaded()) {
    if (verbose) {
      log(text::kNotLoaded, path.c_str());
      log("");
    }
    return false;
  }
  const int count = worker_.withIndex([](const FilmIndex& i) { return i.filmCount(); });
  // A selection past the loaded film count is dropped; e.g. film 7 selected and a file with 5
  // films resets it to 0. Film 5 would stay.
  if (selectedFilm_ > count) selectedFilm_ = 0;
  // Engine statistics are logged on every successful load, verbose or not, including the silent
  // first load.
  logEngineStats(path);
  return true;
}

void IndexerCore::logEngineStats(const std::string& path) {
  const EngineStats s = engineStats();
  log("Recognition data is loaded:");
  log("Load associative bases from file: %s", path.c_str());
  log("");
  // The casts match the printf conversions whatever the widths of the stats' fields.
  log("Base key size ............. %ux%u", static_cast<unsigned>(s.baseKeySize.width),
      static_cast<unsigned>(s.baseKeySize.height));
  log("Associative Levels ........ %-7u", static_cast<unsigned>(s.totalLevels));
  log("Associative bases ......... %-7lu", static_cast<unsigned long>(s.totalBases));
  log("Current base index ........ %-7llu", static_cast<unsigned long long>(s.curIndex));
  log("Wr/Rd counter ............. %-7llu", static_cast<unsigned long long>(s.wrRdCounter));
  log("");
}

bool IndexerCore::firstLoad(const ProgressSink& progress, DataFileStatus* status) {
  const bool loaded = load(dataFilePath(), false, status, progress);
  if (!loaded) worker_.showOpenVideoHint();
  return loaded;
}

// ------------------------------------------------- results and navigation ---

std::vector<GridRow> IndexerCore::gridRows() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.gridRows(); });
}

std::string IndexerCore::intersectionText() const {
  const int s = selectedFilm_;
  // Nothing selected gives no text.
  if (s == 0) return {};
  const int index = worker_.playbackIndex();
  std::string filmTitle;
  int32_t p = 0;
  const bool any = worker_.withIndex([&](const FilmIndex& i) {
    // s is 1-based: film s is stats()[s - 1] and table title s - 1.
    if (s < 1 || s > static_cast<int>(i.stats().size())) return false;
    const FilmStats& f = i.stats()[s - 1];
    if (f.filmPositions.empty()) return false;
    // When the playback index lies outside the film's positions, the text is still built, with an
    // empty title and time 0.
    if (index >= 0 && index < static_cast<int>(f.filmPositions.size())) {
      p = f.filmPositions[index];
      filmTitle = i.table().title(s - 1);
    }
    return true;
  });
  // A film without statistics or without positions gives no text.
  if (!any) return {};
  // Text longer than the 512-byte buffer is cut.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, text::kIntersectionText, sourceTitle_.c_str(),
                filmTitle.c_str(), FormatPlayTime(static_cast<uint32_t>(p)).c_str());
  return buffer;
}

ShowOutcome IndexerCore::showFilm(int r, std::string* triedPath) {
  PlaybackPlan plan;
  const bool known = worker_.withIndex([&](FilmIndex& i) {
    // r is 1-based; 0 or a number past the film count gives NotFound.
    if (r < 1 || r > i.filmCount()) return false;
    plan.film = r;
    plan.filmTitle = i.table().title(r - 1);
    // A film without statistics plays with empty position lists.
    if (r <= static_cast<int>(i.stats().size())) {
      plan.sourcePositions = i.stats()[r - 1].sourcePositions;
      plan.filmPositions = i.stats()[r - 1].filmPositions;
    }
    // The current film and the selection change even if the film file then cannot be opened.
    i.setCurrentFilm(r);
    return true;
  });
  if (!known) return ShowOutcome::NotFound;
  // Set before the open, so next() and previous() continue from this film even after CannotOpen.
  selectedFilm_ = r;
  plan.sourceTitle = sourceTitle_;
  const std::string path = JoinPath(sourceFolder_, plan.filmTitle + ".avi");
  if (triedPath) *triedPath = path;
  // Whatever plays or runs is stopped before the film is opened.
  worker_.stop();
  // The title comes from a data file: it names a file in the source folder
  // and nothing outside it.
  const bool plainName = plan.filmTitle.find_first_of("/\\") == std::string::npos;
  // Both failures give CannotOpen, with the worker already stopped.
  if (!plainName || !worker_.openFilm(path)) return ShowOutcome::CannotOpen;
  worker_.play(std::move(plan));
  return ShowOutcome::Playing;
}

ShowOutcome IndexerCore::selectFilm(int r, std::string* triedPath) {
  const int matched = worker_.withIndex([&](const FilmIndex& i) {
    // A film counts only with both statistics and a table entry. Its matched-frame count then
    // separates NoIntersections from playable.
    if (r < 1 || r > static_cast<int>(i.stats().size()) || r > i.filmCount()) return -1;
    return static_cast<int>(i.matchedFrames(r));
  });
  if (matched < 0) return ShowOutcome::NotFound;
  if (matched == 0) return ShowOutcome::NoIntersections;
  return showFilm(r, triedPath);
}

int IndexerCore::next(ShowOutcome* outcome, std::string* triedPath) {
  const int from = selectedFilm_;
  const int found =
      worker_.withIndex([&](const FilmIndex& i) { return i.nextWithIntersections(from); });
  // found is 0 when no later film has intersections; the selection and the outcome are then left
  // untouched.
  if (found) {
    const ShowOutcome o = showFilm(found, triedPath);
    if (outcome) *outcome = o;
  }
  return found;
}

int IndexerCore::previous(ShowOutcome* outcome, std::string* triedPath) {
  const int from = selectedFilm_;
  // From film 1, or with nothing selected, there is no earlier film.
  if (from < 2) return 0;
  const int found =
      worker_.withIndex([&](const FilmIndex& i) { return i.previousWithIntersections(from); });
  if (found) {
    const ShowOutcome o = showFilm(found, triedPath);
    if (outcome) *outcome = o;
  }
  return found;
}

void IndexerCore::playOrStop() {
  // While playing, this call only stops.
  if (worker_.activity() == Activity::Playing) {
    worker_.stop();
    return;
  }
  const int s = selectedFilm_;
  // With nothing selected it picks the first film with intersections, as next() from 0 does.
  if (s == 0) {
    next();
    return;
  }
  PlaybackPlan plan;
  worker_.withIndex([&](const FilmIndex& i) {
    // A selection past the film count leaves the plan without title and positions, and it is still
    // handed to play.
    if (s > i.filmCount()) return;
    plan.filmTitle = i.table().title(s - 1);
    if (s <= static_cast<int>(i.stats().size())) {
      plan.sourcePositions = i.stats()[s - 1].sourcePositions;
      plan.filmPositions = i.stats()[s - 1].filmPositions;
    }
  });
  plan.film = s;
  plan.sourceTitle = sourceTitle_;
  // Resumes from the worker's current playback index.
  plan.startIndex = worker_.playbackIndex();
  worker_.play(std::move(plan));
}

// ------------------------------------------------------------ demo video ---

bool IndexerCore::setDemoVideo(bool on) {
  // A file being written is finished first, and known by what it is then.
  struct stat st {};
  // An open writer is closed first. The finished file's device, inode and change time are recorded
  // so a later start can tell whether the file on disk is still that one.
  if (worker_.demoVideoOpen()) {
    worker_.setDemoVideo({});
    demoFile_ = {};
    if (::stat(demoPath_.c_str(), &st) == 0)
      demoFile_ = {static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino), st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
  }
  if (!on) return false;
  // Only a regular file, checked with lstat so a symbolic link does not count, whose identity is
  // still the recorded one is written over.
  const bool ours = !demoPath_.empty() && ::lstat(demoPath_.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) &&
                    demoFile_ == DemoFile{static_cast<unsigned long long>(st.st_dev),
                                          static_cast<unsigned long long>(st.st_ino),
                                          st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  std::string path = demoPath_, error;
  if (!ours) {
    const std::string name = kDemoFileName;
    const std::string stem = FileTitle(name);
    // CreateFreeFile claims an unused name from the stem and extension in the data folder, or in
    // the current folder when none is set.
    path = CreateFreeFile(dataFolder_.empty() ? "." : dataFolder_, stem, name.substr(stem.size()),
                          error);
    if (path.empty()) path = JoinPath(dataFolder_, kDemoFileName);  // named in the log, not written
  }
  // An error from CreateFreeFile means no writer is opened.
  const bool open = error.empty() && worker_.setDemoVideo(path);
  // On success the path is kept for the next toggle. A newly claimed file the writer could not
  // open is removed, but a file that was the session's own is left.
  if (open)
    demoPath_ = path;
  else if (!ours && error.empty())
    ::unlink(path.c_str());  // the empty file claimed for it
  // The log names the path whether or not the writer opened.
  log("%s", text::kDemoActive);
  log(text::kDemoFile, path.c_str());
  log("");
  return open;
}

// ----------------------------------------------------------------- state ---

int32_t IndexerCore::frameCounter() const {
  // Like the getters below, it returns a value deduced by the lambda, so the caller gets a copy
  // and no reference into the index.
  return worker_.withIndex([](const FilmIndex& i) { return i.frameCount(); });
}
int32_t IndexerCore::currentFilm() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.currentFilm(); });
}
std::vector<FilmStats> IndexerCore::filmStats() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.stats(); });
}
std::vector<MatchRange> IndexerCore::ranges() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.ranges(); });
}
std::vector<FrameMatch> IndexerCore::frameMatches() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.frameMatches(); });
}
DataHeader IndexerCore::filmTable() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.table(); });
}
EngineStats IndexerCore::engineStats() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.engineStats(); });
}

}  // namespace avi2zeb
