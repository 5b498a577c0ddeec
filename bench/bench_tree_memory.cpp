// Memory of the indexer's tree: bytes per associative base and per cluster,
// counted two ways on indexes of 10 and 60 minutes of the long video:
//  - walk: every heap block of the tree (base, key, child list, id-map node,
//    cluster, cluster key, member list) by malloc_usable_size plus glibc's
//    8-byte chunk head;
//  - heap: glibc's in-use bytes before and after loading the index into a
//    fresh memory, divided by the number of bases (clusters included).
// The timed part is the walk itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "BenchSupport.h"
#include "frame/Memory.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using MemoryT = zeb::Memory<8>;
using BaseT = zeb::Base<8>;
using ClusterT = zeb::Cluster<8>;

constexpr size_t kChunkHead = 8;
// A std::map<uint64_t, Base*> node: colour, three links, then the pair.
constexpr size_t kMapNode = 32 + sizeof(std::pair<const uint64_t, BaseT*>);

size_t block(const void* p) {
  return p ? malloc_usable_size(const_cast<void*>(p)) + kChunkHead : 0;
}

struct Tally {
  int64_t bases = 0, clusters = 0;
  size_t baseBytes = 0, clusterBytes = 0, keyBytes = 0;
};

void walkCluster(const ClusterT* c, Tally& t) {
  t.clusters += 1;
  t.clusterBytes += block(c) + block(c->key.get()) + block(c->members.items.data());
  t.keyBytes += 2 * static_cast<size_t>(c->n);
  if (!c->hasSubClusters) return;
  for (const zeb::Node* m : c->members.items)
    if (m) walkCluster(static_cast<const ClusterT*>(m), t);
}

void walkBase(const BaseT* b, Tally& t) {
  t.bases += 1;
  t.baseBytes +=
      block(b) + block(b->key.get()) + block(b->children.items.data()) + kMapNode + kChunkHead;
  t.keyBytes += 2 * static_cast<size_t>(b->n);
  if (b->rootCluster) walkCluster(b->rootCluster, t);
  for (int i = 0; i < static_cast<int>(b->children.items.size()); ++i)
    if (b->children.items[i]) walkBase(b->child(i), t);
}

Tally walk(unsigned short h) {
  auto* m = dynamic_cast<MemoryT*>(zeb::resolve(h));
  Tally t;
  if (m && m->activeRoot()) walkBase(m->activeRoot(), t);
  return t;
}

}  // namespace

static void BM_TreeBytes(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  zebbench::cachedIndex(frames);  // makes sure the file exists

  const size_t before = mallinfo2().uordblks;
  unsigned short h = zebbench::openIndexerMemory();
  zebLoad(h, zebbench::cachedIndexPath(frames).c_str());
  const size_t heap = mallinfo2().uordblks - before;

  Tally t;
  for (auto _ : state) {
    t = walk(h);
    benchmark::DoNotOptimize(t);
  }
  state.counters["bases"] = static_cast<double>(zebGetTotalABases(h));
  state.counters["clusters"] = static_cast<double>(zebGetClustersTotal(h));
  state.counters["walk_bases"] = static_cast<double>(t.bases);
  state.counters["walk_clusters"] = static_cast<double>(t.clusters);
  state.counters["B/base"] = static_cast<double>(t.baseBytes) / static_cast<double>(t.bases);
  state.counters["B/cluster"] =
      static_cast<double>(t.clusterBytes) / static_cast<double>(t.clusters);
  state.counters["key_B/node"] =
      static_cast<double>(t.keyBytes) / static_cast<double>(t.bases + t.clusters);
  state.counters["heap_B/base"] = static_cast<double>(heap) / static_cast<double>(t.bases);
  state.counters["walk_MiB"] = static_cast<double>(t.baseBytes + t.clusterBytes) / (1 << 20);
  state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
  state.counters["packed_B/base"] =
      static_cast<double>(zebGetPackedDataSize(h)) / static_cast<double>(t.bases);
  zebClose(h);
}
BENCHMARK(BM_TreeBytes)
    ->Arg(zebbench::kTenMinutes)
    ->Arg(zebbench::kSixtyMinutes)
    ->Unit(benchmark::kMillisecond);

// The engine's node structures as compiled (64S: 8-byte data values).
static void BM_StructSizes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sizeof(BaseT));
  state.counters["sizeof_Base"] = sizeof(BaseT);
  state.counters["sizeof_Cluster"] = sizeof(ClusterT);
  state.counters["sizeof_BaseRecord"] = sizeof(zeb::BaseRecord<8>);
  state.counters["sizeof_Node"] = sizeof(zeb::Node);
  state.counters["sizeof_MemberList"] = sizeof(zeb::MemberList);
  state.counters["map_node"] = kMapNode;
}
BENCHMARK(BM_StructSizes);
