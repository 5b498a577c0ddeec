/*
 * Loads each sound shard of a collection into a film index of its own, reading owned shards on
 * parallel loader threads and borrowing a lent one, then starts one lasting thread per shard.
 * search() decodes the video once into a shared batch, bumps generation_ under lock_ and waits on
 * done_ until every part thread has counted itself in finished_. The part threads wait on wake_
 * for a new generation, scan the batch and report back. When frames run out, the shards' runs are
 * merged against tracks_, the track table indexed by collection film number. Threads hold
 * references into shards_, so endParts() must run before it changes.
 */
#include "ShardSearch.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>

namespace avi2zeb {

namespace {
// Frames decoded ahead of the shards, as the worker reads ahead.
constexpr int kReadAheadFrames = 4;
}  // namespace

ShardSearch::~ShardSearch() { endParts(); }

void ShardSearch::endParts() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under lock_ so that a thread between its predicate check and its wait cannot miss it.
    exit_ = true;
  }
  wake_.notify_all();
  for (Part& p : shards_)
    if (p.thread.joinable()) p.thread.join();
  shards_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  // Reset so that the threads of the next load do not return at once.
  exit_ = false;
}

void ShardSearch::setMirrorSearch(bool on) {
  mirrorSearch_ = on;
  for (Part& p : shards_) p.with([on](FilmIndex& i) { i.setMirrorSearch(on); });
}

bool ShardSearch::load(const Collection& collection, std::string& error, const LentShard& lent) {
  // The shards of an earlier load go first.
  endParts();
  const cv::Size size(kDisplayWidth, kDisplayHeight);
  source_.setReadAhead(kReadAheadFrames, size);
  source_.setDecodeOptions(SearchDecodeOptions());
  std::vector<const Shard*> sound;
  // Shards whose ok() is false get no part; the parts that remain still place their films by their
  // own firstFilm.
  for (const Shard& s : collection.shards())
    if (s.ok()) sound.push_back(&s);
  std::vector<Part> parts(sound.size());
  for (size_t i = 0; i < sound.size(); ++i) {
    parts[i].firstFilm = sound[i]->firstFilm;
    if (lent.use && sound[i]->number == lent.shard) {
      parts[i].lent = lent.use;
      parts[i].lent([&](FilmIndex& index) {
        parts[i].index = &index;
        index.setMirrorSearch(mirrorSearch_);
      });
      continue;
    }
    parts[i].owned = std::make_unique<FilmIndex>();
    parts[i].index = parts[i].owned.get();
    parts[i].index->setMirrorSearch(mirrorSearch_);
    // Returning here leaves shards_ empty, since endParts() already cleared it, so a failed load
    // also drops the earlier shards.
    if (!parts[i].index->ready()) {
      error = "the associative memory cannot be opened";
      return false;
    }
  }
  // Each shard is read and rebuilt on a thread of its own.
  std::vector<std::string> errors(sound.size());
  std::vector<std::thread> loaders;
  // Each loader writes only its own slot i of errors, and all are joined below, so the locals
  // captured by reference outlive them.
  for (size_t i = 0; i < sound.size(); ++i)
    if (!parts[i].lent)
      loaders.emplace_back([&, i] {
        const ParsedDataFile file = readDataFile(sound[i]->path);
        const DataFileStatus status = parts[i].index->restore(file);
        if (status != DataFileStatus::Ok)
          errors[i] =
              sound[i]->path + ": " + (status == file.status ? describe(file) : describe(status));
      });
  for (std::thread& t : loaders) t.join();
#ifdef __GLIBC__
  // The files' bytes and sections are freed now; glibc would keep what it
  // took for them from its heaps resident beside the trees.
  malloc_trim(0);
#endif
  // Only the first failing shard, in collection order, is reported.
  for (const std::string& e : errors)
    if (!e.empty()) {
      error = e;
      return false;
    }
  tracks_.clear();
  for (Part& p : parts)
    p.with([&](FilmIndex& index) {
      const std::vector<SignatureTrack>& t = index.tracks();
      // For example, firstFilm 3 with 2 tracks fills slots 3 and 4 and grows tracks_ to 5; slots
      // no shard fills stay default.
      const size_t end = static_cast<size_t>(p.firstFilm) + t.size();
      if (tracks_.size() < end) tracks_.resize(end);
      std::copy(t.begin(), t.end(), tracks_.begin() + p.firstFilm);
    });
  // Moved in before the threads start, because each thread keeps a reference to its element of
  // shards_.
  shards_ = std::move(parts);
  // The batches of an earlier load are not the new parts'.
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Starting from the current generation, a new thread waits for the next batch instead of
    // scanning a stale one.
    seen = generation_;
  }
  for (Part& p : shards_) p.thread = std::thread([this, &p, seen] { partMain(p, seen); });
  return true;
}

