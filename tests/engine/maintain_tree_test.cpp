// Removal by data value, the walks over bases and clusters, and the pruning
// of rarely used bases (on request and after a Write once the optimisation
// interval has passed), with the tree's counters kept exact throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TreeViews.h"
#include "train_key_types.h"

namespace {

using zebtest::ErrorCapture;

// ------------------------------------------------------------- walk helpers

struct BaseWalk {
  int calls = 0;
  int64_t keyBytes = 0;
  std::set<int64_t> ids;
  int stopAfter = -1;  // return false on this call (1-based), -1: never
};
BaseWalk* g_baseWalk = nullptr;

bool countBase(int kw, int kh, const short*, void*, int idLow, int idHigh, int, int, int, short,
               int) {
  BaseWalk& w = *g_baseWalk;
  ++w.calls;
  w.keyBytes += 2LL * kw * kh;
  w.ids.insert(static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(idHigh)) << 32) |
                                    static_cast<uint32_t>(idLow)));
  return w.calls != w.stopAfter;
}

struct NodeWalk {
  int calls = 0;
  int64_t keyBytes = 0;
  std::set<int64_t> ids;
  int emptyBelowRoot = 0;  // clusters below level 1 without a live member
  int stopAfter = -1;
};
NodeWalk* g_nodeWalk = nullptr;

bool countNode(int kw, int kh, const short*, int idLow, int idHigh, int64_t*, int live,
               short nodeLevel, int) {
  NodeWalk& w = *g_nodeWalk;
  ++w.calls;
  w.keyBytes += 2LL * kw * kh;
  w.ids.insert(static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(idHigh)) << 32) |
                                    static_cast<uint32_t>(idLow)));
  // Node level = L(L + 5)/2 + cluster level; a root cluster has level 1.
  const bool rootCluster =
      nodeLevel == 1 || nodeLevel == 4 || nodeLevel == 8 || nodeLevel == 13 || nodeLevel == 19;
  if (!rootCluster && live == 0) ++w.emptyBelowRoot;
  return w.calls != w.stopAfter;
}

template <class K>
BaseWalk walkBases(int handle, int stopAfter = -1) {
  BaseWalk w;
  w.stopAfter = stopAfter;
  g_baseWalk = &w;
  K::forEach(handle, countBase, 0);
  g_baseWalk = nullptr;
  return w;
}

NodeWalk walkNodes(int handle, bool* result = nullptr, int stopAfter = -1) {
  NodeWalk w;
  w.stopAfter = stopAfter;
  g_nodeWalk = &w;
  const bool r = zebDoForEachNode(handle, countNode, 0);
  if (result) *result = r;
  g_nodeWalk = nullptr;
  return w;
}

// ----------------------------------------------------------------- fixture

template <class K>
class MaintainTree : public ::testing::Test {
 protected:
  using Value = typename K::Value;
  using Engine = typename K::Engine;
  using BaseT = typename Engine::BaseT;

  void SetUp() override {
    handle = zebOpen(K::kCode);
    ASSERT_LT(handle, ZEB_NO_HANDLE);
    frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
    frame(cv::Rect(0, 0, 60, 60)).setTo(cv::Scalar(120));  // a flat corner
  }
  void TearDown() override { zebClose(handle); }

  void create(bool clusters = true, int levels = 3) {
    zebCreate(handle, 40, 40, levels, 1, clusters ? 1 : 0);
    zebSetImageAsArray(handle, frame.cols, frame.rows, frame.ptr(), nullptr);
  }
  void write(int x, int y, int n, bool scan = false, int size = 40) {
    const Value v = K::value(n);
    K::write(handle, x, y, size, size, &v, scan);
  }
  void remove(int n) {
    const Value v = K::value(n);
    K::remove(handle, &v);
  }
  // Two paths under two different level-1 bases: a flat patch (whose level-1
  // threshold is 0) and then a textured one.
  void writeTwoSeparatePaths() {
    write(10, 10, 1);
    write(150, 100, 2);
    ASSERT_EQ(engine().liveChildren(*root()), 2);
    ASSERT_EQ(zebGetTotalABases(handle), 7);
  }
  Engine& engine() { return zebtest::engineOf<K>(handle); }
  BaseT* root() { return engine().activeRoot(); }
  zeb::NodeId rootId() { return engine().activeRootId(); }
  BaseT* at(zeb::NodeId b) { return &engine().base(b); }
  zeb::NodeId child(zeb::NodeId b, int i) { return zebtest::liveChildren(engine(), b).at(i); }
  template <class F>
  void forEachBase(zeb::NodeId b, F&& f) {
    for (zeb::NodeId c : zebtest::liveChildren(engine(), b)) {
      f(c);
      forEachBase(c, f);
    }
  }
  void setUseCounts(int value) {
    forEachBase(rootId(), [&](zeb::NodeId b) { at(b)->record.useCount = value; });
  }
  void setUseCountsUnder(zeb::NodeId top, int value) {
    at(top)->record.useCount = value;
    forEachBase(top, [&](zeb::NodeId b) { at(b)->record.useCount = value; });
  }
  zeb::NodeId levelOneWithData(int n) {
    for (zeb::NodeId b : zebtest::liveChildren(engine(), rootId()))
      if (K::same(at(b)->record.data, K::value(n))) return b;
    return zeb::kNoNode;
  }

