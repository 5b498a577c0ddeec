// Saving and loading a memory file (zebSave, zebLoad) of the index of a
// minute and of ten minutes of the long video. The file lies beside the
// benchmarks' cache, on the disk the build is on, so that a save pays for
// syncing it as it would in use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

std::string scratchPath(int frames) {
  return std::string(ZEB_BENCH_CACHE) + "/persist-" + std::to_string(frames) + ".am";
}

void countBytes(benchmark::State& state, const std::string& path) {
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  state.counters["file_MiB"] = bytes / (1 << 20);
  state.counters["MiB/s"] = benchmark::Counter(
      bytes * static_cast<double>(state.iterations()) / (1 << 20), benchmark::Counter::kIsRate);
}

}  // namespace

static void BM_SaveMemoryFile(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const unsigned short h = zebbench::cachedIndex(frames);
  const std::string path = scratchPath(frames);
  for (auto _ : state)
    if (!zebSave(h, path.c_str(), true)) state.SkipWithError("zebSave failed");
  countBytes(state, path);
}
BENCHMARK(BM_SaveMemoryFile)
    ->Arg(zebbench::kOneMinute)
    ->Arg(zebbench::kTenMinutes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

static void BM_LoadMemoryFile(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const unsigned short source = zebbench::cachedIndex(frames);
  const std::string path = scratchPath(frames);
  if (!zebSave(source, path.c_str(), true)) state.SkipWithError("zebSave failed");
  const unsigned short h = zebbench::openIndexerMemory();
  for (auto _ : state)
    if (!zebLoad(h, path.c_str())) state.SkipWithError("zebLoad failed");
  state.counters["bases"] = zebGetTotalABases(h);
  countBytes(state, path);
  zebClose(h);
}
BENCHMARK(BM_LoadMemoryFile)
    ->Arg(zebbench::kOneMinute)
    ->Arg(zebbench::kTenMinutes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
