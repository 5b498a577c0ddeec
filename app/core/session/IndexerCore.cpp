/*
 * Runs the indexer's commands over a collection of shard data files: one Worker thread holds the
 * FilmIndex of a single shard, a CollectionSession reads, locks and writes the shard files, and
 * `collection_` is the last read of those files. Searches run in the worker over its shard or,
 * when the session searches shards, on a ShardRun thread; their results go to stats_, ranges_ and
 * frames_, and collectionStats_ chooses these over the worker's own numbers. Every write (add,
 * remove, clear, loading another file) takes the writer lock, reads the files again if their
 * stamps changed, saves the shard and refreshes `stamps_`. An add runs in the worker and is ended
 * by settleAdd or finishRun before most other commands; a batch feeds adds one after another
 * through finishRun. Film numbers count from 1 across the collection, and worker index numbers are
 * offset by firstShardFilm().
 */
#include "IndexerCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <tuple>

#include "Collection.h"
#include "DataTable.h"
#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"
#include "SafeFile.h"
#include "ShardSearch.h"

namespace avi2zeb {

namespace {

// Adds the frame positions of `frames` (films numbered from 0) to
// per-film statistics, leaving out those of ranges that are only possible
// matches.
void CountFrames(const std::vector<FrameMatch>& frames, const std::vector<MatchRange>& ranges,
                 std::vector<FilmStats>& stats) {
  // CountedFrames gives one flag per frame; a frame whose film has no slot in `stats` is skipped
  // rather than growing the vector.
  const std::vector<bool> counted = CountedFrames(frames, ranges);
  for (size_t k = 0; k < frames.size(); ++k) {
    const FrameMatch& f = frames[k];
    if (!counted[k] || f.film >= static_cast<int>(stats.size())) continue;
    FilmStats& s = stats[static_cast<size_t>(f.film)];
    ++s.matchedFrames;
    s.sourcePositions.push_back(f.sourceMs);
    s.filmPositions.push_back(f.filmMs);
  }
}

// Copies the file at `from` over `to` (resolved) whole or not at all.
bool CopyWhole(const std::string& from, const std::string& to, std::string& error) {
  // O_CLOEXEC keeps this descriptor out of any program started by exec while the copy runs.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = from + ": " + std::strerror(errno);
    return false;
  }
  PendingFile out;
  // When the target cannot be opened, `ok` is false, the loop never runs and nothing is committed.
  bool ok = out.open(to, PendingFile::Target::Any, error);
  std::vector<char> buffer(size_t{1} << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = from + ": " + std::strerror(errno);
      ok = false;
    }
    // Zero bytes means end of file; a failed read also leaves the loop, with `ok` already false.
    if (n <= 0) break;
    ok = out.write(buffer.data(), static_cast<size_t>(n), error);
  }
  ::close(fd);
  // The short circuit means commit runs only when every read and write succeeded; otherwise the
  // pending file is never committed.
  return ok && out.commit(error);
}

}  // namespace

// A search of the collection's shards side by side (ShardSearch) on a
// thread of its own. The loaded shards are kept for the next search while
// the collection's files stay as they were.
struct IndexerCore::ShardRun {
  // The file stamps the session's loaded shards were read at; searchShards drops those shards when
  // these, or the lent shard, no longer match.
  std::vector<Stamp> loadedFrom;
  int lentShard = 0;  // the worker's shard, searched where it is
  std::thread thread;
  // Polled by the search's cancel callback, so setting it makes searchVideo return early with what
  // it found so far.
  std::atomic<bool> stop{false};
  // True while no thread is running; the thread sets it last, after `result` and `error` are
  // written.
  std::atomic<bool> done{true};
  // While false, activity() and sourcePositionMs() report this run instead of the worker.
  bool acknowledged = true;
  // The source position the search last reported, in milliseconds.
  std::atomic<int32_t> position{0};
  CollectionSession::SearchResult result;
  std::string error;

  // Stop is raised only for the wait and cleared after it, so the next run does not start already
  // stopped; the result and error are kept.
  void join() {
    stop = true;
    if (thread.joinable()) thread.join();
    stop = false;
  }
  // The thread captures this object by reference, so it must end before the object goes.
  ~ShardRun() { join(); }
};

IndexerCore::IndexerCore(Options options)
    : dataFolder_(std::move(options.dataFolder)),
      log_(std::move(options.log)),
      waiting_(std::move(options.waiting)),
      worker_(Worker::Options{options.startWorker, std::move(options.frameObserver)}) {
  // A folder that cannot be made is not reported here; the data path check that follows decides
  // what path is used.
  std::error_code ignored;
  if (!dataFolder_.empty()) std::filesystem::create_directories(dataFolder_, ignored);
  const PathCheck check = CheckDataPath(dataFilePath());
  // When the check fails the unresolved path is still used, so later reads report the fault.
  dataPath_ = check.ok ? check.resolved : dataFilePath();
  session_.setFirst(dataPath_);
}

IndexerCore::~IndexerCore() {
  shardRun_.reset();  // its thread ends before the worker goes
  worker_.stop();
}

// A finished shard run keeps reporting Finished until finishRun or cancel acknowledges it.
Activity IndexerCore::activity() const {
  if (shardRun_ && !shardRun_->acknowledged)
    return shardRun_->done ? Activity::Finished : Activity::Searching;
  return worker_.activity();
}

bool IndexerCore::engineReady() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.ready(); });
}

std::string IndexerCore::dataFilePath() const { return JoinPath(dataFolder_, kDataFileName); }
std::string IndexerCore::demoFilePath() const {
  return demoPath_.empty() ? JoinPath(dataFolder_, kDemoFileName) : demoPath_;
}