  // Recounts everything the tree keeps count of and compares.
  void expectCountersExact() {
    Engine& e = engine();
    const zeb::TreeDesc& desc = e.active();
    const BaseWalk bases = walkBases<K>(handle);
    EXPECT_EQ(desc.basesTotal, bases.calls + 1);
    EXPECT_EQ(zebGetTotalABases(handle), bases.calls + 1);
    EXPECT_EQ(desc.baseKeyBytes, bases.keyBytes);
    EXPECT_EQ(bases.ids.size(), static_cast<size_t>(bases.calls)) << "ids are unique";
    EXPECT_LE(bases.ids.empty() ? 0 : *bases.ids.rbegin(), zebGetCurIndex(handle));
    // The storage holds the live bases and nothing else.
    const auto& tree = e.activeSlot();
    EXPECT_EQ(tree.bases.live(), static_cast<size_t>(bases.calls + 1));
    // Every key slot in use is held by as many bases and clusters as it counts.
    std::map<std::pair<int, uint32_t>, int> holders;
    auto hold = [&](int level, uint32_t slot) { ++holders[{level, slot}]; };
    forEachBase(rootId(), [&](zeb::NodeId b) { hold(e.keyLevelOf(at(b)->level), at(b)->key); });

    if (!desc.clustersEnabled) {
      EXPECT_EQ(desc.clustersTotal, 0);
      EXPECT_EQ(tree.clusters.live(), 0u);
      return;
    }
    bool complete = false;
    const NodeWalk nodes = walkNodes(handle, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(desc.clustersTotal, nodes.calls);
    EXPECT_EQ(zebGetClustersTotal(handle), nodes.calls);
    EXPECT_EQ(desc.clusterKeyBytes, nodes.keyBytes);
    EXPECT_EQ(nodes.emptyBelowRoot, 0) << "emptied clusters are pruned";
    // Every base owns exactly the clusters of its hierarchy, and every child
    // sits in one deepest cluster of its parent.
    size_t realClusters = 0;
    auto check = [&](zeb::NodeId bi) {
      const BaseT& b = *at(bi);
      const zeb::NodeId rc = e.rootClusterOf(b);
      if (rc == zeb::kNoNode) {
        EXPECT_GE(b.level, e.geometry.levels) << "a base above the last level has a root cluster";
        return;
      }
      const int levels = Engine::clusterLevelsOf(b.level);
      const auto& inner = e.innerOf(b);
      int filed = 0;
      std::set<int64_t> clusterIds;  // unique among the clusters of one base
      auto visit = [&](auto& self, zeb::NodeId c) -> void {
        ++realClusters;
        const zeb::ClusterNode& q = e.cluster(c);
        const int64_t id = e.clusterId(b, q);
        EXPECT_TRUE(clusterIds.insert(id).second) << "cluster id " << id;
        EXPECT_GT(id, inner.firstSerial);
        EXPECT_LE(id, inner.firstSerial + inner.serials);
        EXPECT_EQ(e.ownerOf(c), bi);
        if (q.key != zeb::kNoNode) hold(q.keyLevel, q.key);
        for (zeb::NodeId m : zebtest::liveMembers(e, c)) {
          if (q.level < levels) {
            EXPECT_EQ(e.cluster(m).parent, c);
            self(self, m);
          } else {
            EXPECT_EQ(e.base(m).home, c);
            ++filed;
          }
        }
      };
      visit(visit, rc);
      EXPECT_EQ(filed, e.liveChildren(*at(bi)));
    };
    check(rootId());
    forEachBase(rootId(), check);
    EXPECT_EQ(tree.clusters.live(), realClusters);
    size_t keysLive = 0;
    for (const zeb::KeyPool& pool : tree.keys) keysLive += pool.live();
    EXPECT_EQ(keysLive, holders.size());
    for (const auto& [key, count] : holders)
      EXPECT_EQ(tree.keys[static_cast<size_t>(key.first)].holders(key.second), count)
          << "key level " << key.first << " slot " << key.second;
  }

  unsigned short handle = ZEB_NO_HANDLE;
  cv::Mat frame;
};

TYPED_TEST_SUITE(MaintainTree, zebtest::AllKeyTypes, zebtest::KeyTypeNames);

// ----------------------------------------------------------------- removal

TYPED_TEST(MaintainTree, RemovingATrainedPathsValueLeavesOnlyTheRoot) {
  for (bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "scan" : "single");
    this->create();
    this->write(150, 100, 4, scan);
    ASSERT_GE(zebGetTotalABases(this->handle), 4);
    this->remove(4);
    EXPECT_EQ(zebGetTotalABases(this->handle), 1);
    EXPECT_EQ(zebGetClustersTotal(this->handle), 1);
    EXPECT_EQ(this->engine().active().baseKeyBytes, 0);
    EXPECT_EQ(this->engine().active().clusterKeyBytes, 0);
    EXPECT_EQ(this->engine().activeSlot().bases.live(), 1u);
    this->expectCountersExact();
  }
}

