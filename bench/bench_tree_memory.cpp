// Memory of the indexer's tree: bytes per associative base (clusters
// included) against the packed image, counted two ways:
//  - storage: the bytes the tree's pools hold (nodes, keys, list entries);
//  - heap: glibc's in-use bytes (small and mapped blocks) before and after
//    loading the index into a fresh memory, divided by the number of bases.
// The indexes are those of 10 and 60 minutes of the long video, or an
// avi2zeb data file named by ZEB_BENCH_DATA_FILE (its packed image follows
// the 68030-byte film table). The timed part is the load.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "BenchSupport.h"
#include "frame/Memory.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using MemoryT = zeb::Memory<8>;

size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::vector<uint8_t> fileBytes(const std::string& path, size_t skip) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < skip) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
}

std::vector<uint8_t> imageOf(unsigned short h) {
  std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, image.data());
  return image;
}

void measure(benchmark::State& state, const std::vector<uint8_t>& image) {
  size_t heap = 0;
  unsigned short h = ZEB_NO_HANDLE;
  for (auto _ : state) {
    state.PauseTiming();
    if (h != ZEB_NO_HANDLE) zebClose(h);
    const size_t before = heapInUse();
    h = zebOpen(ZEB_KEY_64S);
    state.ResumeTiming();
    zebReadPackedDataSized(h, image.data(), image.size());
    state.PauseTiming();
    heap = heapInUse() - before;
    state.ResumeTiming();
  }
  auto* m = dynamic_cast<MemoryT*>(zeb::resolve(h));
  if (!m || !m->created()) {
    state.SkipWithError("the image did not load");
    return;
  }
  const auto& tree = m->activeSlot();
  size_t keys = 0;
  for (const zeb::KeyPool& pool : tree.keys) keys += pool.capacityBytes();
  const double bases = zebGetTotalABases(h);
  const double packed = zebGetPackedDataSize(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
  state.counters["bases"] = bases;
  state.counters["clusters"] = zebGetClustersTotal(h);
  state.counters["packed_B/base"] = packed / bases;
  state.counters["heap_B/base"] = static_cast<double>(heap) / bases;
  state.counters["heap/packed"] = static_cast<double>(heap) / packed;
  state.counters["storage_B/base"] = static_cast<double>(tree.capacityBytes()) / bases;
  state.counters["nodes_B/base"] =
      static_cast<double>(tree.bases.capacityBytes() + tree.inners.capacityBytes()) / bases;
  state.counters["clusters_B/base"] = static_cast<double>(tree.clusters.capacityBytes()) / bases;
  state.counters["keys_B/base"] = static_cast<double>(keys) / bases;
  state.counters["lists_B/base"] = static_cast<double>(tree.lists.capacityBytes()) / bases;
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
  zebClose(h);
}

}  // namespace

static void BM_TreeBytes(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  measure(state, imageOf(zebbench::cachedIndex(frames)));
}
BENCHMARK(BM_TreeBytes)
    ->Arg(zebbench::kTenMinutes)
    ->Arg(zebbench::kSixtyMinutes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The index of an avi2zeb data file (ZEB_BENCH_DATA_FILE).
static void BM_DataFileTreeBytes(benchmark::State& state) {
  const char* path = std::getenv("ZEB_BENCH_DATA_FILE");
  if (!path) {
    state.SkipWithError("ZEB_BENCH_DATA_FILE not set");
    return;
  }
  constexpr size_t kFilmTable = 68030;
  measure(state, fileBytes(path, kFilmTable));
}
BENCHMARK(BM_DataFileTreeBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's node structures as compiled (64S: 8-byte data values).
static void BM_StructSizes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sizeof(zeb::BaseNode<8>));
  state.counters["sizeof_Base"] = sizeof(zeb::BaseNode<8>);
  state.counters["sizeof_Inner"] = sizeof(zeb::InnerNode);
  state.counters["sizeof_Cluster"] = sizeof(zeb::ClusterNode);
  state.counters["sizeof_BaseRecord"] = sizeof(zeb::BaseRecord<8>);
  state.counters["sizeof_ListHead"] = sizeof(zeb::ListHead);
}
BENCHMARK(BM_StructSizes);