void IndexerCore::log(const char* fmt, ...) const {
  if (!log_) return;
  // Messages longer than 4096 characters are cut off by vsnprintf, which always leaves the
  // terminating null.
  char buffer[4097];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  log_(buffer);
}

// ---------------------------------------------------------------- source ---

bool IndexerCore::chooseVideo(const std::string& chosen) {
  // With an add still running the batch is not ended here: finishRun counts that add, finds the
  // batch empty and ends it through startNextInBatch.
  batch_.clear();
  if (batchActive_ && !addPending_) endBatch();
  return openSource(chosen);
}

bool IndexerCore::openSource(const std::string& chosen) {
  // Any add and any shard search end before the worker changes its source.
  settleAdd();
  endShardRun();
  const std::string path = WithDefaultExtension(chosen);
  // Cleared first so that a failed open, or a failed probe, leaves no size behind.
  sourceSize_ = cv::Size();
  if (!worker_.openSource(path)) {
    sourcePath_.clear();
    sourceTitle_.clear();
    sourceFolder_.clear();
    return false;
  }
  VideoSource probe;
  // A second reader only for the frame size; if it fails the source stays open with an empty size.
  if (probe.open(path)) sourceSize_ = cv::Size(probe.width(), probe.height());
  sourcePath_ = path;
  sourceTitle_ = FileTitle(path);
  sourceFolder_ = FolderOf(path);
  worker_.withIndex([](FilmIndex& i) { i.resetStats(); });
  collectionStats_ = false;
  // A worker search started on the previous source is dropped, never taken.
  searchRun_ = {};
  return true;
}

void IndexerCore::endShardRun() {
  if (!shardRun_) return;
  // The run's result is left untaken; the next search overwrites it.
  shardRun_->join();
  shardRun_->acknowledged = true;
}

int32_t IndexerCore::sourceLengthMs() const { return worker_.sourceLengthMs(); }
int32_t IndexerCore::sourcePositionMs() const {
  if (shardRun_ && !shardRun_->acknowledged) return shardRun_->position;
  return worker_.sourcePositionMs();
}

// ------------------------------------------------------------------ runs ---

AddOutcome IndexerCore::addVideo() {
  refusal_.clear();
  return addToCollection();
}

SearchOutcome IndexerCore::startSearching() {
  refusal_.clear();
  // Nothing is stopped or reloaded when there is no source.
  if (!hasSource()) return SearchOutcome::NoSource;
  settleAdd();
  endShardRun();
  // The worker must be idle before reloadIfChanged, which reads nothing while the worker is busy;
  // the search then sees the files as they are now.
  worker_.stop();
  reloadIfChanged();
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  if (session_.searchesShards())
    return searchShards() ? SearchOutcome::Started : SearchOutcome::Refused;
  collectionStats_ = false;
  std::string error;
  // The search's future is kept in searchRun_ and taken by finishWorkerSearch when the worker
  // finishes.
  if (!session_.startWorkerSearch(sourcePath_, {}, searchRun_, error)) {
    refusal_ = error;
    return SearchOutcome::Refused;
  }
  return SearchOutcome::Started;
}

void IndexerCore::takeSearch(const CollectionSession::SearchResult& result) {
  collectionStats_ = true;
  frames_ = result.matches;
  ranges_ = result.ranges;
  statsFrames_ = result.frames;
  // Film slots are the larger of the collection's count and the worker's films past
  // firstShardFilm(); with nextNumber 11 (ten films), firstShardFilm 8 and three films in the
  // worker, max(10, 11) gives 11 slots.
  const size_t films =
      std::max<size_t>(static_cast<size_t>(collection_.nextNumber() - 1),
                       static_cast<size_t>(firstShardFilm()) +
                           worker_.withIndex([](const FilmIndex& i) { return i.stats().size(); }));
  stats_.assign(films, FilmStats{});
  CountFrames(frames_, ranges_, stats_);
}

void IndexerCore::finishWorkerSearch() {
  // Never waits: only a future already ready is taken, and get() leaves it invalid, so a second
  // call does nothing.
  const bool ready = searchRun_.valid() &&
                     searchRun_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!ready) return;
  const RunResult run = searchRun_.get();
  takeSearch(session_.workerSearchResult(sourcePath_, run, {}));
}

bool IndexerCore::searchShards() {
  if (!shardRun_) shardRun_ = std::make_unique<ShardRun>();
  ShardRun& run = *shardRun_;
  // The shard in the worker is searched where it is rather than read again.
  LentShard lent;
  // The worker's shard is lent only when it matches the last shard on disk film for film.
  if (holdsLastShard())
    lent = {static_cast<int>(session_.place().shard),
            [this](const std::function<void(FilmIndex&)>& use) {
              worker_.withIndex([&](FilmIndex& i) { use(i); });
            }};
  // Shards loaded for an earlier search are reused only when the files and the lent shard are
  // unchanged; otherwise loadShards reads them again.
  if (run.loadedFrom != stamps_ || run.lentShard != lent.shard) session_.dropShards();
  run.loadedFrom = stamps_;
  run.lentShard = lent.shard;
  run.acknowledged = false;
  run.done = false;
  run.position = 0;
  run.result = CollectionSession::SearchResult{};
  run.error.clear();
  collectionStats_ = true;
  // One empty slot per collection film, so the front end shows zero matches while the run goes on.
  stats_.assign(static_cast<size_t>(collection_.nextNumber() - 1), FilmStats{});
  ranges_.clear();
  frames_.clear();
  statsFrames_ = 0;
  // Only this thread uses the session's shard search while it runs.
  run.thread = std::thread([this, &run, collection = collection_, path = sourcePath_, lent] {
    std::string error;
    // Shards still loaded from an earlier run with the same stamps are searched without being read
    // again.
    if (!session_.shardsLoaded() && !session_.loadShards(collection, error, lent)) {
      run.error = error;
      run.done = true;
      return;
    }
    run.result = session_.searchVideo(
        path, {}, [&run](int32_t at, int32_t) { run.position = at; },
        [&run] { return run.stop.load(); });
    if (!run.result.opened) run.error = run.result.error;
    run.done = true;
  });
  return true;
}

