// Throughput of the indexer's worker on the opencv-doc clips: adding a video
// to an empty tree, searching a video against two stored films, and the data
// file's save and load. The worker's iterations run on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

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