TYPED_TEST(MaintainTree, RemovingOneValueKeepsTheOtherPath) {
  this->create();
  this->writeTwoSeparatePaths();
  this->remove(1);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
  ASSERT_NE(this->levelOneWithData(2), zeb::kNoNode);
  this->expectCountersExact();
  int rect[4];
  typename TypeParam::Value* data = nullptr;
  EXPECT_TRUE(TypeParam::read(this->handle, 150, 100, 40, 40, rect, &data, nullptr, nullptr,
                              nullptr, false));
  EXPECT_TRUE(TypeParam::same(*data, TypeParam::value(2)));
}

TYPED_TEST(MaintainTree, RemovingAnAbsentValueRemovesOnlyChildlessInnerBases) {
  this->create();
  this->writeTwoSeparatePaths();
  // Cut the leaf of path 1 so that its level-2 base is an inner base without
  // children.
  const zeb::NodeId levelTwo = this->child(this->levelOneWithData(1), 0);
  ASSERT_EQ(this->at(levelTwo)->level, 2);
  this->engine().removeChild(levelTwo, 0);
  ASSERT_EQ(zebGetTotalABases(this->handle), 6);

  this->remove(99);
  // The childless level-2 base goes, then its level-1 parent, which lost its
  // only child; path 2 stays whole.
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
  EXPECT_NE(this->levelOneWithData(2), zeb::kNoNode);
  this->expectCountersExact();
  this->remove(99);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
}

TYPED_TEST(MaintainTree, RemovalReportsAMissingTreeAndANullValue) {
  ErrorCapture errors;
  const auto v = TypeParam::value(1);
  TypeParam::remove(this->handle, &v);
  ASSERT_TRUE(zebtest::reportedOnly(errors, {zeb::kStsNullPtr, "CvAssociativeMemory::RemoveWithId",
                                             "Associative memory is not created", 2412}));
  errors.clear();
  this->create();
  this->write(150, 100, 1);
  TypeParam::remove(this->handle, nullptr);
  ASSERT_TRUE(zebtest::reportedOnly(errors, {zeb::kStsNullPtr, "CvAssociativeMemory::RemoveWithId",
                                             "NULL apData pointer ", 2413}));
  errors.clear();
  TypeParam::remove(ZEB_NO_HANDLE, nullptr);
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
}

// ------------------------------------------------- removal of a value group

// Values of group g (their first byte) with member n (the other bytes), and
// the mask of the group byte.
template <class K>
typename K::Value groupValue(int g, int n) {
  typename K::Value v = K::value(n);
  reinterpret_cast<unsigned char*>(&v)[0] = static_cast<unsigned char>(g);
  return v;
}
template <class K>
typename K::Value groupMask() {
  typename K::Value m;
  std::memset(&m, 0, sizeof m);
  reinterpret_cast<unsigned char*>(&m)[0] = 0xFF;
  return m;
}

