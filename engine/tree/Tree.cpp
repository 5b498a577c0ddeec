/*
 * Manages the lifetime of bases in the active tree: building and clearing trees, creating a child
 * base from the frame (training) or from a stored record (restoring), filing it into the parent's
 * child list and cluster hierarchy, and releasing a base with everything under it. Every method
 * works on the tree chosen by activeTree. The TreeDesc counters (basesTotal, baseKeyBytes,
 * clustersTotal, clusterKeyBytes) are raised and lowered in step with each add and release, at two
 * bytes per key element. Key pools are made on demand, one per key level.
 */
#include "tree/Tree.h"

#include <algorithm>

#include "frame/KeyDistance.h"
#include "frame/KeyImage.h"

namespace zeb {

// Falls from 1.2 + 1.4 at cluster level 0 to 1.2 at the last level; e.g. clusterLevels 3 gives
// 2.6, 1.9, 1.2 for levels 0, 1, 2.
double clusterFactor(int clusterLevels, int clusterLevel) {
  if (clusterLevels <= 1) return 1.2;
  return 1.2 + 1.4 * static_cast<double>(clusterLevels - 1 - clusterLevel) / (clusterLevels - 1);
}

// ------------------------------------------------------------- trees

template <size_t D>
KeyPool& Memory<D>::keyPool(int keyLevel) {
  std::vector<KeyPool>& pools = activeSlot().keys;
  // The pool list grows to cover keyLevel; a pool is sized once, from its key's element count and
  // padded length.
  if (static_cast<int>(pools.size()) <= keyLevel) pools.resize(static_cast<size_t>(keyLevel) + 1);
  KeyPool& pool = pools[static_cast<size_t>(keyLevel)];
  if (!pool.ready()) {
    const int n = keyW(keyLevel) * keyH(keyLevel);
    pool.init(n, paddedKeyLength(n));
  }
  return pool;
}

// Climbs parents until level 1, because a root cluster's parent is its owner base rather than a
// cluster.
template <size_t D>
NodeId Memory<D>::ownerOf(NodeId c) const {
  while (cluster(c).level > 1) c = cluster(c).parent;
  return cluster(c).parent;
}

template <size_t D>
void Memory<D>::buildTrees(int count, bool) {
  trees.clear();
  trees.resize(static_cast<size_t>(count));
  // makeRoot reaches its slot through activeSlot (via keyPool and makeInner), so activeTree is
  // switched to each tree in turn and then restored.
  const int active = activeTree;
  for (int i = 0; i < count; ++i) {
    activeTree = i;
    makeRoot(trees[static_cast<size_t>(i)], descs[static_cast<size_t>(i)]);
  }
  activeTree = active;
}

template <size_t D>
void Memory<D>::makeInner(NodeId b, int64_t firstSerial) {
  TreeSlot<D>& t = activeSlot();
  const NodeId in = t.inners.add();
  t.bases[b].inner = in;
  InnerNode& inner = t.inners[in];
  inner.firstSerial = firstSerial;
  if (!active().clustersEnabled) return;
  // The root cluster takes serial 1, so its id is firstSerial + 1, as rootClusterId expects.
  const NodeId rc = t.clusters.add();
  ClusterNode& c = t.clusters[rc];
  c.level = 1;
  c.parent = b;
  c.serial = ++inner.serials;
  inner.rootCluster = rc;
}

template <size_t D>
void Memory<D>::makeRoot(TreeSlot<D>& slot, TreeDesc& desc) {
  slot.root = slot.bases.add();
  BaseT& root = slot.bases[slot.root];
  root.level = 0;
  // The index restarts, so a root's id is always 1.
  desc.currentIndex = 0;
  root.record.id = ++desc.currentIndex;
  desc.basesTotal += 1;
  // Makes the key pools of levels 1 .. levelLimit ready up front.
  for (int g = 1; g <= geometry.levelLimit; ++g) keyPool(g);
  makeInner(slot.root, root.record.id);
  if (desc.clustersEnabled) desc.clustersTotal += 1;
}

template <size_t D>
void Memory<D>::releaseTrees() {
  // The pools go whole, as clearing a tree does: no walk over every node to
  // keep counters that go with the trees.
  for (TreeSlot<D>& slot : trees) slot.clear();
  trees.clear();
  activeTree = 0;
}

template <size_t D>
void Memory<D>::clearActiveTree() {
  TreeSlot<D>& slot = activeSlot();
  TreeDesc& desc = active();
  // The root's data value is kept across the clear and copied onto the new root, whose id is 1
  // again.
  const Record kept = base(slot.root).record;
  // Everything of the tree goes at once; the counters go with it.
  slot.clear();
  desc.basesTotal = 0;
  desc.baseKeyBytes = 0;
  desc.clustersTotal = 0;
  desc.clusterKeyBytes = 0;
  makeRoot(slot, desc);
  std::memcpy(base(slot.root).record.data, kept.data, D);
}

template <size_t D>
void Memory<D>::releaseCluster(NodeId ci, int clusterLevels) {
  TreeSlot<D>& t = activeSlot();
  TreeDesc& desc = active();
  ClusterNode& c = t.clusters[ci];
  desc.clustersTotal -= 1;
  if (c.key != kNoNode) {
    desc.clusterKeyBytes -= 2 * keyElements(c);
    t.keys[c.keyLevel].drop(c.key);
  }
  // Members of the deepest level are bases: their parent releases them.
  if (c.level < clusterLevels) {
    for (uint32_t i = 0; i < c.members.size; ++i) {
      const NodeId m = t.lists.at(c.members, static_cast<int>(i));
      if (m != kNoNode) releaseCluster(m, clusterLevels);
    }
  }
  t.lists.release(c.members);
  t.clusters.remove(ci);
}

template <size_t D>
void Memory<D>::releaseBase(NodeId bi) {
  TreeSlot<D>& t = activeSlot();
  TreeDesc& desc = active();
  BaseT& b = t.bases[bi];
  // Id 0 marks a released base, so a second release of the same node does nothing.
  if (b.record.id == 0) return;
  b.record.id = 0;
  desc.basesTotal -= 1;
  const int n = keyElements(b);
  desc.baseKeyBytes -= 2 * n;
  if (desc.clustersEnabled) {
    const NodeId rc = rootClusterOf(b);
    if (rc != kNoNode)
      releaseCluster(rc, clusterLevelsOf(b.level));
    else
      desc.clustersTotal -= 1;  // the root cluster of a last-level base holds nothing
  }
  // Children go recursively before the inner node and its list are removed.
  if (b.inner != kNoNode) {
    InnerNode& inner = t.inners[b.inner];
    for (uint32_t i = 0; i < inner.children.size; ++i) {
      const NodeId c = t.lists.at(inner.children, static_cast<int>(i));
      if (c != kNoNode) releaseBase(c);
    }
    t.lists.release(inner.children);
    t.inners.remove(b.inner);
  }
  if (b.key != kNoNode) t.keys[keyLevelOf(b.level)].drop(b.key);
  t.bases.remove(bi);
}

template <size_t D>
NodeId Memory<D>::createBase(NodeId parent, const Rect& rect, const int16_t* keyCopy,
                             const Record* rec) {
  TreeDesc& desc = active();
  const Geometry& g = geometry;
  TreeSlot<D>& t = activeSlot();
  const int L = base(parent).level + 1;
  // Restoring reuses the stored id; training uses the id the base will get, since currentIndex
  // only rises further down.
  const int64_t provisionalId = rec ? rec->id : desc.currentIndex + 1;
  const int gl = keyLevelOf(L);
  KeyPool& pool = keyPool(gl);
  const NodeId bi = t.bases.add();
  BaseT& b = t.bases[bi];
  b.level = static_cast<int16_t>(L);
  b.fresh = false;
  b.key = pool.add();
  // Only bases above the last level get children and clusters.
  if (L < g.levels) {
    makeInner(bi, provisionalId);
  }
  if (desc.clustersEnabled) desc.clustersTotal += 1;
  int16_t* key = pool.at(b.key);
  if (keyCopy) {
    std::memcpy(key, keyCopy, sizeof(int16_t) * static_cast<size_t>(pool.n()));
  } else {
    computeKey(integralView(), rect.x, rect.y, rect.width, rect.height, keyW(gl), keyH(gl), key);
    if (L > 1) {
      smoothKey(b);
      // For L = 2 of 4 levels the factor is (1 - 0.5) * 0.7 + 1 = 1.35 times matchThresholdBase;
      // it shrinks toward 1.0 as L nears the last level.
      double x0 = ((1.0 - static_cast<double>(L) / g.levels) * 0.7 + 1.0) * desc.matchThresholdBase;
      textureThreshold(b, x0);
    } else {
      // Level-1 bases take their threshold from how far shifted copies of the rectangle drift from
      // the key.
      shiftTolerance(b, rect);
    }
  }
  desc.basesTotal += 1;
  desc.baseKeyBytes += 2 * pool.n();
  if (rec) {
    b.record = *rec;
    // While the base is filed into clusters it carries its initial threshold (or the current one
    // when that is 0); the stored current threshold is set afterwards.
    b.setThreshold(rec->initialThreshold != 0 ? rec->initialThreshold : rec->currentThreshold);
    // Only last-level bases bring a use count into the clusters; -1 means none.
    attachChild(parent, bi, L >= g.levels ? static_cast<int64_t>(rec->useCount) : -1);
    b.setThreshold(rec->currentThreshold);
  } else {
    const int32_t threshold = b.threshold();
    b.record.id = ++desc.currentIndex;
    b.fresh = true;
    b.record.initialThreshold = threshold;
    b.record.currentThreshold = threshold;
    attachChild(parent, bi, -1);
  }
  desc.deepestLevel = static_cast<int16_t>(std::max<int>(desc.deepestLevel, L));
  return bi;
}

template <size_t D>
void Memory<D>::attachChild(NodeId parent, NodeId child, int64_t useCount) {
  TreeSlot<D>& t = activeSlot();
  t.lists.insert(innerOf(t.bases[parent]).children, child);
  if (!active().clustersEnabled) return;
  const NodeId k = innerOf(t.bases[parent]).rootCluster;
  clusterSplit(k, parent);
  // Once the root cluster is at the deepest cluster level, the child is filed straight into it.
  if (t.clusters[k].level >= clusterLevelsOf(t.bases[parent].level)) {
    fileInto(k, child, useCount);
    return;
  }
  const BaseT& b = t.bases[child];
  int32_t d = 0;
  NodeId q = nearestMember(k, keyOf(b), keyElements(b), &d);
  // With no member within its own threshold, the child starts a new cluster that shares its key.
  if (q == kNoNode || !(d < t.clusters[q].threshold))
    q = newCluster(k, parent, b.key, true, b.threshold());
  clusterDescend(q, parent, child, useCount);
}

// Yields null when the key type is not in the table.
CvAssociativeMemory* newMemory(int keyType) {
  return onKeyType(
      keyType, static_cast<CvAssociativeMemory*>(nullptr),
      [](auto width) -> CvAssociativeMemory* { return new Memory<decltype(width)::value>(); });
}

ZEB_KEY_TYPES(ZEB_INSTANTIATE_MEMORY)

}  // namespace zeb