void IndexerCore::finishShardSearch() {
  ShardRun& run = *shardRun_;
  // Called once `done` is set or after join, so this wait is short or empty.
  if (run.thread.joinable()) run.thread.join();
  run.acknowledged = true;
  // A failed load or open still falls through to takeSearch with whatever result there is.
  if (!run.error.empty()) refusal_ = run.error;
  // What was searched before a stop counts as it stands.
  takeSearch(run.result);
  // Navigation is turned on only when some film matched at least one counted frame.
  if (std::any_of(stats_.begin(), stats_.end(),
                  [](const FilmStats& f) { return f.matchedFrames > 0; })) {
    navigationEnabled_ = true;
    selectedFilm_ = 0;
  }
}

void IndexerCore::stop() {
  batch_.clear();
  // Only asks the shard search to stop; its thread is joined later by finishRun, cancel or another
  // command.
  if (shardRun_ && !shardRun_->acknowledged) shardRun_->stop = true;
  worker_.stop();
}

bool IndexerCore::cancel() {
  const Activity a = activity();
  // Only an add or a search can be cancelled; any other activity returns false untouched.
  if (a != Activity::Adding && a != Activity::Searching) return false;
  batch_.clear();
  if (shardRun_ && !shardRun_->acknowledged) {
    // Blocks until the search notices the stop flag, then takes its partial result like a normal
    // finish.
    shardRun_->join();
    finishShardSearch();
    return true;
  }
  if (a == Activity::Adding) {
    // A pending add is ended through settleAdd, which stops the worker and keeps the film only
    // when addFault finds nothing wrong.
    if (addPending_)
      settleAdd();
    else
      worker_.stop();
    addKept_ = true;
    if (batchActive_) endBatch();
    return true;
  }
  worker_.stop();
  // Whatever the worker search had reported by the stop is taken as its result.
  finishWorkerSearch();
  const std::vector<FilmStats> stats = filmStats();
  if (std::any_of(stats.begin(), stats.end(),
                  [](const FilmStats& f) { return f.matchedFrames > 0; })) {
    navigationEnabled_ = true;
    selectedFilm_ = 0;
  }
  return true;
}

bool IndexerCore::removeFilm(int number) {
  refusal_.clear();
  batch_.clear();
  settleAdd();
  endShardRun();
  worker_.stop();
  reloadIfChanged();
  // Checked after the reload, so a film another program removed is refused here.
  if (!filmOf(films(), number)) {
    refusal_ = "there is no film " + std::to_string(number);
    return false;
  }
  if (!lockForWriting()) return false;
  // What is written on is what is on disk now.
  if (stamps() != stamps_) readCollection();
  const CollectionFilm* film = collection_.film(number);
  if (!film || film->identity.removed || !collection_.damaged().empty()) {
    refusal_ = film ? damagedShards().front() : "there is no film " + std::to_string(number);
    session_.releaseLock();
    return false;
  }
  const Shard& shard = collection_.shards()[film->shard];
  const int local = film->film;
  // When the film lives in another shard than the worker holds, that shard is opened for the
  // removal and the last shard is read back afterwards.
  const bool other = shard.number != static_cast<int>(session_.place().shard);
  if (other && !session_.openShard(shard.number, shard.firstFilm)) {
    refusal_ = shard.path + ": the shard cannot be read";
    readCollection();
    session_.releaseLock();
    return false;
  }
  // The session removes by the film's number within its shard, not its collection number.
  session_.removeFilm(local);
  std::string error;
  const bool saved = saveShard(error);
  // The lock is released before any reread so that reading does not wait on this session's own
  // lock.
  session_.releaseLock();
  // The worker holds the shard an add goes to again.
  if (other || !saved) readCollection();
  if (!saved) {
    refusal_ = error;
    return false;
  }
  // stats_ counts films from 1 at index 0, so film number n clears slot n - 1.
  if (collectionStats_ && number <= static_cast<int>(stats_.size()))
    stats_[static_cast<size_t>(number - 1)] = FilmStats{};
  if (selectedFilm_ == number) selectedFilm_ = 0;
  return true;
}

bool IndexerCore::clear() {
  refusal_.clear();
  log("%s", text::kClearing);
  log("");
  settleAdd();
  endShardRun();
  worker_.stop();
  if (!lockForWriting()) return false;
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  collectionStats_ = false;
  stats_.clear();
  std::string failed;
  const std::string error = session_.clearCollection(&failed);
  // Stamps are taken while the lock is still held, so reloadIfChanged does not mistake this
  // session's own clearing for another program's write.
  stamps_ = stamps();
  session_.releaseLock();
  if (!error.empty()) {
    refusal_ = failed.empty() ? error : failed + ": " + error;
    // After a failed clear, the collection is read back as it now stands on disk.
    readCollection();
    return false;
  }
  log("%s", text::kCleared);
  log("");
  return true;
}