// Every base as a walk sees it: level, key and data, in walk order; ids and
// inner data apart.
struct BaseShape {
  short level;
  std::vector<short> key;
  std::vector<unsigned char> data;
  int64_t id;
  int liveChildren;
};
std::vector<BaseShape>* g_shapes = nullptr;
size_t g_dataBytes = 0;

bool collectShape(int kw, int kh, const short* key, void* data, int idLow, int idHigh, int, int,
                  int live, short level, int) {
  const auto* d = static_cast<const unsigned char*>(data);
  g_shapes->push_back(
      {level, std::vector<short>(key, key + kw * kh),
       std::vector<unsigned char>(d, d + g_dataBytes),
       static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(idHigh)) << 32) |
                            static_cast<uint32_t>(idLow)),
       live});
  return true;
}

template <class K>
std::vector<BaseShape> shapes(int handle) {
  std::vector<BaseShape> out;
  g_shapes = &out;
  g_dataBytes = sizeof(typename K::Value);
  K::forEach(handle, collectShape, 0);
  g_shapes = nullptr;
  return out;
}

// Group 2 is trained first, then group 1 apart from it and a few pixels
// beside it, at an offset where group 1 follows group 2's coarse bases (and
// leaves its own values on them) but ends in a leaf of its own.
template <class K>
void writeGroups(int handle, int offset, bool secondGroup = true) {
  struct Place {
    int x, y, group, member;
  };
  const Place places[] = {
      {150, 100, 2, 1}, {60, 150, 2, 2}, {200, 150, 1, 3}, {150 + offset, 100, 1, 4}};
  for (const Place& p : places) {
    if (p.group == 1 && !secondGroup) continue;
    const auto v = groupValue<K>(p.group, p.member);
    K::write(handle, p.x, p.y, 40, 40, &v, false);
  }
}

// The smallest such offset on the fixture's picture; 0 when there is none.
template <class K>
int sharingOffset(int handle, const cv::Mat& frame) {
  for (int offset = 1; offset <= 24; ++offset) {
    zebCreate(handle, 40, 40, 3, 1, 1);
    zebSetImageAsArray(handle, frame.cols, frame.rows, frame.ptr(), nullptr);
    auto v = groupValue<K>(2, 1);
    K::write(handle, 150, 100, 40, 40, &v, false);
    const int alone = zebGetTotalABases(handle);
    v = groupValue<K>(1, 4);
    K::write(handle, 150 + offset, 100, 40, 40, &v, false);
    const int added = zebGetTotalABases(handle) - alone;
    if (added >= 1 && added < 3) return offset;
  }
  return 0;
}

TYPED_TEST(MaintainTree, RemovingAGroupLeavesTheTreeOfTheOtherGroup) {
  for (bool clusters : {true, false}) {
    SCOPED_TRACE(clusters ? "clusters" : "plain children");
    // The tree of group 2 alone...
    this->create(clusters);
    const int offset = sharingOffset<TypeParam>(this->handle, this->frame);
    ASSERT_GT(offset, 0);
    this->create(clusters);
    writeGroups<TypeParam>(this->handle, offset, false);
    const std::vector<BaseShape> alone = shapes<TypeParam>(this->handle);
    const int aloneBases = zebGetTotalABases(this->handle);
    // ... and of group 2 with group 1 trained after it, then removed.
    this->create(clusters);
    writeGroups<TypeParam>(this->handle, offset);
    const int before = zebGetTotalABases(this->handle);
    ASSERT_GT(before, aloneBases);
    const std::vector<BaseShape> trained = shapes<TypeParam>(this->handle);
    const auto one = groupValue<TypeParam>(1, 0);
    const auto mask = groupMask<TypeParam>();
    const int removed = TypeParam::removeMasked(this->handle, &one, &mask);
    EXPECT_EQ(removed, before - zebGetTotalABases(this->handle));
    this->expectCountersExact();
    // Nothing of group 1 is left, not even on the branches it shared.
    const std::vector<BaseShape> after = shapes<TypeParam>(this->handle);
    int takenBack = 0;  // shared bases that carried group 1's value
    for (const BaseShape& b : after) {
      EXPECT_EQ(b.data[0], 2) << "base " << b.id;
      for (const BaseShape& was : trained) takenBack += was.id == b.id && was.data[0] == 1;
    }
    EXPECT_GT(takenBack, 0);
    // Group 2 came first, so group 1 made no base that group 2 uses: the
    // tree is the one group 2 made alone, base for base.
    ASSERT_EQ(after.size(), alone.size());
    EXPECT_EQ(zebGetTotalABases(this->handle), aloneBases);
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].level, alone[i].level) << i;
      EXPECT_EQ(after[i].key, alone[i].key) << i;
      EXPECT_EQ(after[i].liveChildren, alone[i].liveChildren) << i;
      if (after[i].liveChildren == 0) {
        EXPECT_EQ(after[i].data, alone[i].data) << i;
      }
    }
    // Group 2 is found where it was trained; a second removal finds nothing.
    int rect[4];
    typename TypeParam::Value* data = nullptr;
    ASSERT_TRUE(TypeParam::read(this->handle, 150, 100, 40, 40, rect, &data, nullptr, nullptr,
                                nullptr, false));
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(data)[0], 2);
    EXPECT_EQ(TypeParam::removeMasked(this->handle, &one, &mask), 0);
  }
}

