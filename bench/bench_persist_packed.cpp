// Packing the indexer's tree, reading it back (checked) and checking it alone,
// at two index sizes built from real video frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

std::vector<uint8_t> imageOf(unsigned short h) {
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, image.data());
  return image;
}

void setCounters(benchmark::State& state, unsigned short h, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bases"] = zebGetTotalABases(h);
  state.counters["image_bytes"] = static_cast<double>(bytes);
}

}  // namespace

static void BM_WritePacked(benchmark::State& state) {
  unsigned short h = zebbench::cachedIndex(static_cast<int>(state.range(0)));
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
  for (auto _ : state) {
    zebWritePackedData(h, image.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, h, image.size());
}
BENCHMARK(BM_WritePacked)
    ->Arg(zebbench::kOneMinute)
    ->Arg(zebbench::kTenMinutes)
    ->Unit(benchmark::kMicrosecond);

static void BM_ReadPackedSized(benchmark::State& state) {
  unsigned short src = zebbench::cachedIndex(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> image = imageOf(src);
  unsigned short h = zebOpen(ZEB_KEY_64S);
  for (auto _ : state)
    benchmark::DoNotOptimize(zebReadPackedDataSized(h, image.data(), image.size()));
  setCounters(state, h, image.size());
  zebClose(h);
}
BENCHMARK(BM_ReadPackedSized)
    ->Arg(zebbench::kOneMinute)
    ->Arg(zebbench::kTenMinutes)
    ->Unit(benchmark::kMillisecond);

static void BM_CheckPacked(benchmark::State& state) {
  unsigned short src = zebbench::cachedIndex(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> image = imageOf(src);
  for (auto _ : state)
    benchmark::DoNotOptimize(zebCheckPackedData(src, image.data(), image.size()));
  setCounters(state, src, image.size());
}
BENCHMARK(BM_CheckPacked)
    ->Arg(zebbench::kOneMinute)
    ->Arg(zebbench::kTenMinutes)
    ->Unit(benchmark::kMicrosecond);