// Returns false while a run still goes on or when the next video of a batch has started; true when
// the front end may treat the run as over.
bool IndexerCore::finishRun() {
  addKept_ = true;
  if (shardRun_ && !shardRun_->acknowledged) {
    if (!shardRun_->done) return false;
    finishShardSearch();
    return true;
  }
  if (!worker_.acknowledgeFinish()) return false;
  finishWorkerSearch();
  // Read before finishAdd clears addPending_, so the batch below still knows an add just ended.
  const bool added = addPending_;
  if (addPending_) {
    const bool ready =
        addRun_.valid() && addRun_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // A future that is not ready yet is replaced by an unsuccessful Add result.
    finishAdd(ready ? addRun_.get() : RunResult{RunKind::Add, 0, false});
  }
  if (batchActive_ && added) {
    // addKept_ was set by finishAdd: true when the film was kept and saved.
    if (addKept_) {
      ++batchAdded_;
      // The new film's collection number is its shard's first number plus its number in the worker
      // index.
      log(text::kBatchAdded, std::filesystem::path(sourcePath_).filename().string().c_str(),
          firstShardFilm() + currentFilm());
    } else {
      ++batchRefused_;
      log(text::kBatchNotAdded, sourcePath_.c_str(), refusal_.c_str());
    }
    addKept_ = true;
    // Another add has started, so the run is reported as still going.
    if (startNextInBatch()) return false;
  }
  if (worker_.withIndex([](const FilmIndex& i) { return i.anyIntersections(); })) {
    navigationEnabled_ = true;
    selectedFilm_ = 0;
  }
  return true;
}

// --------------------------------------------------------------- batches ---

bool IndexerCore::addVideos(std::vector<std::string> paths) {
  // Counters and the summary are reset, so each batch reports only its own videos.
  batch_.assign(paths.begin(), paths.end());
  batchActive_ = true;
  batchAdded_ = batchStored_ = batchRefused_ = 0;
  batchSummary_.clear();
  return startNextInBatch();
}

bool IndexerCore::startNextInBatch() {
  while (!batch_.empty()) {
    const std::string path = batch_.front();
    batch_.pop_front();
    // A path that cannot be opened is counted as refused and the next one is tried.
    if (!openSource(path)) {
      ++batchRefused_;
      log(text::kBatchNotAdded, path.c_str(), "it cannot be opened as a video");
      continue;
    }
    const AddOutcome outcome = addVideo();
    // Stops at the first add that starts; finishRun calls this again when it finishes.
    if (outcome == AddOutcome::Started) return true;
    if (outcome == AddOutcome::AlreadyAdded) {
      ++batchStored_;
      log(text::kBatchStored, path.c_str());
      continue;
    }
    ++batchRefused_;
    const std::string why = outcome == AddOutcome::Busy        ? text::kIndexBusyLine
                            : outcome == AddOutcome::TableFull ? text::kTableFull
                                                               : refusal_;
    log(text::kBatchNotAdded, path.c_str(), why.c_str());
    // Nothing more can be added while another program writes or the index
    // is unusable or full.
    if (outcome != AddOutcome::Unusable || !collection_.damaged().empty()) batch_.clear();
  }
  endBatch();
  return false;
}

void IndexerCore::endBatch() {
  batchActive_ = false;
  // With 3 added, 1 stored and 1 refused the summary reads "Added 3 of 5 videos; not added: 1
  // already stored, 1 refused."
  const int videos = batchAdded_ + batchStored_ + batchRefused_;
  char line[256];
  std::snprintf(line, sizeof line, "Added %d of %d %s", batchAdded_, videos,
                videos == 1 ? "video" : "videos");
  batchSummary_ = line;
  if (batchStored_ || batchRefused_) {
    std::string why;
    if (batchStored_) why = std::to_string(batchStored_) + " already stored";
    if (batchRefused_)
      why += (why.empty() ? "" : ", ") + std::to_string(batchRefused_) + " refused";
    batchSummary_ += "; not added: " + why;
  }
  batchSummary_ += ".";
  log("%s", batchSummary_.c_str());
  log("");
}

// ---------------------------------------------------- shared collection ---

