// Writes seeds for shard_result_read: results of one shard as a search
// writes them, with and without matches, a failed shard's result, and one
// of a decoding that stopped early. Usage: shard_result_seeds FOLDER
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "ShardResult.h"

using namespace avi2zeb;

namespace {

// Frame k sits at k * 40 ms; frames 0, 3, 6, ... are unmatched (film -1, similarity 0), the others
// match `film` 80 ms later with similarity 0.5 + k * 0.01, and only frame 1 is flat. Cells (c * 7
// + k) % 101 - 50 stay within -50..50.
ShardVideo video(const std::string& path, int frames, int film) {
  ShardVideo v;
  v.path = path;
  v.lengthMs = frames * 40;
  for (int k = 0; k < frames; ++k) {
    FrameMatch m;
    m.sourceMs = k * 40;
    m.film = k % 3 == 0 ? -1 : film;
    m.filmMs = k * 40 + 80;
    m.similarity = m.film < 0 ? 0.0 : 0.5 + k * 0.01;
    m.flat = k == 1;
    v.frames.push_back(m);
    FrameSignature s;
    for (int c = 0; c < kSignatureCells; ++c)
      s.cells[c] = static_cast<int8_t>((c * 7 + k) % 101 - 50);
    v.signatures.push_back(s);
  }
  // The last frame's time: 440 ms for 12 frames.
  v.reachedMs = (frames - 1) * 40;
  return v;
}

// Writes the JSON in the shape shard_result_read rebuilds; dump(1) indents it by one space.
void write(const std::string& folder, const std::string& name, const ShardResult& r) {
  nlohmann::json whole = {{"data", r.data}, {"searches", nlohmann::json::array()}};
  for (const ShardVideo& v : r.videos)
    whole["searches"].push_back({{"source", {{"path", v.path}, {"length_ms", v.lengthMs}}},
                                 {"frames", v.frames.size()},
                                 {"shard_frames", ShardFramesJson(v)}});
  whole["shard"] = ShardJson(r);
  // A file that cannot be created is not reported.
  std::ofstream(folder + "/" + name) << whole.dump(1);
}

}  // namespace

// An exception thrown while building or writing the JSON reaches the handler below and gives exit
// status 1.
int main(int argc, char** argv) try {
  if (argc != 2) return 1;
  const std::string folder = argv[1];
  ShardResult r;
  r.data = "index/current.dat";
  r.shard = 2;
  r.firstFilm = 1000;
  r.shardPath = "index/current.2.dat";
  r.known = {1, 2, 3};
  r.films = {{1001, "alpha.avi", "/films/alpha.avi", 12000, false},
             {1002, "beta.avi", "/films/beta.avi", 8000, true}};
  SignatureTrack track;
  // The film's track holds the six signatures of a six-frame video at 40 ms steps.
  for (int k = 0; k < 6; ++k) track.append(k * 40, video("x", 6, 0).signatures[k]);
  r.tracks[1000] = track;
  r.videos = {video("/q/query.avi", 12, 1000)};
  write(folder, "matched.json", r);
  r.videos.push_back(video("/q/second.avi", 4, 1000));
  r.videos.back().decodeError = "Invalid data found when processing input";
  write(folder, "two_videos.json", r);
  // Film -1 leaves no frame matched, and without tracks the result has no matched film's track.
  r.videos = {video("/q/none.avi", 5, -1)};
  r.tracks.clear();
  write(folder, "unmatched.json", r);
  // A failed shard carries only its place, the known shards and the error text, with no films or
  // videos.
  ShardResult failed;
  failed.data = r.data;
  failed.shard = 3;
  failed.shardPath = "index/current.3.dat";
  failed.known = {1, 2, 3};
  failed.error = "index/current.3.dat: the index cannot be loaded: its film table is damaged";
  write(folder, "failed.json", failed);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "shard_result_seeds: %s\n", e.what());
  return 1;
}
