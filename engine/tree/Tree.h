// The associative tree: bases (nodes of the search tree) with their keys and
// base records, child lists with holes, and the cluster hierarchy over the
// children of every base. One engine, templated on the width D of the data
// value (4, 8, 20 or 24 bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "frame/KeyTypes.h"
#include "frame/Memory.h"

namespace zeb {

// Common head of bases and clusters: what a search compares with a query.
struct Node {
  std::unique_ptr<int16_t[]> key;  // kw * kh elements, row order; null for the root
  int32_t kw = 0, kh = 0, n = 0;
  int32_t threshold = 0;  // a key within this distance matches
  double thresholdFactor = 1.0;
};

// A list of members (children of a base, or members of a cluster) in list
// order. A removed member leaves a hole (nullptr) that the next insertion may
// reuse; holes are compacted lazily.
struct MemberList {
  std::vector<Node*> items;
  int32_t holeCount = 0;
  int32_t knownHole = -1;  // index of one hole, reused by the next insertion

  // Into the known hole if there is one, else appended. Returns the index.
  int insert(Node* member);
  // Unlinks and frees the known hole's entry.
  void dropKnownHole();
  // Counts live members: drops the known hole, remembers the last hole passed
  // as the new known hole, and sets the hole count.
  int32_t liveCount();
  int indexOf(const Node* member) const;
  void makeHole(int index) {
    items[index] = nullptr;
    ++holeCount;
  }
};

template <size_t D>
struct Base;

template <size_t D>
struct Cluster : Node {
  MemberList members;  // sub-clusters, or child bases at the deepest cluster level
  Cluster* parent = nullptr;
  Base<D>* owner = nullptr;
  Cluster* home = nullptr;  // root cluster of a base: the parent's deepest cluster listing it
  int64_t useTotal = 0;
  int64_t id = 0;
  int16_t level = 1;
  bool hasSubClusters = false;
};

// The part of a base that packed data stores.
template <size_t D>
struct BaseRecord {
  int64_t id = 0;  // 0 marks a released base
  int32_t useCount = 0;
  int32_t initialThreshold = 0;
  int32_t currentThreshold = 0;
  int16_t correctionX = 0, correctionY = 0;
  uint8_t data[D] = {};
};

template <size_t D>
struct Base : Node {
  MemberList children;
  Cluster<D>* rootCluster = nullptr;  // null when clusters are disabled
  int64_t clusterSerial = 0;
  int32_t clusterCount = 0;
  int16_t level = 0;
  int16_t clusterLevels = 3;
  int16_t levelIndex = 0;
  bool fresh = false;
  BaseRecord<D> record;

  Base* child(int i) const { return static_cast<Base*>(children.items[i]); }
  void setThreshold(int32_t t) {
    threshold = t;
    record.currentThreshold = t;
  }
  int64_t statisticsUseTotal() const { return rootCluster ? rootCluster->useTotal : 0; }
};

// One tree of a memory: its root and its id map. Parameters and counters are
// in the memory's TreeDesc of the same index.
template <size_t D>
struct TreeSlot {
  Base<D>* root = nullptr;
  std::map<uint64_t, Base<D>*> idMap;  // BaseIdMap
};

// Cluster factors of a base with cl cluster levels.
double clusterFactor(int clusterLevels, int clusterLevel);

// Outcome of one search step.
template <size_t D>
struct StepResult {
  Node* best = nullptr;  // a base, or a cluster when the cluster descent stopped early
  bool bestIsBase = false;
  int32_t distance = 0;
  bool matched = false;
};

template <size_t D>
class Memory final : public CvAssociativeMemory {
 public:
  static constexpr int kKeyType = static_cast<int>(D);
  using BaseT = Base<D>;
  using ClusterT = Cluster<D>;
  using Record = BaseRecord<D>;

  Memory() : CvAssociativeMemory(kKeyType) {}
  ~Memory() override { destroy(); }

  std::vector<TreeSlot<D>> trees;
  TreeSlot<D>& activeSlot() { return trees[activeTree]; }
  BaseT* activeRoot() { return created() ? trees[activeTree].root : nullptr; }

  // ---- tree model (Tree.cpp) ----
  void clearActiveTree() override;
  // Creates a child of `parent`: training form (key computed from the frame
  // over `rect`) when keyCopy is null, restoring form (stored key and record)
  // otherwise. Returns null when it cannot be made.
  BaseT* createBase(BaseT* parent, const Rect& rect, const int16_t* keyCopy, const Record* rec);
  // Files `child` into the parent's child list and cluster hierarchy. useCount < 0: none.
  void attachChild(BaseT* parent, BaseT* child, int64_t useCount);
  // Releases a base and everything under it (counters, clusters, id map).
  void releaseBase(BaseT* base);
  void releaseCluster(ClusterT* cluster);
  int keyW(int level) const { return geometry.keyW(level); }
  int keyH(int level) const { return geometry.keyH(level); }

  // ---- cluster hierarchy (Clusters.cpp) ----
  ClusterT* newCluster(ClusterT* parent, const Node& member);
  // Nearest live member of q to `key` (first wins ties), its distance in *d.
  ClusterT* nearestMember(ClusterT* q, const Node& key, int32_t* d);
  void clusterSplit(ClusterT* q);
  void clusterDescend(ClusterT* q, BaseT* b, int64_t useCount);
  void fileInto(ClusterT* z, BaseT* b, int64_t useCount);
  void addUseTotal(ClusterT* from, int64_t amount);

  // ---- training (Train.cpp) ----
  void write(int x, int y, int w, int h, const uint8_t* data, bool scan);
  // The automatic pruning of training, when its interval has elapsed.
  void optimiseIfDue();
  void writeStep(BaseT* b, const Rect& r, Rect& s, const uint8_t* data);
  void shiftTolerance(BaseT* b, const Rect& rect);
  void smoothKey(BaseT& b);
  void textureThreshold(BaseT* b, double x0);

  // ---- recognition search (Search.cpp) ----
  struct ReadOutput {
    BaseT* last = nullptr;   // deepest base reached
    int32_t similarity = 0;  // kept similarity, 0 when none computed
  };
  // Runs the search of a Read on the rectangle (geometry already set);
  // returns the found flag; rect is moved as the search goes.
  bool search(Rect& rect, ReadOutput& out, bool wantSimilarity, bool continuePastMiss);
  StepResult<D> searchStep(BaseT* b, Rect& r, ReadOutput* sim, bool continuePastMiss);
  template <class Distance>
  StepResult<D> nearestChild(BaseT* b, bool continuePastMiss, bool reorder, Distance&& distance,
                             int* bestShift);

  // ---- removal, enumeration, optimisation (Maintain.cpp) ----
  void removeChild(BaseT* parent, int entryIndex);
  void removeWithData(const uint8_t* data);
  bool forEachBase(ZebBaseVisitor visitor, int userData);
  bool forEachNode(ZebNodeVisitor visitor, int userData);
  void optimise(BaseT* b, bool spareFresh, int64_t& counter, int64_t total);
  void optimizeTree();
  void optimiseForWrite();

 protected:
  void buildTrees(int count, bool clusters) override;
  void releaseTrees() override;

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
