// Packing the indexer's tree, reading it back (checked) and checking it alone,
// at two index sizes built from real video frames.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "AssociativeMemory.h"
#include "BenchSupport.h"

namespace {

unsigned short indexOf(int frames) {
  static std::map<int, unsigned short> cache;
  auto it = cache.find(frames);
  if (it != cache.end()) return it->second;
  unsigned short h = zebbench::openIndexerMemory();
  zebbench::indexFrames(h, zebbench::longVideo(frames), 0);
  cache[frames] = h;
  return h;
}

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
  unsigned short h = indexOf(static_cast<int>(state.range(0)));
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
  for (auto _ : state) {
    zebWritePackedData(h, image.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, h, image.size());
}
BENCHMARK(BM_WritePacked)->Arg(250)->Arg(1500)->Unit(benchmark::kMicrosecond);

static void BM_ReadPackedSized(benchmark::State& state) {
  unsigned short src = indexOf(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> image = imageOf(src);
  unsigned short h = zebOpen(ZEB_KEY_64S);
  for (auto _ : state)
    benchmark::DoNotOptimize(zebReadPackedDataSized(h, image.data(), image.size()));
  setCounters(state, h, image.size());
  zebClose(h);
}
BENCHMARK(BM_ReadPackedSized)->Arg(250)->Arg(1500)->Unit(benchmark::kMillisecond);

static void BM_CheckPacked(benchmark::State& state) {
  unsigned short src = indexOf(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> image = imageOf(src);
  for (auto _ : state)
    benchmark::DoNotOptimize(zebCheckPackedData(src, image.data(), image.size()));
  setCounters(state, src, image.size());
}
BENCHMARK(BM_CheckPacked)->Arg(250)->Arg(1500)->Unit(benchmark::kMicrosecond);