TYPED_TEST(MaintainTree, RemovingAGroupKeepsSharedBranchesWithTheNewestChildsValue) {
  this->create();
  const int offset = sharingOffset<TypeParam>(this->handle, this->frame);
  ASSERT_GT(offset, 0);
  this->create();
  writeGroups<TypeParam>(this->handle, offset);
  // Removing group 2, trained first, keeps every branch that group 1 passed
  // through and took over; they carry group 1's values afterwards.
  const std::vector<BaseShape> before = shapes<TypeParam>(this->handle);
  const auto two = groupValue<TypeParam>(2, 0);
  const auto mask = groupMask<TypeParam>();
  TypeParam::removeMasked(this->handle, &two, &mask);
  this->expectCountersExact();
  const std::vector<BaseShape> after = shapes<TypeParam>(this->handle);
  for (const BaseShape& b : after) EXPECT_EQ(b.data[0], 1) << "base " << b.id;
  EXPECT_LT(after.size(), before.size());
  // Every leaf of group 1 stays, untouched.
  std::set<int64_t> leavesBefore, leavesAfter;
  for (const BaseShape& b : before)
    if (b.liveChildren == 0 && b.data[0] == 1) leavesBefore.insert(b.id);
  for (const BaseShape& b : after)
    if (b.liveChildren == 0) leavesAfter.insert(b.id);
  EXPECT_EQ(leavesAfter, leavesBefore);
  // Removing group 1 as well leaves the root.
  const auto one = groupValue<TypeParam>(1, 0);
  TypeParam::removeMasked(this->handle, &one, &mask);
  EXPECT_EQ(zebGetTotalABases(this->handle), 1);
  EXPECT_EQ(zebGetClustersTotal(this->handle), 1);
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, RemovingAGroupReportsAMissingTreeAndNullPointers) {
  ErrorCapture errors;
  const auto v = TypeParam::value(1);
  EXPECT_EQ(TypeParam::removeMasked(this->handle, &v, &v), 0);
  ASSERT_TRUE(
      zebtest::reportedOnly(errors, {zeb::kStsNullPtr, "CvAssociativeMemory::RemoveWithMask",
                                     "Associative memory is not created", 2414}));
  this->create();
  this->write(150, 100, 1);
  for (int nulls = 1; nulls <= 3; ++nulls) {
    errors.clear();
    EXPECT_EQ(
        TypeParam::removeMasked(this->handle, nulls & 1 ? nullptr : &v, nulls & 2 ? nullptr : &v),
        0);
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].function, "CvAssociativeMemory::RemoveWithMask");
    EXPECT_EQ(errors.reports[0].message, "NULL apData or apMask pointer ");
    EXPECT_EQ(errors.reports[0].line, 2415);
  }
  errors.clear();
  EXPECT_EQ(TypeParam::removeMasked(ZEB_NO_HANDLE, &v, &v), 0);
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  // An empty mask takes every value.
  typename TypeParam::Value none;
  std::memset(&none, 0, sizeof none);
  EXPECT_EQ(TypeParam::removeMasked(this->handle, &v, &none), 3);
  EXPECT_EQ(zebGetTotalABases(this->handle), 1);
}

// ------------------------------------------------------------------- walks

