// Throughput of the indexer's worker on the opencv-doc clips: adding a video
// to an empty tree, searching a video against two stored films, and the data
// file's save and load. The worker's iterations run on the benchmark's thread.
// Also the end of a search run alone: the ranges of an hour's matches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <vector>

#include "FrameMatcher.h"
#include "IndexerCore.h"
#include "MatchRanges.h"

using namespace avi2zeb;

namespace {

const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

std::string scratch() {
  const auto dir = std::filesystem::temp_directory_path() / "avi2zeb-bench";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The scratch folder without the index an earlier core saved there.
std::string emptyScratch() {
  std::filesystem::remove(scratch() + "/current.dat");
  return scratch();
}

int drive(IndexerCore& core) {
  while (core.activity() != Activity::Finished) core.step();
  const int frames = core.frameCounter();
  core.finishRun();
  return frames;
}

bool add(IndexerCore& core, const std::string& name) {
  if (!core.chooseVideo(kSamples + name) || core.addVideo() != AddOutcome::Started) return false;
  drive(core);
  return true;
}

void BM_AddVideo(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto core = std::make_unique<IndexerCore>(IndexerCore::Options{emptyScratch(), {}, false});
    if (!core->chooseVideo(kSamples + "Megamind.avi")) {
      state.SkipWithError("Megamind.avi cannot be opened");
      return;
    }
    core->addVideo();
    state.ResumeTiming();
    frames += drive(*core);
    state.PauseTiming();
    core.reset();
    state.ResumeTiming();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the stepping thread does with every frame while adding, besides the
// engine: the flat test, both border searches, the signature and its
// placement on the growing track. Frames are decoded before the timing.
void BM_MatcherAddFrames(benchmark::State& state) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(kSamples + "Megamind.avi");
  for (cv::Mat frame, small, grey; capture.read(frame);) {
    cv::resize(frame, small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    frames.push_back(grey.clone());
  }
  if (frames.empty()) {
    state.SkipWithError("Megamind.avi cannot be read");
    return;
  }
  const cv::Rect keyArea(16, 12, 288, 216);
  int64_t count = 0;
  for (auto _ : state) {
    FrameMatcher matcher(keyArea);
    FilmPlacer placer;
    SignatureTrack track;
    matcher.startRun();
    for (size_t i = 0; i < frames.size(); ++i) {
      const int32_t ms = static_cast<int32_t>(i * 40);
      const FrameMatcher::View& view = matcher.prepare(frames[i]);
      if (!view.flat)
        benchmark::DoNotOptimize(placer.place(0, track, matcher.placedSignature(), ms, ms, false));
      track.append(ms, matcher.signature());
    }
    count += static_cast<int64_t>(frames.size());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatcherAddFrames)->Unit(benchmark::kMillisecond);

void BM_SearchVideo(benchmark::State& state) {
  IndexerCore core({emptyScratch(), {}, false});
  if (!add(core, "Megamind.avi") || !add(core, "tree.avi")) {
    state.SkipWithError("the sample clips cannot be added");
    return;
  }
  int64_t frames = 0;
  double share = 0.0;
  for (auto _ : state) {
    core.chooseVideo(kSamples + "Megamind_bugy.avi");
    core.startSearching();
    frames += drive(core);
    share = core.gridRows()[0].sharePercent;
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bases"] = core.engineStats().totalBases;
  state.counters["share%"] = share;
}
BENCHMARK(BM_SearchVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAndLoadDataFile(benchmark::State& state) {
  IndexerCore core({emptyScratch(), {}, false});
  if (!add(core, "Megamind.avi") || !add(core, "tree.avi")) {
    state.SkipWithError("the sample clips cannot be added");
    return;
  }
  const std::string path = core.dataFilePath();
  for (auto _ : state) {
    if (!core.save(path) || !core.load(path, false)) {
      state.SkipWithError("save or load failed");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_SaveAndLoadDataFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// An hour of a copy (25 fps) of a film of distinct pictures: the engine
// matched every other frame, and placed 60 frames in every 1,000 three
// frames ahead, each such stretch a short line of its own.
void BM_ResolveMatches(benchmark::State& state) {
  const int count = 90000;
  std::mt19937 rng(1);
  std::normal_distribution<double> cell(0.0, 40.0);
  std::vector<SignatureTrack> tracks(1);
  for (int i = 0; i < count + 100; ++i) {
    FrameSignature s;
    for (int8_t& c : s.cells) c = static_cast<int8_t>(std::clamp(cell(rng), -127.0, 127.0));
    tracks[0].append(i * 40, s);
  }
  std::vector<FrameMatch> frames(count);
  std::vector<FrameSignature> signatures(count);
  for (int i = 0; i < count; ++i) {
    frames[i].sourceMs = i * 40;
    signatures[i] = tracks[0].at(static_cast<size_t>(i) + 50);
    for (int8_t& c : signatures[i].cells)
      c = static_cast<int8_t>(std::clamp<int>(c + static_cast<int>(rng() % 13) - 6, -127, 127));
    if (rng() % 2 == 0) continue;
    const size_t ahead = i % 1000 < 60 ? 3 : 0;
    frames[i] = {i * 40, 0, tracks[0].timeAt(static_cast<size_t>(i) + 50 + ahead), 0.6, false};
  }
  size_t ranges = 0;
  for (auto _ : state) {
    const ResolvedMatches r = ResolveMatches(frames, tracks, RangeRules{}, signatures);
    ranges = r.ranges.size();
  }
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_ResolveMatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
