// The nearest-child walk shared by the shifted and the aligned search step.
#pragma once

#include <algorithm>
#include <climits>

#include "tree/Tree.h"

namespace zeb {

// The child of b nearest to the query by `distance` (first wins ties): over
// the plain child list, or down b's cluster hierarchy, entering a cluster
// while the query lies within its threshold (always with continuePastMiss).
// With `reorder`, members of b's deepest clusters that are used more than the
// member before them move one place forward (b not the root).
template <size_t D>
template <class Distance>
StepResult Memory<D>::nearestChild(NodeId bi, bool continuePastMiss, bool reorder,
                                   Distance&& distance, int* bestShift) {
  TreeSlot<D>& t = activeSlot();
  StepResult res;
  BaseT& b = t.bases[bi];
  // Keys of the members compared here: the children's level.
  const KeyPool& pool = t.keys[static_cast<size_t>(keyLevelOf(b.level + 1))];
  // Members are bases or clusters; `keySlot` and `threshold` read either.
  auto nearestIn = [&](ListHead& list, bool bases, bool swapByUse) {
    NodeId best = kNoNode;
    int32_t bestD = 0;
    int prev = -1;
    uint32_t* entries = t.lists.data(list);
    const int size = static_cast<int>(list.size);
    auto keySlot = [&](NodeId m) { return bases ? t.bases[m].key : t.clusters[m].key; };
    auto node = [&](NodeId m) -> const void* {
      return bases ? static_cast<const void*>(&t.bases[m])
                   : static_cast<const void*>(&t.clusters[m]);
    };
    for (int i = 0; i < size; ++i) {
      const NodeId m = entries[i];
      // The next member's key and the one after's node are on their way
      // while this key is compared.
      if (i + 1 < size && entries[i + 1] != kNoNode)
        __builtin_prefetch(pool.at(keySlot(entries[i + 1])));
      if (i + 2 < size && entries[i + 2] != kNoNode) __builtin_prefetch(node(entries[i + 2]));
      if (m == kNoNode) continue;
      int shift = 0;
      const int32_t d = distance(pool.at(keySlot(m)), best != kNoNode ? bestD : INT32_MAX, &shift);
      if (best == kNoNode || d < bestD) {
        best = m;
        bestD = d;
        *bestShift = shift;
      }
      if (swapByUse && prev >= 0 &&
          static_cast<uint64_t>(t.bases[entries[i]].statisticsUseTotal()) >
              static_cast<uint64_t>(t.bases[entries[prev]].statisticsUseTotal()))
        std::swap(entries[i], entries[prev]);
      prev = i;
    }
    res.best = best;
    res.distance = bestD;
  };
  if (!active().clustersEnabled) {
    nearestIn(innerOf(b).children, true, false);
    res.bestIsBase = res.best != kNoNode;
    return res;
  }
  const int clusterLevels = clusterLevelsOf(b.level);
  for (NodeId q = innerOf(b).rootCluster;;) {
    ClusterNode& c = t.clusters[q];
    t.lists.dropKnownHole(c.members);
    const bool deepest = c.level >= clusterLevels;
    nearestIn(c.members, deepest, deepest && reorder && b.level > 0);
    if (res.best != kNoNode && !deepest &&
        (t.clusters[res.best].threshold >= res.distance || continuePastMiss)) {
      q = res.best;
      continue;
    }
    res.bestIsBase = res.best != kNoNode && deepest;
    return res;
  }
}

}  // namespace zeb
