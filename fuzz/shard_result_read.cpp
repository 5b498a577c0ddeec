// Fuzz target of the reader of a shard's search result (the JSON that
// `avi2zeb search --json` of one shard writes and `avi2zeb merge` reads).
// Checked properties: a result that is read writes back to JSON that reads
// again to the same result; a refused one says why; merging a result that
// was read never fails but on what the merge refuses by name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ShardResult.h"

using namespace avi2zeb;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ShardResult r;
  std::string error;
  if (!ReadShardResult(text, r, error)) {
    require(!error.empty());
    return 0;
  }
  // Written again as search writes it, it reads back the same.
  nlohmann::json whole = {{"data", r.data}, {"searches", nlohmann::json::array()}};
  for (const ShardVideo& v : r.videos) {
    nlohmann::json s = {{"source", {{"path", v.path}, {"length_ms", v.lengthMs}}},
                        {"frames", v.frames.size()},
                        {"shard_frames", ShardFramesJson(v)}};
    whole["searches"].push_back(s);
  }
  whole["shard"] = ShardJson(r);
  ShardResult again;
  require(ReadShardResult(whole.dump(), again, error));
  require(again.shard == r.shard && again.firstFilm == r.firstFilm && again.films == r.films &&
          again.videos.size() == r.videos.size() && again.tracks.size() == r.tracks.size() &&
          again.error == r.error && again.known == r.known);
  for (size_t i = 0; i < r.videos.size(); ++i)
    require(again.videos[i].frames.size() == r.videos[i].frames.size());
  MergedResults merged;
  std::string why;
  if (!MergeShardResults({r}, merged, why)) require(!why.empty());
  return 0;
}
