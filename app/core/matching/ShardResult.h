// The result of a search of one shard, as a task of a batch engine writes it,
// and the merge of the results of every shard into what one search of the
// whole collection gives.
//
// `search --json` of a single shard adds to its usual output what a merge
// needs and the usual output lacks: per searched video the frames as the
// engine matched them before ranges were fitted ("shard_frames": positions,
// film numbers in the collection, film positions, similarities, flat
// frames, and the frames' signatures), and under "shard" the shard's number,
// its first film, its films, the signature tracks of the films its frames
// matched and the shards the collection had when it was searched. A task
// whose shard could not be searched writes the same object with "error".
// Readers of the earlier output find every key they knew where it was.
// The ranges of the usual output carry their confidence ("confidence",
// "possible", "evidence"); a merge does not read them but works them out
// again from the frames, signatures and tracks (MergeRuns), as one search of
// the whole collection does, so results written before confidences were
// merge to the same ranges and confidences.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FrameSignature.h"
#include "MatchRanges.h"

namespace avi2zeb {

// A stored film of a shard, as a result names it.
struct ShardFilm {
  int number = 0;  // 1-based, in the collection
  std::string title;
  std::string path;
  int32_t lengthMs = 0;
  bool removed = false;  // kept for the matches made before its removal
  bool operator==(const ShardFilm&) const = default;
};

// One video searched against one shard.
struct ShardVideo {
  std::string path;
  int32_t lengthMs = 0;
  std::string decodeError;  // why its frames ended early ("" when they did not)
  int32_t reachedMs = 0;    // the last frame's position
  // Every frame as the shard's engine matched it; films 0-based in the
  // collection, -1 for none.
  std::vector<FrameMatch> frames;
  std::vector<FrameSignature> signatures;  // one per frame
};

struct ShardResult {
  std::string data;        // the collection's data file as it was named
  int shard = 1;           // its number in the collection
  int firstFilm = 0;       // 0-based collection number of its first film
  std::string shardPath;   // its data file
  std::vector<int> known;  // the collection's shards when it was searched
  std::string error;       // why it could not be searched; "" when it was
  std::vector<ShardFilm> films;
  std::vector<ShardVideo> videos;
  std::map<int, SignatureTrack> tracks;  // by 0-based collection number
};

// The keys of a shard result that the usual output lacks: "shard" for the
// whole result, "shard_frames" for one video (added to the video's object).
nlohmann::json ShardJson(const ShardResult& result);
nlohmann::json ShardFramesJson(const ShardVideo& video);

// Reads a result written by `search --json` of one shard. False, with
// `error` saying what is wrong, for anything else (not JSON, a search over
// several shards, missing or inconsistent fields, too large numbers).
bool ReadShardResult(const std::string& text, ShardResult& out, std::string& error);

// One video of the merged search.
struct MergedVideo {
  std::string path;
  int32_t lengthMs = 0;
  int32_t frames = 0;
  std::string decodeError;
  int32_t reachedMs = 0;
  ResolvedMatches matches;           // films 0-based in the collection
  std::vector<double> similarities;  // per frame, the best of any shard
};

struct MergedResults {
  std::string data;
  std::vector<ShardFilm> films;  // of every shard, by number
  std::vector<MergedVideo> videos;
};

// Merges the results of the shards of one collection, given in any order,
// as one search of all of them would have found (MergeRuns). False, with
// `error` naming the shard, when a shard failed, when a shard the
// collection had is missing, when two results are of one shard, or when
// the results are not of the same videos and frames.
bool MergeShardResults(std::vector<ShardResult> results, MergedResults& out, std::string& error);

}  // namespace avi2zeb
