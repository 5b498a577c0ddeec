/*
 * Merges the result files of single-shard searches into one report. Each operand is read whole and
 * parsed by ReadShardResult, and every file that cannot be read or parsed is reported and counted.
 * If any failed, nothing is merged. Otherwise MergeShardResults joins the results, and each merged
 * video is turned into a SearchedVideo and sent through reportVideo and finishOutputs, the same
 * outputs a search uses.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Commands.h"
#include "Console.h"
#include "SearchOutputs.h"
#include "ShardResult.h"

namespace avi2zeb::cli {

int commandMerge(const Arguments& args) {
  std::vector<ShardResult> results;
  Precious precious;
  int failures = 0;
  for (const std::string& file : args.operands) {
    // The operand is marked precious before it is read, so no output can overwrite it even when it
    // turns out unreadable.
    precious.push_back({file, "a result to merge"});
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ShardResult r;
    std::string error;
    if (!in.good() && !in.eof()) error = std::strerror(errno);
    // This is checked second on purpose: a file that never opened gets this message in place of
    // the stream-state one.
    if (!in.is_open()) error = std::string("it cannot be read: ") + std::strerror(errno);
    if (error.empty() && !ReadShardResult(text, r, error)) error = "not a shard's result: " + error;
    if (!error.empty()) {
      console.error(shown(file) + ": " + error);
      ++failures;
      continue;
    }
    results.push_back(std::move(r));
  }
  // It is all or nothing: one bad shard result stops the whole merge, so no report is written from
  // a partial set of shards.
  if (failures) {
    console.error("nothing merged: a shard's result is missing");
    return kFailed;
  }
  MergedResults merged;
  std::string error;
  if (!MergeShardResults(std::move(results), merged, error)) {
    console.error("nothing merged: " + shown(error));
    return kFailed;
  }
  // Merged video paths are added only now because they are known only after the merge; outputs are
  // opened after this so none can replace a searched video.
  for (const MergedVideo& m : merged.videos) precious.push_back({m.path, "a searched video"});
  SearchOutputs out(args);
  if (!openOutputs(out, precious)) return kFailed;
  for (MergedVideo& m : merged.videos) {
    SearchedVideo v;
    v.path = m.path;
    v.lengthMs = m.lengthMs;
    v.frames = m.frames;
    v.decodeError = m.decodeError;
    v.reachedMs = m.reachedMs;
    v.matches = std::move(m.matches.frames);
    v.ranges = std::move(m.matches.ranges);
    for (size_t k = 0; k < v.matches.size(); ++k) {
      FrameRecord fr;
      fr.sourceMs = v.matches[k].sourceMs;
      // A match without a similarity gets 0.0. For example, with 3 matches and 2 similarities, the
      // third record's similarity is 0.0.
      fr.similarity = k < m.similarities.size() ? m.similarities[k] : 0.0;
      fr.flat = v.matches[k].flat;
      v.records.push_back(fr);
    }
    failures += reportVideo(args, out, v, merged.films);
  }
  failures += finishOutputs(args, out, merged.data);
  if (failures) return kFailed;
  // Failures win over matches. Otherwise the merged outputs decide between kOk and kNoMatch.
  return matchedAnyFilm(out) ? kOk : kNoMatch;
}

}  // namespace avi2zeb::cli
