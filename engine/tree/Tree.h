// The associative tree: bases (nodes of the search tree) with their keys and
// base records, child lists with holes, and the cluster hierarchy over the
// children of every base. One engine, templated on the width D of the data
// value (4, 8, 20 or 24 bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/KeyTypes.h"
#include "frame/Memory.h"
#include "tree/Storage.h"

namespace zeb {

// A node of the cluster hierarchy over the children of a base. A base's root
// cluster is level 1 and has no key; its statistics (use total, home
// cluster) are kept by the base itself.
struct ClusterNode {
  int64_t useTotal = 0;     // sum of use counts added below it
  uint32_t key = kNoNode;   // slot in the key pool of keyLevel; none at level 1
  int32_t threshold = 0;    // members within this distance belong here
  ListHead members;         // sub-clusters, or child bases at the deepest level
  NodeId parent = kNoNode;  // the cluster above; for a root cluster, its owner base
  uint32_t serial = 0;      // cluster id = the owner's first serial + this
  int16_t level = 1;
  uint8_t keyLevel = 0;
};

// The part of a base that packed data stores.
template <size_t D>
struct BaseRecord {
  int64_t id = 0;  // 0 marks a released base
  int32_t useCount = 0;
  int32_t initialThreshold = 0;
  int32_t currentThreshold = 0;  // the match threshold of the base
  int16_t correctionX = 0, correctionY = 0;
  uint8_t data[D] = {};
};

// A node of the search tree.
template <size_t D>
struct BaseNode {
  BaseRecord<D> record;
  int64_t useTotal = 0;    // statistics of its root cluster
  uint32_t key = kNoNode;  // slot in the key pool of its level; none for the root
  NodeId home = kNoNode;   // the deepest cluster of the parent that lists it
  NodeId inner = kNoNode;  // children and clusters; none for a base of the last level
  int16_t level = 0;
  bool fresh = false;

  int32_t threshold() const { return record.currentThreshold; }
  void setThreshold(int32_t t) { record.currentThreshold = t; }
  int64_t statisticsUseTotal() const { return useTotal; }
};

// What only bases above the last level have: children and their clusters.
struct InnerNode {
  int64_t firstSerial = 0;  // the base's id at creation: its clusters count on from it
  ListHead children;
  NodeId rootCluster = kNoNode;  // none when clusters are disabled
  uint32_t serials = 0;          // cluster ids given out
};

// One tree of a memory and all its storage. Parameters and counters are in
// the memory's TreeDesc of the same index.
template <size_t D>
struct TreeSlot {
  Pool<BaseNode<D>, 12> bases;
  Pool<ClusterNode, 12> clusters;
  Pool<InnerNode, 10> inners;
  std::vector<KeyPool> keys;  // by key level
  ListPool lists;
  NodeId root = kNoNode;

  void clear() {
    bases.clear();
    clusters.clear();
    inners.clear();
    for (KeyPool& k : keys) k.clear();
    lists.clear();
    root = kNoNode;
  }
  // Bytes held by the storage.
  size_t capacityBytes() const {
    size_t bytes = bases.capacityBytes() + clusters.capacityBytes() + inners.capacityBytes() +
                   lists.capacityBytes();
    for (const KeyPool& k : keys) bytes += k.capacityBytes();
    return bytes;
  }
};

// Cluster factors of a base with cl cluster levels.
double clusterFactor(int clusterLevels, int clusterLevel);

// Outcome of one search step.
struct StepResult {
  NodeId best = kNoNode;  // a base, or a cluster when the cluster descent stopped early
  bool bestIsBase = false;
  int32_t distance = 0;
  bool matched = false;
};

template <size_t D>
class Memory final : public CvAssociativeMemory {
 public:
  static constexpr int kKeyType = static_cast<int>(D);
  using BaseT = BaseNode<D>;
  using Record = BaseRecord<D>;

  Memory() : CvAssociativeMemory(kKeyType) {}
  ~Memory() override { destroy(); }

