// Removal by data value, enumeration of bases and clusters, and pruning of
// rarely used bases.
#include <cstring>

#include "tree/Tree.h"

namespace zeb {

template <size_t D>
void Memory<D>::removeChild(BaseT* parent, int entryIndex) {
  auto* b = parent->child(entryIndex);
  parent->children.makeHole(entryIndex);
  if (active().clustersEnabled && b->rootCluster && b->rootCluster->home) {
    ClusterT* z = b->rootCluster->home;
    int i = z->members.indexOf(b);
    if (i >= 0) z->members.makeHole(i);
    // Prune clusters that lost their last member, bottom up; a base's root
    // cluster stays.
    while (z && z->members.liveCount() == 0 && z->level > 1) {
      ClusterT* up = z->parent;
      if (up) {
        int j = up->members.indexOf(z);
        if (j >= 0) up->members.makeHole(j);
      }
      releaseCluster(z);
      delete z;
      z = up;
    }
  }
  releaseBase(b);
  delete b;
}

template <size_t D>
void Memory<D>::removeWithData(const uint8_t* data) {
  const int levels = geometry.levels;
  auto removeUnder = [&](auto& self, BaseT* p) -> void {
    p->children.liveCount();
    for (int i = 0; i < static_cast<int>(p->children.items.size()); ++i) {
      BaseT* b = p->child(i);
      if (!b) continue;
      if (std::memcmp(b->record.data, data, D) == 0) {
        removeChild(p, i);
      } else {
        self(self, b);
        if (b->children.liveCount() == 0 && b->level < levels) removeChild(p, i);
      }
    }
  };
  removeUnder(removeUnder, activeRoot());
}

template <size_t D>
bool Memory<D>::forEachBase(ZebBaseVisitor visitor, int userData) {
  auto visit = [&](auto& self, BaseT* b) -> bool {
    int32_t live = b->children.liveCount();
    if (b->level > 0) {
      const uint64_t id = static_cast<uint64_t>(b->record.id);
      const uint64_t use = static_cast<uint64_t>(static_cast<int64_t>(b->record.useCount));
      if (!visitor(b->kw, b->kh, b->key.get(), b->record.data, static_cast<int>(id & 0xFFFFFFFFu),
                   static_cast<int>(id >> 32), static_cast<int>(use & 0xFFFFFFFFu),
                   static_cast<int>(use >> 32), live, b->level, userData))
        return false;
    }
    for (size_t i = 0; i < b->children.items.size(); ++i) {
      BaseT* c = b->child(static_cast<int>(i));
      if (c && !self(self, c)) return false;
    }
    return true;
  };
  return visit(visit, activeRoot());
}

template <size_t D>
bool Memory<D>::forEachNode(ZebNodeVisitor visitor, int userData) {
  if (!active().clustersEnabled) return false;
  auto visit = [&](auto& self, ClusterT* c) -> bool {
    int32_t live = c->members.liveCount();
    const uint64_t id = static_cast<uint64_t>(c->id);
    const short nodeLevel = static_cast<short>(c->owner->levelIndex + c->level);
    if (!visitor(c->kw, c->kh, c->key.get(), static_cast<int>(id & 0xFFFFFFFFu),
                 static_cast<int>(id >> 32), &c->useTotal, live, nodeLevel, userData))
      return false;
    for (size_t i = 0; i < c->members.items.size(); ++i) {
      Node* m = c->members.items[i];
      if (!m) continue;
      ClusterT* next =
          c->hasSubClusters ? static_cast<ClusterT*>(m) : static_cast<BaseT*>(m)->rootCluster;
      if (next && !self(self, next)) return false;
    }
    return true;
  };
  return visit(visit, activeRoot()->rootCluster);
}

template <size_t D>
void Memory<D>::optimise(BaseT* b, bool spareFresh, int64_t& counter, int64_t total) {
  const TreeDesc& desc = active();
  const uint64_t limit = static_cast<uint64_t>(desc.optimizationCountLimit) >> 2;
  const int levels = geometry.levels;
  b->children.dropKnownHole();
  if (total > 0)
    progress.store(static_cast<int32_t>(counter * 101 / total), std::memory_order_relaxed);
  counter += 1;
  for (int i = 0; i < static_cast<int>(b->children.items.size()); ++i) {
    BaseT* k = b->child(i);
    if (!k) continue;
    const bool passes = static_cast<uint64_t>(static_cast<int64_t>(k->record.useCount)) >= limit;
    if (passes) {
      optimise(k, spareFresh, counter, total);
      if (!(k->children.liveCount() > 0 || k->level >= levels)) removeChild(b, i);
    } else if (spareFresh && k->fresh) {
      k->fresh = false;
    } else {
      removeChild(b, i);
    }
  }
}

template <size_t D>
void Memory<D>::optimizeTree() {
  const TreeDesc& desc = active();
  const uint64_t limit = static_cast<uint64_t>(desc.optimizationCountLimit) >> 2;
  const int levels = geometry.levels;
  BaseT* root = activeRoot();
  progress.store(0, std::memory_order_relaxed);
  int64_t counter = 1;
  const int64_t total = desc.basesTotal;
  for (int i = 0; i < static_cast<int>(root->children.items.size()); ++i) {
    BaseT* k = root->child(i);
    if (!k) continue;
    if (static_cast<uint64_t>(static_cast<int64_t>(k->record.useCount)) >= limit) {
      optimise(k, false, counter, total);
      if (!(k->children.liveCount() > 0 || k->level >= levels)) removeChild(root, i);
    } else {
      removeChild(root, i);
    }
  }
}

template <size_t D>
void Memory<D>::optimiseForWrite() {
  int64_t counter = 0;
  optimise(activeRoot(), true, counter, active().basesTotal);
}

ZEB_KEY_TYPES(ZEB_INSTANTIATE_MEMORY)

}  // namespace zeb
