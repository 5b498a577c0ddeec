// Throughput of the indexer's worker on the opencv-doc clips: adding a video
// to an empty tree, searching a video against two stored films, and the data
// file's save and load. The worker's iterations run on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

#include "FrameMatcher.h"
#include "IndexerCore.h"

using namespace avi2zeb;

namespace {

const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

std::string scratch() {
  const auto dir = std::filesystem::temp_directory_path() / "avi2zeb-bench";
  std::filesystem::create_directories(dir);
  return dir.string();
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
    auto core = std::make_unique<IndexerCore>(IndexerCore::Options{scratch(), {}, false});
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
  IndexerCore core({scratch(), {}, false});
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
  IndexerCore core({scratch(), {}, false});
  if (!add(core, "Megamind.avi") || !add(core, "tree.avi")) {
    state.SkipWithError("the sample clips cannot be added");
    return;
  }
  const std::string path = scratch() + "/bench.dat";
  for (auto _ : state) {
    if (!core.save(path) || !core.load(path, false)) {
      state.SkipWithError("save or load failed");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_SaveAndLoadDataFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