  std::vector<TreeSlot<D>> trees;
  TreeSlot<D>& activeSlot() { return trees[activeTree]; }
  const TreeSlot<D>& activeSlot() const { return trees[activeTree]; }
  BaseT* activeRoot() { return created() ? &base(activeSlot().root) : nullptr; }
  NodeId activeRootId() const { return activeSlot().root; }

  // ---- nodes of the active tree ----
  BaseT& base(NodeId i) { return activeSlot().bases[i]; }
  const BaseT& base(NodeId i) const { return activeSlot().bases[i]; }
  ClusterNode& cluster(NodeId i) { return activeSlot().clusters[i]; }
  const ClusterNode& cluster(NodeId i) const { return activeSlot().clusters[i]; }
  InnerNode& innerOf(const BaseT& b) { return activeSlot().inners[b.inner]; }
  const InnerNode& innerOf(const BaseT& b) const { return activeSlot().inners[b.inner]; }
  ListPool& lists() { return activeSlot().lists; }
  const ListPool& lists() const { return activeSlot().lists; }
  // The key level of a base level: deeper levels reuse the finest key size.
  int keyLevelOf(int level) const { return std::min(level, geometry.levelLimit); }
  KeyPool& keyPool(int keyLevel);
  const int16_t* keyOf(const BaseT& b) const {
    return b.key == kNoNode ? nullptr : activeSlot().keys[keyLevelOf(b.level)].at(b.key);
  }
  const int16_t* keyOf(const ClusterNode& c) const {
    return c.key == kNoNode ? nullptr : activeSlot().keys[c.keyLevel].at(c.key);
  }
  // Elements of the key of a base (0 for the root) and of a cluster.
  int keyElements(const BaseT& b) const {
    return b.level == 0 ? 0 : keyW(keyLevelOf(b.level)) * keyH(keyLevelOf(b.level));
  }
  int keyElements(const ClusterNode& c) const {
    return c.level == 1 ? 0 : keyW(c.keyLevel) * keyH(c.keyLevel);
  }
  static int clusterLevelsOf(int level) { return level + 3 == 0 ? 1 : level + 3; }
  static int levelIndexOf(int level) { return (level * (level + 5)) >> 1; }
  // The children of a base; a base of the last level has an empty list.
  ListHead* childrenOf(BaseT& b) { return b.inner == kNoNode ? nullptr : &innerOf(b).children; }
  NodeId rootClusterOf(const BaseT& b) const {
    return b.inner == kNoNode ? kNoNode : innerOf(b).rootCluster;
  }
  int32_t liveChildren(BaseT& b) {
    ListHead* c = childrenOf(b);
    return c ? lists().liveCount(*c) : 0;
  }
  // The base owning a cluster's hierarchy.
  NodeId ownerOf(NodeId c) const;
  int64_t clusterId(const BaseT& owner, const ClusterNode& c) const {
    return innerOf(owner).firstSerial + c.serial;
  }
  // Id of the root cluster of a base (one past its id at creation).
  int64_t rootClusterId(const BaseT& b) const {
    return b.inner == kNoNode ? b.record.id + 1 : innerOf(b).firstSerial + 1;
  }

  // ---- tree model (Tree.cpp) ----
  void clearActiveTree() override;
  // Creates a child of `parent`: training form (key computed from the frame
  // over `rect`) when keyCopy is null, restoring form (stored key and record)
  // otherwise. Returns kNoNode when it cannot be made.
  NodeId createBase(NodeId parent, const Rect& rect, const int16_t* keyCopy, const Record* rec);
  // Files `child` into the parent's child list and cluster hierarchy. useCount < 0: none.
  void attachChild(NodeId parent, NodeId child, int64_t useCount);
  // Releases a base and everything under it (counters, clusters, storage).
  void releaseBase(NodeId b);
  // Releases a cluster and its sub-clusters (not the bases of the deepest).
  void releaseCluster(NodeId c, int clusterLevels);
  int keyW(int level) const { return geometry.keyW(level); }
  int keyH(int level) const { return geometry.keyH(level); }

