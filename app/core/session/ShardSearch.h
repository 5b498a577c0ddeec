// Searching a collection of several shards: every shard's engine is loaded
// into a film index of its own, each frame of the searched video is decoded
// once, and the shards scan it side by side, one thread each. The shards'
// frame-by-frame matches are merged as if the collection were one index
// (MergeRuns).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Collection.h"
#include "FilmIndex.h"
#include "VideoSource.h"

namespace avi2zeb {

// A shard that is loaded already, lent to a ShardSearch rather than read
// again: its number, and a call that runs its argument on the shard's index
// with the lender's lock held.
struct LentShard {
  int shard = 0;  // 0: none
  std::function<void(const std::function<void(FilmIndex&)>&)> use;
};

class ShardSearch {
 public:
  ShardSearch() = default;
  ~ShardSearch();
  ShardSearch(const ShardSearch&) = delete;
  ShardSearch& operator=(const ShardSearch&) = delete;

  // Loads the sound shards of `collection`, side by side, in place of any
  // loaded before; the `lent` one is used where it is. False, with `error`
  // naming the shard, when one cannot be loaded.
  bool load(const Collection& collection, std::string& error, const LentShard& lent = {});
  size_t shardCount() const { return shards_.size(); }
  void setDecodeOptions(const DecodeOptions& options) { source_.setDecodeOptions(options); }
  // Whether unmatched frames are also tried mirrored (FilmIndex); on unless
  // set, for the shards loaded now and later.
  void setMirrorSearch(bool on);

  struct Result {
    int32_t lengthMs = 0;
    int32_t frames = 0;
    // Why the video could not be opened or why its frames ended early.
    std::string error;
    int32_t reachedMs = 0;  // the last frame's position
    // Every frame, films numbered in the collection (0-based), resolved.
    ResolvedMatches matches;
    // Per frame: the best similarity of any shard (0 when none matched).
    std::vector<double> similarities;
    // False when `stopped` ended the search before the video's end.
    bool completed = true;
  };
  // Opens and searches the video at `path`; `progress` is called now and
  // then with the position reached. `stopped`, asked between batches of
  // frames, ends the search early (`result.completed` is then false). False
  // when it cannot be opened (`result.error` says why).
  bool search(const std::string& path, Result& result,
              const std::function<void(int32_t positionMs, int32_t lengthMs)>& progress = {},
              const std::function<bool()>& stopped = {});

 private:
  struct Part {
    FilmIndex* index = nullptr;  // owned, or lent
    std::unique_ptr<FilmIndex> owned;
    std::function<void(const std::function<void(FilmIndex&)>&)> lent;
    int firstFilm = 0;
    std::thread thread;
    // Runs `f` on the index: a lent one under its lender's lock.
    void with(const std::function<void(FilmIndex&)>& f) {
      if (lent)
        lent(f);
      else
        f(*index);
    }
  };
  // A part's thread: scans each batch after the generation `seen`.
  void partMain(Part& part, uint64_t seen);
  // Ends the shards' threads and lets their indexes go.
  void endParts();

  std::vector<Part> shards_;
  bool mirrorSearch_ = true;
  std::vector<SignatureTrack> tracks_;  // by collection number
  VideoSource source_;

  // The batch of frames the shards scan, then wait for the next.
  static constexpr int kBatch = 8;
  std::vector<cv::Mat> batch_ = std::vector<cv::Mat>(kBatch);
  std::vector<int32_t> batchMs_ = std::vector<int32_t>(kBatch);
  int batchSize_ = 0;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;
  size_t finished_ = 0;
  bool exit_ = false;
};

}  // namespace avi2zeb