void ShardSearch::partMain(Part& part, uint64_t seen) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return exit_ || generation_ != seen; });
    if (exit_) return;
    seen = generation_;
    // batch_ itself is read without the lock; search() is blocked on done_ until every part has
    // finished, so it does not refill batch_ meanwhile.
    const int n = batchSize_;
    lock.unlock();
    part.with([&](FilmIndex& index) {
      for (int i = 0; i < n; ++i)
        index.processFrame(RunKind::Search, batch_[static_cast<size_t>(i)],
                           batchMs_[static_cast<size_t>(i)]);
    });
    lock.lock();
    // finished_ was reset to 0 when the batch was posted; the last part to finish wakes search().
    if (++finished_ == shards_.size()) done_.notify_all();
  }
}

bool ShardSearch::search(const std::string& path, Result& result,
                         const std::function<void(int32_t, int32_t)>& progress,
                         const std::function<bool()>& stopped) {
  result = Result{};
  if (!source_.open(path)) {
    result.error = source_.error();
    return false;
  }
  result.lengthMs = source_.lengthMs();
  for (Part& p : shards_)
    p.with([](FilmIndex& index) {
      index.beginSearch();
      index.restartCount(RunKind::Search);
    });
  const cv::Size size(kDisplayWidth, kDisplayHeight);
  for (;;) {
    if (stopped && stopped()) {
      result.completed = false;
      break;
    }
    int n = 0;
    // Fills up to kBatch frames: a 20-frame video gives batches of 8, 8 and 4, and the short one
    // ends the loop below without another grab.
    while (n < kBatch && source_.grab()) {
      source_.retrieveGray(batch_[static_cast<size_t>(n)], size);
      batchMs_[static_cast<size_t>(n)] = source_.frameMs();
      ++n;
    }
    if (n == 0) break;
    {
      std::unique_lock<std::mutex> lock(lock_);
      batchSize_ = n;
      finished_ = 0;
      ++generation_;
      wake_.notify_all();
      done_.wait(lock, [&] { return finished_ == shards_.size(); });
    }
    result.frames += n;
    result.reachedMs = batchMs_[static_cast<size_t>(n - 1)];
    if (progress) progress(result.reachedMs, result.lengthMs);
    if (n < kBatch) break;
  }
  result.error = source_.error();
  std::vector<PartRun> runs;
  for (const Part& p : shards_)
    runs.push_back({p.firstFilm, &p.index->runFrames(), &p.index->runSignatures()});
  result.matches = MergeRuns(runs, tracks_);
  result.similarities.assign(static_cast<size_t>(result.frames), 0.0);
  // Keeps the highest similarity of any shard per frame; for example, 0.4 in one shard and 0.7 in
  // another gives 0.7.
  for (const Part& p : shards_) {
    const std::vector<FrameMatch>& frames = p.index->runFrames();
    for (size_t k = 0; k < frames.size() && k < result.similarities.size(); ++k)
      result.similarities[k] = std::max(result.similarities[k], frames[k].similarity);
  }
  return true;
}

}  // namespace avi2zeb