std::vector<IndexerCore::Stamp> IndexerCore::stamps() const {
  std::vector<Stamp> out;
  std::vector<int> numbers = ShardNumbers(dataPath_);
  // Shard 1 is always stamped, even before it exists, so its creation by another program changes
  // the stamps.
  if (numbers.empty() || numbers.front() != 1) numbers.insert(numbers.begin(), 1);
  for (const int n : numbers) {
    Stamp s;
    s.path = ShardPath(dataPath_, n);
    struct stat st {};
    // A file that cannot be stat'ed keeps the zero fields, which still compare unequal to the
    // stamps of an existing file.
    if (::stat(s.path.c_str(), &st) == 0) {
      s.device = st.st_dev;
      s.inode = st.st_ino;
      s.size = static_cast<unsigned long long>(st.st_size);
      s.modifiedSeconds = st.st_mtim.tv_sec;
      s.modifiedNanoseconds = st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool IndexerCore::readCollection(const ProgressSink& progress, LoadResult* result) {
  stamps_ = stamps();
  collection_ = Collection::Read(dataPath_);
  // The worker holds the shard an add goes to: the last.
  const std::vector<Shard>& shards = collection_.shards();
  // An empty collection opens shard 1 with no films before it.
  if (shards.empty()) return session_.openShard(1, 0, result, progress);
  const Shard& last = shards.back();
  // A damaged last shard is forgotten by the session and reported through `result`; nothing is
  // opened.
  if (!last.ok()) {
    session_.forgetShard(last.number, last.firstFilm);
    if (result) *result = LoadResult{last.table.status, describe(last.table), {}};
    return false;
  }
  return session_.openShard(last.number, last.firstFilm, result, progress);
}

std::vector<std::string> IndexerCore::damagedShards() const {
  std::vector<std::string> lines;
  for (const Shard* s : collection_.damaged()) lines.push_back(s->path + ": " + describe(s->table));
  return lines;
}

bool IndexerCore::reloadIfChanged() {
  // Before the first read there is nothing to read again.
  if (stamps_.empty() || addPending_ || session_.writing()) return false;
  if (shardRun_ && !shardRun_->acknowledged) return false;
  const Activity a = worker_.activity();
  if (a != Activity::Idle) return false;
  if (stamps() == stamps_) return false;
  readCollection();
  // A selection whose film is gone after the reread is dropped.
  if (selectedFilm_ > 0 && !filmOf(films(), selectedFilm_)) selectedFilm_ = 0;
  log(text::kReloaded, dataFilePath().c_str());
  log("");
  return true;
}

bool IndexerCore::lockForWriting() {
  if (session_.takeLock(dataPath_, DataLock::Role::Writer)) return true;
  // The failed lock is released so the next attempt starts without it.
  refusal_ = session_.lastLock()->error();
  session_.releaseLock();
  return false;
}

bool IndexerCore::holdsLastShard() const {
  const std::vector<Shard>& shards = collection_.shards();
  // During an add the worker's index holds an unsaved film, so it never matches the shard on disk.
  if (shards.empty() || addPending_) return false;
  const Shard& last = shards.back();
  return last.ok() && last.number == static_cast<int>(session_.place().shard) &&
         worker_.withIndex([&](const FilmIndex& i) { return i.filmCount() == last.count(); });
}

bool IndexerCore::saveCollection(const std::string& path, const ProgressSink& progress) {
  const PathCheck check = CheckDataPath(path);
  if (!check.ok) return false;
  const std::string first = check.resolved;
  // `own` is true when the target is the collection's own first file, which may already be locked
  // by this session.
  const bool own = SameFile(first, dataPath_);
  // The lock of the file written; over the collection's own file, the one
  // this session may hold already.
  std::unique_ptr<DataLock> lock;
  if (!own || !session_.writing()) {
    lock = std::make_unique<DataLock>(first, DataLock::Role::Writer);
    if (!lock->ok()) return false;
  }
  std::vector<const Shard*> shards;
  for (const Shard& s : collection_.shards()) shards.push_back(&s);
  const int held = static_cast<int>(session_.place().shard);
  // The worker's shard is written from memory when it belongs to the collection or, in an empty
  // collection, when it is shard 1.
  const bool heldStored =
      shards.empty() ? held == 1 : std::any_of(shards.begin(), shards.end(), [&](const Shard* s) {
        return s->number == held;
      });
  if (heldStored && !session_.writeShard(ShardPath(first, held), progress).written) return false;
  // Over the collection's own files, nothing else needs copying.
  if (own) return heldStored || !shards.empty();
  std::string error;
  // Every other shard is copied file to file, each whole or not at all.
  for (const Shard* s : shards)
    if (s->number != held && !CopyWhole(s->path, ShardPath(first, s->number), error)) return false;
  // Shards above 1 at the target that the collection does not have are deleted, so the target ends
  // with the same shard numbers.
  for (const int n : ShardNumbers(first))
    if (n > 1 &&
        std::none_of(shards.begin(), shards.end(), [&](const Shard* s) { return s->number == n; }))
      ::unlink(ShardPath(first, n).c_str());
  return true;
}

bool IndexerCore::saveShard(std::string& error) {
  const SaveResult saved = session_.saveShard();
  if (!saved.written) error = saved.error;
  // Stamps are refreshed after every save attempt, so this session's own write does not look like
  // another program's change.
  stamps_ = stamps();
  return saved.written;
}

AddOutcome IndexerCore::addToCollection() {
  if (!hasSource()) return AddOutcome::NoSource;
  // A video already stored is refused before anything stops: its content,
  // as avi2zeb judges it, is in the index (as its files are now) or is
  // being added. The video is read on a thread of its own while the front
  // end stays live.
  std::future<CollectionSession::ContentCheck> pending =
      std::async(std::launch::async, [path = sourcePath_, first = dataPath_] {
        return CollectionSession::CheckContent(path, Collection::Read(first));
      });
  // waiting_ is called at least once and then every 20 ms, so the front end stays live while the
  // video is read.
  do {
    if (waiting_) waiting_();
  } while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  const CollectionSession::ContentCheck content = pending.get();
  if (!content.ok()) {
    refusal_ = content.error;
    return AddOutcome::Unusable;
  }
  // A video with the same content as the add still running is refused as already added.
  if (addPending_ && SameContent(addIdentity_.fingerprint, content.print))
    return AddOutcome::AlreadyAdded;
  if (content.storedAs) return AddOutcome::AlreadyAdded;

  // Only a video that passed the content check stops running work.
  settleAdd();
  endShardRun();
  worker_.stop();
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  collectionStats_ = false;
  if (!lockForWriting()) return AddOutcome::Busy;
  auto refuse = [&](AddOutcome outcome, const std::string& why) {
    refusal_ = why;
    session_.releaseLock();
    return outcome;
  };
  // What is written on is what is on disk now.
  if (stamps() != stamps_ && !readCollection())
    return refuse(AddOutcome::Unusable, describe(collection_.shards().back().table));
  const std::vector<std::string> damaged = damagedShards();
  if (!damaged.empty()) return refuse(AddOutcome::Unusable, damaged.front());

  // A film that would take the shard past its budget, or past the films its
  // table holds, starts the next shard.
  const int32_t length = worker_.sourceLengthMs();
  // The next shard starts with the films counted so far, nextNumber - 1, as the films before it.
  if (session_.needsNewShard(length, DefaultShardBudget()) &&
      !session_.openShard(static_cast<int>(session_.place().shard) + 1,
                          collection_.nextNumber() - 1))
    return refuse(AddOutcome::Unusable, "the next shard cannot be read");
  const std::string target = session_.shardPath();
  // A target that cannot be written is refused before the worker starts reading the video.
  const std::string protection = WriteProtection(target);
  if (!protection.empty()) return refuse(AddOutcome::Unusable, target + ": " + protection);

  FilmIdentity identity = session_.identityFor(sourcePath_, content.print);
  const AddOutcome outcome = session_.beginAdd(identity, length);
  // A refusal from beginAdd leaves an empty reason and releases the lock.
  if (outcome != AddOutcome::Started) return refuse(outcome, "");
  addPending_ = true;
  addKept_ = true;
  addIdentity_ = std::move(identity);
  // Any worker search future is dropped, since the worker now runs the add.
  searchRun_ = {};
  addRun_ = worker_.run(RunKind::Add);
  return AddOutcome::Started;
}

void IndexerCore::settleAdd() {
  if (!addPending_) return;
  // A finished add is acknowledged; one still running is stopped part-way.
  if (worker_.activity() == Activity::Finished) {
    worker_.acknowledgeFinish();
  } else {
    worker_.stop();
  }
  const bool ready =
      addRun_.valid() && addRun_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  finishAdd(ready ? addRun_.get() : RunResult{RunKind::Add, 0, false});
}

void IndexerCore::finishAdd(const RunResult& run) {
  addPending_ = false;
  // A film that is not whole is not kept; neither is one stopped part-way.
  std::string damaged = session_.addFault(run);
  std::string error;
  if (damaged.empty()) {
    session_.keepAdd(addIdentity_);
    if (!saveShard(error)) damaged = "the index cannot be saved: " + error;
  }
  // addKept_ tells finishRun whether a batch counts this video as added or refused.
  addKept_ = damaged.empty();
  if (!addKept_) {
    refusal_ = damaged;
    // The index goes back to what was saved before the add.
    session_.reopenShard();
    // Stamps are refreshed after the reopen, so the files as saved before the add count as this
    // session's own state.
    stamps_ = stamps();
  }
  // Releases the writer lock taken in addToCollection, whether the film was kept or not.
  session_.releaseLock();
}

// ------------------------------------------------------------- data file ---

bool IndexerCore::save(const std::string& path, const ProgressSink& progress) {
  log("%s", text::kSaving);
  log("");
  const bool written = saveCollection(path, progress);
  log(written ? text::kSaved : text::kNotSaved, path.c_str());
  log("");
  return written;
}

bool IndexerCore::load(const std::string& path, bool verbose, DataFileStatus* statusOut,
                       const ProgressSink& progress) {
  refusal_.clear();
  if (verbose) {
    log("%s", text::kLoading);
    log("");
  }
  settleAdd();
  endShardRun();
  // Loading the collection's own file only reads it again, with no lock; any other file replaces
  // the collection and needs the writer lock.
  const bool replaces = !SameFile(path, dataPath_);
  if (replaces && !lockForWriting()) {
    if (statusOut) *statusOut = DataFileStatus::CannotOpen;
    return false;
  }
  LoadResult result;
  if (!replaces) {
    // readCollection's return is not used; `result` decides success below.
    readCollection(progress, &result);
  } else {
    result = session_.loadFile(path, progress);
  }
  if (statusOut) *statusOut = result.status;
  if (!result.loaded()) {
    session_.releaseLock();
    if (verbose) {
      log(text::kNotLoaded, path.c_str());
      log("");
    }
    return false;
  }
  if (replaces) {
    // The file loaded is the collection now: saved as its data file, alone.
    std::string failed;
    const std::string error = session_.replaceCollection(&failed);
    // Stamps are taken before the lock is released, so the replacement is not later taken for
    // another program's change.
    stamps_ = stamps();
    session_.releaseLock();
    if (!error.empty()) {
      refusal_ = failed.empty() ? error : failed + ": " + error;
      readCollection();
      if (statusOut) *statusOut = DataFileStatus::CannotOpen;
      return false;
    }
  }
  collectionStats_ = false;
  // A selected film missing from the new collection is dropped.
  if (selectedFilm_ > 0 && !filmOf(films(), selectedFilm_)) selectedFilm_ = 0;
  // Notes name the file loaded, or the shard the session now holds when the own file was read
  // again.
  logNotes(replaces ? path : session_.shardPath(), result);
  logEngineStats(path);
  return true;
}

void IndexerCore::logNotes(const std::string& path, const LoadResult& result) {
  for (const std::string& note : result.notes) log(text::kLoadNote, path.c_str(), note.c_str());
  if (!result.notes.empty()) log("");
}

void IndexerCore::logEngineStats(const std::string& path) {
  const EngineStats s = engineStats();
  log("Recognition data is loaded:");
  log("Load associative bases from file: %s", path.c_str());
  log("");
  // The engine's figures come from the worker's index, so they describe the shard it holds.
  log("Base key size ............. %ux%u", static_cast<unsigned>(s.baseKeySize.width),
      static_cast<unsigned>(s.baseKeySize.height));
  log("Associative Levels ........ %-7u", static_cast<unsigned>(s.totalLevels));
  log("Associative bases ......... %-7lu", static_cast<unsigned long>(s.totalBases));
  log("Current base index ........ %-7llu", static_cast<unsigned long long>(s.curIndex));
  log("Wr/Rd counter ............. %-7llu", static_cast<unsigned long long>(s.wrRdCounter));
  log("");
}

bool IndexerCore::firstLoad(const ProgressSink& progress, DataFileStatus* status) {
  LoadResult result;
  // An empty collection counts as not loaded, even when shard 1 opens.
  bool loaded = readCollection(progress, &result) && !collection_.shards().empty();
  const std::vector<const Shard*> damaged = collection_.damaged();
  // The status reported is that of the first damaged shard, when there is one.
  if (status) *status = damaged.empty() ? result.status : damaged.front()->table.status;
  if (loaded) {
    logNotes(session_.shardPath(), result);
    logEngineStats(dataFilePath());
  }
  // Notes and figures are logged even when a damaged shard makes the load fail here.
  loaded = loaded && damaged.empty();
  if (!loaded) worker_.showOpenVideoHint();
  return loaded;
}

// ------------------------------------------------- results and navigation ---

std::vector<IndexerCore::Film> IndexerCore::films() const {
  std::vector<Film> out;
  for (const CollectionFilm& f : collection_.films())
    if (!f.identity.removed && !f.tableTitle.empty())
      out.push_back({f.number, f.identity.title, f.lengthMs, f.identity.path});
  // A film being added is listed from the worker's index under the number it will get, and the
  // list is then sorted by number.
  if (addPending_) {
    worker_.withIndex([&](const FilmIndex& i) {
      const int f = i.currentFilm() - 1;
      if (f >= 0 && f < i.filmCount())
        out.push_back(
            {firstShardFilm() + f + 1, addIdentity_.title, i.table().length(f), addIdentity_.path});
    });
    std::sort(out.begin(), out.end(),
              [](const Film& a, const Film& b) { return a.number < b.number; });
  }
  return out;
}

// Returns a pointer into `films`, valid only while that vector lives; callers keep their own copy
// for that reason.
const IndexerCore::Film* IndexerCore::filmOf(const std::vector<Film>& films, int number) const {
  for (const Film& f : films)
    if (f.number == number) return &f;
  return nullptr;
}

std::string IndexerCore::filmTitle(int number) const {
  const std::vector<Film> all = films();
  const Film* f = filmOf(all, number);
  return f ? f->title : std::string();
}

std::vector<GridRow> IndexerCore::gridRows() const {
  const std::vector<Film> all = films();
  const std::vector<FilmStats> stats = filmStats();
  // Collection results carry their own frame count; otherwise the worker's current count is used.
  const int32_t frames = collectionStats_ ? statsFrames_ : frameCounter();
  std::vector<GridRow> rows;
  rows.reserve(all.size());
  for (const Film& f : all) {
    const size_t k = static_cast<size_t>(f.number - 1);
    // A film past the end of the statistics shows zero matches.
    const uint32_t matched = k < stats.size() ? stats[k].matchedFrames : 0;
    rows.push_back(MakeGridRow(f.number, f.title, f.lengthMs, matched, frames));
  }
  return rows;
}

std::string IndexerCore::intersectionText() const {
  const int s = selectedFilm_;
  if (s == 0) return {};
  // playbackIndex() picks which of the film's matched positions is shown; an index out of range
  // leaves the title empty and the time at 0.
  const int index = worker_.playbackIndex();
  const std::vector<FilmStats> stats = filmStats();
  if (s < 1 || s > static_cast<int>(stats.size())) return {};
  const FilmStats& f = stats[static_cast<size_t>(s - 1)];
  if (f.filmPositions.empty()) return {};
  std::string title;
  int32_t p = 0;
  if (index >= 0 && index < static_cast<int>(f.filmPositions.size())) {
    p = f.filmPositions[static_cast<size_t>(index)];
    title = filmTitle(s);
  }
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, text::kIntersectionText, sourceTitle_.c_str(), title.c_str(),
                FormatPlayTime(static_cast<uint32_t>(p)).c_str());
  return buffer;
}

ShowOutcome IndexerCore::showFilm(int r, std::string* triedPath) {
  const std::vector<Film> all = films();
  const Film* film = filmOf(all, r);
  if (!film) return ShowOutcome::NotFound;
  PlaybackPlan plan;
  plan.film = r;
  plan.filmTitle = film->title;
  const std::vector<FilmStats> stats = filmStats();
  // A film with no statistics slot plays with empty position lists.
  if (r <= static_cast<int>(stats.size())) {
    plan.sourcePositions = stats[static_cast<size_t>(r - 1)].sourcePositions;
    plan.filmPositions = stats[static_cast<size_t>(r - 1)].filmPositions;
  }
  // A film outside the worker's shard gives a local number below 1, and the worker's current film
  // is set to 0.
  const int local = r - firstShardFilm();
  worker_.withIndex([&](FilmIndex& i) { i.setCurrentFilm(local >= 1 ? local : 0); });
  selectedFilm_ = r;
  plan.sourceTitle = sourceTitle_;
  // The film is opened where it was added from; a film stored without its
  // path is looked for in the source folder under its title, which names a
  // file there and nothing outside it.
  bool allowed = false;
  const std::string path =
      CollectionSession::PlaybackFile(film->path, plan.filmTitle, sourceFolder_, &allowed);
  if (triedPath) *triedPath = path;
  // The worker stops before it opens the film, even when the open then fails.
  worker_.stop();
  if (!allowed || !worker_.openFilm(path)) return ShowOutcome::CannotOpen;
  worker_.play(std::move(plan));
  return ShowOutcome::Playing;
}

ShowOutcome IndexerCore::selectFilm(int r, std::string* triedPath) {
  const std::vector<FilmStats> stats = filmStats();
  // Numbers past the statistics, or not in the film list, are NotFound before any intersection
  // check.
  if (r < 1 || r > static_cast<int>(stats.size()) || !filmOf(films(), r))
    return ShowOutcome::NotFound;
  if (stats[static_cast<size_t>(r - 1)].matchedFrames == 0) return ShowOutcome::NoIntersections;
  return showFilm(r, triedPath);
}

int IndexerCore::next(ShowOutcome* outcome, std::string* triedPath) {
  const std::vector<FilmStats> stats = filmStats();
  int found = 0;
  for (const Film& f : films()) {
    const size_t k = static_cast<size_t>(f.number - 1);
    // Takes the first film in list order whose number is above the selection and that has matches;
    // selection 0 means from the start.
    if (f.number > selectedFilm_ && k < stats.size() && stats[k].matchedFrames > 0) {
      found = f.number;
      break;
    }
  }
  if (found) {
    const ShowOutcome o = showFilm(found, triedPath);
    if (outcome) *outcome = o;
  }
  return found;
}

int IndexerCore::previous(ShowOutcome* outcome, std::string* triedPath) {
  const int from = selectedFilm_;
  // With nothing selected, or film 1 selected, there is nothing before it.
  if (from < 2) return 0;
  const std::vector<FilmStats> stats = filmStats();
  int found = 0;
  for (const Film& f : films()) {
    const size_t k = static_cast<size_t>(f.number - 1);
    // The loop runs on through the list, so the last matched film below the selection in list
    // order is kept.
    if (f.number < from && k < stats.size() && stats[k].matchedFrames > 0) found = f.number;
  }
  if (found) {
    const ShowOutcome o = showFilm(found, triedPath);
    if (outcome) *outcome = o;
  }
  return found;
}

void IndexerCore::playOrStop() {
  if (worker_.activity() == Activity::Playing) {
    worker_.stop();
    return;
  }
  const int s = selectedFilm_;
  // With no selection, play starts the next film that has matches.
  if (s == 0) {
    next();
    return;
  }
  PlaybackPlan plan;
  plan.filmTitle = filmTitle(s);
  const std::vector<FilmStats> stats = filmStats();
  if (s <= static_cast<int>(stats.size())) {
    plan.sourcePositions = stats[static_cast<size_t>(s - 1)].sourcePositions;
    plan.filmPositions = stats[static_cast<size_t>(s - 1)].filmPositions;
  }
  plan.film = s;
  plan.sourceTitle = sourceTitle_;
  // Playback resumes from the matched position the worker last showed.
  plan.startIndex = worker_.playbackIndex();
  worker_.play(std::move(plan));
}

// ------------------------------------------------------------ demo video ---

bool IndexerCore::setDemoVideo(bool on) {
  // A file being written is finished first, and known by what it is then.
  struct stat st {};
  // Closing a demo file records its device, inode and change time, so a later call can tell it is
  // still the same file.
  if (worker_.demoVideoOpen()) {
    worker_.setDemoVideo({});
    demoFile_ = {};
    if (::stat(demoPath_.c_str(), &st) == 0)
      demoFile_ = {static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino), st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
  }
  if (!on) return false;
  // lstat makes a link at the path count as not ours; only the same regular file, unchanged since
  // it was closed, is written again.
  const bool ours = !demoPath_.empty() && ::lstat(demoPath_.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode) &&
                    demoFile_ == DemoFile{static_cast<unsigned long long>(st.st_dev),
                                          static_cast<unsigned long long>(st.st_ino),
                                          st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  std::string path = demoPath_, error;
  if (!ours) {
    const std::string name = kDemoFileName;
    const std::string stem = FileTitle(name);
    // A new file is claimed under a free name in the data folder, or the current folder when none
    // is set.
    path = CreateFreeFile(dataFolder_.empty() ? "." : dataFolder_, stem, name.substr(stem.size()),
                          error);
    if (path.empty()) path = JoinPath(dataFolder_, kDemoFileName);  // named in the log, not written
  }
  // A file that could not be created leaves `error` set, and the worker is never asked to open it.
  const bool open = error.empty() && worker_.setDemoVideo(path);
  if (open)
    demoPath_ = path;
  else if (!ours && error.empty())
    ::unlink(path.c_str());  // the empty file claimed for it
  // These lines are logged whether or not the demo file opened.
  log("%s", text::kDemoActive);
  log(text::kDemoFile, path.c_str());
  log("");
  return open;
}

// ----------------------------------------------------------------- state ---

int32_t IndexerCore::frameCounter() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.frameCount(); });
}
int32_t IndexerCore::currentFilm() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.currentFilm(); });
}
std::vector<FilmStats> IndexerCore::filmStats() const {
  if (collectionStats_) return stats_;
  // The first firstShardFilm() entries stay empty, so index n - 1 is film n; with firstShardFilm 8
  // and three worker films, film 9 sits at index 8 of 11.
  const auto first = static_cast<size_t>(firstShardFilm());
  std::vector<FilmStats> stats(first);
  worker_.withIndex(
      [&](const FilmIndex& i) { stats.insert(stats.end(), i.stats().begin(), i.stats().end()); });
  return stats;
}
std::vector<MatchRange> IndexerCore::ranges() const {
  if (collectionStats_) return ranges_;
  std::vector<MatchRange> out = worker_.withIndex([](const FilmIndex& i) { return i.ranges(); });
  // Worker film indices count within its shard; adding firstShardFilm() puts them on the
  // collection's numbering.
  for (MatchRange& r : out) r.film += firstShardFilm();
  return out;
}
std::vector<FrameMatch> IndexerCore::frameMatches() const {
  if (collectionStats_) return frames_;
  std::vector<FrameMatch> out =
      worker_.withIndex([](const FilmIndex& i) { return i.frameMatches(); });
  for (FrameMatch& f : out)
    if (f.film >= 0) f.film += firstShardFilm();
  return out;
}
DataHeader IndexerCore::filmTable() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.table(); });
}
EngineStats IndexerCore::engineStats() const {
  return worker_.withIndex([](const FilmIndex& i) { return i.engineStats(); });
}

}  // namespace avi2zeb
