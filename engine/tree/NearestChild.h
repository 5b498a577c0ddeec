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
StepResult<D> Memory<D>::nearestChild(BaseT* b, bool continuePastMiss, bool reorder,
                                      Distance&& distance, int* bestShift) {
  StepResult<D> res;
  auto nearestIn = [&](MemberList& list, bool swapByUse) {
    Node* best = nullptr;
    int32_t bestD = 0;
    int prev = -1;
    for (int i = 0; i < static_cast<int>(list.items.size()); ++i) {
      Node* m = list.items[i];
      if (!m) continue;
      int shift = 0;
      const int32_t d = distance(m, best ? bestD : INT32_MAX, &shift);
      if (!best || d < bestD) {
        best = m;
        bestD = d;
        *bestShift = shift;
      }
      if (swapByUse && prev >= 0 &&
          static_cast<uint64_t>(static_cast<BaseT*>(list.items[i])->statisticsUseTotal()) >
              static_cast<uint64_t>(static_cast<BaseT*>(list.items[prev])->statisticsUseTotal()))
        std::swap(list.items[i], list.items[prev]);
      prev = i;
    }
    res.best = best;
    res.distance = bestD;
  };
  if (!active().clustersEnabled) {
    nearestIn(b->children, false);
    res.bestIsBase = res.best != nullptr;
    return res;
  }
  for (ClusterT* q = b->rootCluster;;) {
    q->members.dropKnownHole();
    const bool deepest = q->level >= b->clusterLevels;
    nearestIn(q->members, deepest && reorder && b->level > 0);
    if (res.best && !deepest && (res.best->threshold >= res.distance || continuePastMiss)) {
      q = static_cast<ClusterT*>(res.best);
      continue;
    }
    res.bestIsBase = res.best && deepest;
    return res;
  }
}

}  // namespace zeb