TYPED_TEST(MaintainTree, WalksOfARootOnlyTree) {
  this->create();
  const BaseWalk bases = walkBases<TypeParam>(this->handle);
  EXPECT_EQ(bases.calls, 0);
  BaseWalk walk;
  g_baseWalk = &walk;
  EXPECT_TRUE(TypeParam::forEach(this->handle, countBase, 0));
  EXPECT_EQ(walk.calls, 0);
  bool complete = false;
  const NodeWalk nodes = walkNodes(this->handle, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(nodes.calls, 1);  // the root's own cluster

  this->create(false);
  EXPECT_TRUE(TypeParam::forEach(this->handle, countBase, 0));
  EXPECT_EQ(walk.calls, 0);
  g_baseWalk = nullptr;
  const NodeWalk none = walkNodes(this->handle, &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(none.calls, 0);
}

TYPED_TEST(MaintainTree, WalksVisitEverythingInPreOrderAndStopWhenTold) {
  this->create();
  this->writeTwoSeparatePaths();
  const BaseWalk all = walkBases<TypeParam>(this->handle);
  EXPECT_EQ(all.calls, 6);
  EXPECT_EQ(all.ids, (std::set<int64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(TypeParam::forEach(this->handle, nullptr, 0));
  EXPECT_FALSE(zebDoForEachNode(this->handle, nullptr, 0));

  // A callback returning false ends the walk at once.
  BaseWalk stopped;
  stopped.stopAfter = 2;
  g_baseWalk = &stopped;
  EXPECT_FALSE(TypeParam::forEach(this->handle, countBase, 0));
  EXPECT_EQ(stopped.calls, 2);
  g_baseWalk = nullptr;
  bool complete = true;
  const NodeWalk nodes = walkNodes(this->handle, &complete, 3);
  EXPECT_FALSE(complete);
  EXPECT_EQ(nodes.calls, 3);

  this->create(false);
  this->writeTwoSeparatePaths();
  EXPECT_EQ(walkBases<TypeParam>(this->handle).calls, 6);
  EXPECT_EQ(zebGetClustersTotal(this->handle), 0);
  EXPECT_FALSE(zebDoForEachNode(this->handle, countNode, 0));
}

// ------------------------------------------------------------ optimisation

TYPED_TEST(MaintainTree, UseCountBorderIsAQuarterOfTheLimit) {
  struct Case {
    double limit;
    int kept, dropped;  // use counts of the path that stays and the one that goes
  };
  const Case cases[] = {{40, 10, 9}, {20, 5, 4}, {43, 10, 9}, {44, 11, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    this->create();
    this->writeTwoSeparatePaths();
    zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, c.limit);
    this->setUseCountsUnder(this->levelOneWithData(2), c.kept);
    this->setUseCountsUnder(this->levelOneWithData(1), c.dropped);
    zebOptimizeAssociativeTree(this->handle);
    EXPECT_EQ(zebGetTotalABases(this->handle), 4);
    EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
    EXPECT_NE(this->levelOneWithData(2), zeb::kNoNode);
    this->expectCountersExact();
  }
}

TYPED_TEST(MaintainTree, LimitZeroKeepsEveryBase) {
  this->create();
  this->writeTwoSeparatePaths();
  this->write(100, 150, 3, true);
  const int before = zebGetTotalABases(this->handle);
  zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 0);
  this->setUseCounts(0);
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetTotalABases(this->handle), before);
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, PruningAFailingLeafTakesItsEmptiedAncestors) {
  this->create();
  this->writeTwoSeparatePaths();
  this->setUseCounts(10);
  const zeb::NodeId levelOne = this->levelOneWithData(1);
  this->at(this->child(this->child(levelOne, 0), 0))->record.useCount = 9;  // the leaf of path 1
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, AutomaticOptimisationSparesFreshBasesOnce) {
  this->create();
  zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_INTERVAL,
              0.0);  // the interval has always passed
  this->write(10, 10, 1);
  // The trigger ran: every base failed the use-count test, and the fresh
  // level-1 base was spared (its subtree with it) and is fresh no more.
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(this->engine().basesAtLastOptimization, 4);
  EXPECT_FALSE(this->at(this->levelOneWithData(1))->fresh);
  EXPECT_TRUE(this->at(this->child(this->levelOneWithData(1), 0))->fresh);

  // Same patch again: nothing new, so no optimisation either.
  this->write(10, 10, 1);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);

  // A new path: the next optimisation removes path 1, spares path 2.
  this->write(150, 100, 2);
  EXPECT_EQ(zebGetTotalABases(this->handle), 4);
  EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
  ASSERT_NE(this->levelOneWithData(2), zeb::kNoNode);
  EXPECT_FALSE(this->at(this->levelOneWithData(2))->fresh);
  this->expectCountersExact();

  // On request nothing is spared.
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetTotalABases(this->handle), 1);
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, OptimisationOnRequestRemovesFreshBasesAtOnce) {
  this->create();
  this->writeTwoSeparatePaths();
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetTotalABases(this->handle), 1);
  EXPECT_EQ(this->engine().basesAtLastOptimization, 0) << "only the Write trigger books";
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, AutomaticOptimisationWaitsForTheInterval) {
  this->create();
  this->write(10, 10, 1);
  EXPECT_TRUE(this->at(this->levelOneWithData(1))->fresh) << "the default interval has not passed";

  // One minute; the timer is made to look ten minutes old, then restarted.
  zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_INTERVAL, 60000.0);
  this->engine().timerStart -= 600000.0 * zeb::kTicksPerMs;
  zebRestartTimeForOptimization(this->handle);
  this->write(150, 100, 2);
  EXPECT_EQ(zebGetTotalABases(this->handle), 7);
  EXPECT_TRUE(this->at(this->levelOneWithData(1))->fresh);

  // Without the restart the minute has passed.
  this->engine().timerStart -= 600000.0 * zeb::kTicksPerMs;
  this->write(100, 150, 3);
  EXPECT_FALSE(this->at(this->levelOneWithData(1))->fresh);
  EXPECT_EQ(this->engine().basesAtLastOptimization, zebGetTotalABases(this->handle));

  // A negative interval has always passed.
  zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_INTERVAL, -1.0);
  this->write(60, 150, 4);
  EXPECT_EQ(this->levelOneWithData(1), zeb::kNoNode);
  this->expectCountersExact();
}