  // ---- cluster hierarchy (Clusters.cpp) ----
  // A cluster under q of `owner` whose key is `key` (a slot of the pool of
  // the owner's children: shared when `share`, else taken over).
  NodeId newCluster(NodeId q, NodeId owner, uint32_t key, bool share, int32_t memberThreshold);
  // Nearest live member of q to `key` (first wins ties), its distance in *d.
  // `key` has n elements padded with zeros as the pools keep them.
  NodeId nearestMember(NodeId q, const int16_t* key, int n, int32_t* d);
  void clusterSplit(NodeId q, NodeId owner);
  void clusterDescend(NodeId q, NodeId owner, NodeId b, int64_t useCount);
  void fileInto(NodeId z, NodeId b, int64_t useCount);
  // Adds to the use total of a cluster and of every cluster above it, through
  // the hierarchies of all ancestors.
  void addUseTotal(NodeId cluster, int64_t amount);
  void addBaseUseTotal(BaseT& b, int64_t amount) {
    b.useTotal += amount;
    addUseTotal(b.home, amount);
  }

  // ---- training (Train.cpp) ----
  void write(int x, int y, int w, int h, const uint8_t* data, bool scan);
  // The automatic pruning of training, when its interval has elapsed.
  void optimiseIfDue();
  void writeStep(NodeId b, const Rect& r, Rect& s, const uint8_t* data);
  void shiftTolerance(BaseT& b, const Rect& rc);
  void smoothKey(BaseT& b);
  void textureThreshold(BaseT& b, double x0);

  // ---- recognition search (Search.cpp) ----
  struct ReadOutput {
    BaseT* last = nullptr;   // deepest base reached
    int32_t similarity = 0;  // kept similarity, 0 when none computed
  };
  // Runs the search of a Read on the rectangle (geometry already set);
  // returns the found flag; rect is moved as the search goes.
  bool search(Rect& rect, ReadOutput& out, bool wantSimilarity, bool continuePastMiss);
  StepResult searchStep(NodeId b, Rect& r, ReadOutput* sim, bool continuePastMiss);
  template <class Distance>
  StepResult nearestChild(NodeId b, bool continuePastMiss, bool reorder, Distance&& distance,
                          int* bestShift);

  // ---- removal, enumeration, optimisation (Maintain.cpp) ----
  void removeChild(NodeId parent, int entryIndex);
  void removeWithData(const uint8_t* data);
  // Removes the key images whose data value equals `data` in the bits of
  // `mask` (both D bytes). A base of such a value under which a base of
  // another value hangs stays, with the value of its newest child, as if
  // that child's key image had been the last trained through it; inner
  // bases and clusters left without members go. Returns the bases removed.
  int32_t removeMatching(const uint8_t* data, const uint8_t* mask);
  void takeNewestChildData(NodeId b);
  bool forEachBase(ZebBaseVisitor visitor, int userData);
  bool forEachNode(ZebNodeVisitor visitor, int userData);
  void optimise(NodeId b, bool spareFresh, int64_t& counter, int64_t total);
  void optimizeTree();
  void optimiseForWrite();

 protected:
  void buildTrees(int count, bool clusters) override;
  void releaseTrees() override;

 public:
  // The inner part of a base above the last level, with its root cluster
  // when clusters are enabled.
  void makeInner(NodeId b, int64_t firstSerial);

  // The cluster image last made for a packed image (its hash and length),
  // kept from the size query to the write.
  std::vector<uint8_t> clusterImage;
  uint64_t clusterImageHash = 0;
  int64_t clusterImageLength = -1;

 private:
  void makeRoot(TreeSlot<D>& slot, TreeDesc& desc);
};

// Every file that defines members of Memory<D> instantiates them for the
// key types of the table: ZEB_KEY_TYPES(ZEB_INSTANTIATE_MEMORY).
#define ZEB_INSTANTIATE_MEMORY(D, S, T) template class Memory<D>;

// Runs body(Memory<D>&) on the engine of the memory's key type and returns
// its result; `otherwise` when the key type is not in the table.
template <class R, class F>
R withKeyType(CvAssociativeMemory& m, R otherwise, F&& body) {
  return onKeyType(m.keyType, otherwise, [&](auto width) -> R {
    return body(static_cast<Memory<decltype(width)::value>&>(m));
  });
}

}  // namespace zeb