TYPED_TEST(MaintainTree, ProgressRisesWithinZeroToHundred) {
  this->create();
  // A root-only tree: nothing visited, progress 0.
  this->engine().progress = 55;
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetProgress(this->handle), 0);

  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) this->write(random() % 280, random() % 200, i % 5 + 1, false);
  zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 0);
  const int total = zebGetTotalABases(this->handle);

  // The last base visited is the (total - 1)th after the root.
  zebOptimizeAssociativeTree(this->handle);
  EXPECT_EQ(zebGetProgress(this->handle), (total - 1) * 101 / total);
  EXPECT_EQ(zebGetTotalABases(this->handle), total);

  // Watched from another thread, as the application does, the value never
  // falls and stays within 0 .. 100.
  std::atomic<bool> done{false};
  std::atomic<int> falls{0}, outside{0}, samples{0};
  std::thread watcher([&] {
    int last = 0;
    while (!done.load()) {
      const int p = zebGetProgress(this->handle);
      if (p < 0 || p > 100) ++outside;
      if (p < last) ++falls;
      last = p;
      ++samples;
    }
  });
  while (samples.load() == 0) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    this->engine().progress = 0;
    zebOptimizeAssociativeTree(this->handle);
  }
  done = true;
  watcher.join();
  EXPECT_EQ(outside.load(), 0);
  EXPECT_LE(falls.load(), 20) << "only the start of each round may go down";
}

// --------------------------------------------------------------- property

TYPED_TEST(MaintainTree, CountersStayExactThroughRandomWritesAndRemovals) {
  for (bool clusters : {true, false}) {
    SCOPED_TRACE(clusters ? "clusters" : "plain lists");
    this->create(clusters);
    std::mt19937 random(20240611);
    const int sizes[] = {40, 40, 48, 56};
    for (int step = 0; step < 2000; ++step) {
      const unsigned op = random() % 10;
      if (op < 7) {
        const int size = sizes[random() % 4];
        this->write(random() % (320 - size + 1), random() % (240 - size + 1), random() % 8,
                    random() % 6 == 0, size);
      } else if (op < 9) {
        this->remove(random() % 8);
      } else {
        zebSetParam(this->handle, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, random() % 2 ? 0.0 : 4.0);
        zebOptimizeAssociativeTree(this->handle);
      }
      if (step % 100 == 99) {
        SCOPED_TRACE(step);
        this->expectCountersExact();
        if (this->HasFailure()) return;
      }
    }
    for (int n = 0; n < 8; ++n) this->remove(n);
    EXPECT_EQ(zebGetTotalABases(this->handle), 1);
    this->expectCountersExact();
  }
}

}  // namespace
