// Creating, selecting, clearing and re-creating the trees of a memory; the
// parameters and the statistics getters.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
#include <malloc.h>
#define ZEB_TEST_HEAP_COUNT 1
#endif

#include "TestSupport.h"
#include "train_key_types.h"
#include "tree/Tree.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using M = zeb::Memory<8>;
using zeb::NodeId;

class TreeCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = zebOpen(ZEB_KEY_64S);
    ASSERT_LT(h_, ZEB_NO_HANDLE);
    m_ = static_cast<M*>(zeb::resolve(h_));
  }
  void TearDown() override { zebClose(h_); }

  // Fills the active tree with fan^1 + fan^2 + fan^3 bases of random keys
  // through the restoring form of base creation, as the packed-data reader
  // does; returns the last id given.
  int64_t fill(int fan, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> element(-32767, 32767);
    int64_t id = m_->active().currentIndex;
    std::vector<NodeId> parents{m_->activeRootId()};
    for (int level = 1; level <= m_->geometry.levels; ++level) {
      std::vector<NodeId> next;
      std::vector<int16_t> key(static_cast<size_t>(m_->keyW(level)) * m_->keyH(level));
      for (NodeId p : parents)
        for (int i = 0; i < fan; ++i) {
          for (int16_t& e : key) e = static_cast<int16_t>(element(random));
          M::Record r;
          r.id = ++id;
          r.useCount = i;
          r.initialThreshold = r.currentThreshold = 20000 + 1000 * level;
          next.push_back(m_->createBase(p, zeb::Rect{}, key.data(), &r));
        }
      parents.swap(next);
    }
    m_->active().currentIndex = id;
    return id;
  }

  unsigned short h_ = ZEB_NO_HANDLE;
  M* m_ = nullptr;
};

// Each case gives the zebCreate arguments and the values derived from them. A levels or trees
// argument of 0 still yields 3 levels and 1 tree in the cases below, and only the low byte of the
// clusters argument counts.
TEST_F(TreeCreation, CreationDerivesGeometryRangesAndLimits) {
  struct Case {
    int w, h, levels, trees, clusters;
    int keyW, keyH, baseW, baseH, limit, levelsOut, treeCount;
    int range[2];
    int trackingLimit;
  } cases[] = {
      // (8 + 40)^2 + (8 + 40)^2 halved
      {10, 10, 0, 0, 0, 40, 40, 40, 40, 3, 3, 1, {8, 8}, 2304},
      {288, 216, 3, 1, 1, 288, 216, 160, 160, 5, 3, 1, {32, 32}, 36864},
      {80, 80, 0, 2, 1, 80, 80, 80, 80, 4, 3, 2, {16, 16}, 9216},
      {40, 40, 0, 3, 0x100, 40, 40, 40, 40, 3, 3, 3, {8, 8}, 2304},  // low byte 0: no clusters
      {288, 100, 0, 5, 1, 288, 100, 160, 80, 4, 3, 5, {16, 16}, 20096},
      // The largest side, with the one level its keys allow:
      // (8 + 40)^2 + (8 + 10240)^2 halved.
      {16384, 40, 1, 1, 0, 16384, 40, 10240, 40, 3, 1, 1, {8, 8}, 52511904},
  };
  // The same handle is re-created for every case, so each case also checks that the previous
  // case's trees and geometry are replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " levels " << c.levels);
    zebCreate(h_, c.w, c.h, c.levels, c.trees, c.clusters);
    const ZebSize key = zebGetKeyImageSize(h_), base = zebGetBaseKeySize(h_);
    EXPECT_EQ(key.width, c.keyW);
    EXPECT_EQ(key.height, c.keyH);
    EXPECT_EQ(base.width, c.baseW);
    EXPECT_EQ(base.height, c.baseH);
    EXPECT_EQ(m_->geometry.levelLimit, c.limit);
    EXPECT_EQ(m_->geometry.levels, c.levelsOut);
    EXPECT_EQ(m_->descs.size(), static_cast<size_t>(c.treeCount));
    EXPECT_EQ(m_->trees.size(), static_cast<size_t>(c.treeCount));
    EXPECT_EQ(m_->rangeX, c.range[0]);
    EXPECT_EQ(m_->rangeY, c.range[1]);
    EXPECT_FLOAT_EQ(m_->rangeX2, static_cast<float>(c.range[0] * c.range[0]));
    EXPECT_FLOAT_EQ(m_->rangeY2, static_cast<float>(c.range[1] * c.range[1]));
    EXPECT_FLOAT_EQ(m_->lowerBound[0], static_cast<float>(-c.range[0]));
    EXPECT_FLOAT_EQ(m_->lowerBound[1], static_cast<float>(-c.range[1]));
    EXPECT_FLOAT_EQ(m_->upperBound[0], static_cast<float>(c.range[0]));
    EXPECT_FLOAT_EQ(m_->upperBound[1], static_cast<float>(c.range[1]));
    // The limit is half the sum of the squared (range + base side) on both axes. For 288 x 100:
    // range 16 and base 160 x 80 give (176^2 + 96^2) / 2 = (30976 + 9216) / 2 = 20096.
    EXPECT_EQ(m_->trackingDistanceLimit, c.trackingLimit);
    EXPECT_EQ(m_->lostFrameLimit, 40);
    EXPECT_EQ(m_->activeTree, 0);
    // 0x100 has a zero low byte, so that case has no clusters even though the argument is nonzero.
    const bool clusters = (c.clusters & 0xFF) != 0;
    for (size_t t = 0; t < m_->descs.size(); ++t) {
      SCOPED_TRACE(t);
      const zeb::TreeDesc& d = m_->descs[t];
      EXPECT_EQ(d.clustersEnabled, clusters);
      EXPECT_EQ(d.optimizationInterval, 45000.0);
      EXPECT_EQ(d.matchThresholdBase, 20000.0);
      EXPECT_EQ(d.optimizationCountLimit, 40);
      EXPECT_EQ(d.scaleStep, 0.25f);
      EXPECT_EQ(d.thresholdFunc, nullptr);
      // Each tree holds its root alone, id 1.
      EXPECT_EQ(d.basesTotal, 1);
      EXPECT_EQ(d.currentIndex, 1);
      EXPECT_EQ(d.deepestLevel, 0);
      EXPECT_EQ(d.wrRdCounter, 0);
      // A tree with clusters starts with exactly one cluster: the root base's root cluster.
      EXPECT_EQ(d.clustersTotal, clusters ? 1 : 0);
      const auto& tree = m_->trees[t];
      ASSERT_NE(tree.root, zeb::kNoNode);
      const auto& root = tree.bases[tree.root];
      EXPECT_EQ(root.record.id, 1);
      EXPECT_EQ(root.level, 0);
      EXPECT_EQ(M::clusterLevelsOf(root.level), 3);
      ASSERT_NE(root.inner, zeb::kNoNode);
      EXPECT_EQ(tree.inners[root.inner].rootCluster != zeb::kNoNode, clusters);
      if (clusters) {
        // The serial starts at the base's id.
        EXPECT_EQ(tree.inners[root.inner].firstSerial + 1, 2);
      }
      // The root alone in its storage.
      EXPECT_EQ(tree.bases.live(), 1u);
      EXPECT_EQ(tree.clusters.live(), clusters ? 1u : 0u);
    }
    EXPECT_EQ(zebGetTotalABases(h_), 1);
    EXPECT_EQ(zebGetCurIndex(h_), 1);
    EXPECT_EQ(zebGetTotalLevels(h_), 0);
    // The node level count is deepest * (deepest + 5) / 2 + 1, so depth 0 gives 1 and depth 3
    // gives 13, as LevelFormulas checks.
    EXPECT_EQ(zebGetNodeTotalLevels(h_), 1);
    EXPECT_EQ(zebGetClustersTotal(h_), clusters ? 1 : 0);
    EXPECT_EQ(zebGetWrRdCounter(h_), 0);
  }
}

// The index is clamped into 0 .. count - 1: any negative value selects tree 0 and any value past
// the end selects the last tree.
TEST_F(TreeCreation, TreeSelectionIsClampedToTheTreesThereAre) {
  zebCreate(h_, 40, 40, 0, 5, 1);
  // INT_MIN and INT_MAX check that clamping does not overflow at the extremes of int.
  const std::pair<int, int> cases[] = {{9, 4}, {-2, 0}, {2, 2},       {-5, 0},      {99, 4},
                                       {4, 4}, {5, 4},  {INT_MIN, 0}, {INT_MAX, 4}, {1, 1}};
  for (auto [n, expected] : cases) {
    zebSetActiveTree(h_, n);
    EXPECT_EQ(m_->activeTree, expected) << n;
  }
  // Statistics come from the selected tree.
  zebCreate(h_, 288, 216, 3, 2, 1);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h_, 320, 240, frame.ptr(), nullptr);
  // 99 clamps to tree 1 of the two, so the write below trains tree 1 and leaves tree 0 at its
  // root.
  zebSetActiveTree(h_, 99);
  zeb64S value = 5;
  zebWrite_64S(h_, 16, 12, 288, 216, &value, false);
  const int written = zebGetTotalABases(h_);
  EXPECT_GT(written, 1);
  EXPECT_EQ(zebGetTotalLevels(h_), 3);
  // -5 clamps to tree 0, which was never written: root only, depth 0, no write or read counted.
  zebSetActiveTree(h_, -5);
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  EXPECT_EQ(zebGetTotalLevels(h_), 0);
  EXPECT_EQ(zebGetWrRdCounter(h_), 0);
  zebSetActiveTree(h_, 1);
  EXPECT_EQ(zebGetTotalABases(h_), written);
  EXPECT_EQ(zebGetWrRdCounter(h_), 1);
}

// Everything a parameter may change, as one comparable record.
struct Parameters {
  int64_t lostFrameLimit;
  int32_t trackingDistanceLimit, rangeX, rangeY;
  float rangeX2, rangeY2, lower0, lower1, upper0, upper1;
  std::vector<std::tuple<double, double, int64_t, float>> perTree;
  // The defaulted comparison covers every field, the per-tree vector included, so one EXPECT_EQ
  // compares the whole record.
  bool operator==(const Parameters&) const = default;
};

// Gathers the memory-wide fields and one tuple per tree descriptor, in descs order, so per-tree
// changes show up at their index.
Parameters parametersOf(const M& m) {
  Parameters p{m.lostFrameLimit,
               m.trackingDistanceLimit,
               m.rangeX,
               m.rangeY,
               m.rangeX2,
               m.rangeY2,
               m.lowerBound[0],
               m.lowerBound[1],
               m.upperBound[0],
               m.upperBound[1],
               {}};
  for (const zeb::TreeDesc& d : m.descs)
    p.perTree.emplace_back(d.optimizationInterval, d.matchThresholdBase, d.optimizationCountLimit,
                           d.scaleStep);
  return p;
}

TEST_F(TreeCreation, SetParamChangesOnlyWhatItsIdNames) {
  zebCreate(h_, 288, 216, 3, 3, 1);
  zebSetActiveTree(h_, 1);
  const Parameters defaults = parametersOf(*m_);

  // Ids that name no parameter must leave every field as it was.
  for (unsigned id : zebtest::kIdsWithoutParameter) {
    zebSetParam(h_, id, 12.7);
    EXPECT_EQ(parametersOf(*m_), defaults) << "id " << id;
  }

  // The integer range truncates 12.7 to 12, and the bounds use 12. The squared range keeps the
  // fraction: 12.7^2 = 161.29.
  zebSetParam(h_, ZEB_PARAM_SEARCH_RANGE, 12.7);
  EXPECT_EQ(m_->rangeX, 12);
  EXPECT_EQ(m_->rangeY, 12);
  EXPECT_FLOAT_EQ(m_->rangeX2, 161.29f);
  EXPECT_FLOAT_EQ(m_->rangeY2, 161.29f);
  EXPECT_EQ(m_->lowerBound[0], -12.0f);
  EXPECT_EQ(m_->lowerBound[1], -12.0f);
  EXPECT_EQ(m_->upperBound[0], 12.0f);
  EXPECT_EQ(m_->upperBound[1], 12.0f);
  // Conversion truncates toward zero, so 12.9 gives 12 and -3.7 gives -3, and the negative value
  // is kept as is.
  zebSetParam(h_, ZEB_PARAM_LOST_FRAME_LIMIT, 12.9);
  EXPECT_EQ(m_->lostFrameLimit, 12);
  zebSetParam(h_, ZEB_PARAM_LOST_FRAME_LIMIT, -3.7);
  EXPECT_EQ(m_->lostFrameLimit, -3);
  zebSetParam(h_, ZEB_PARAM_TRACKING_DISTANCE_LIMIT, 100000.9);
  EXPECT_EQ(m_->trackingDistanceLimit, 100000);
  // The tracking parameters belong to the memory: the trees are untouched.
  EXPECT_EQ(parametersOf(*m_).perTree, defaults.perTree);

  // The optimisation, threshold and scale parameters belong to the active
  // tree (1) alone.
  const Parameters memoryLevel = parametersOf(*m_);
  zebSetParam(h_, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1234.5);
  zebSetParam(h_, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  // 20.9 is truncated to 20, and the scale step is stored as the float 0.04f, which the expected
  // tuple below matches.
  zebSetParam(h_, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.9);
  zebSetParam(h_, ZEB_PARAM_SCALE_STEP, 0.04);
  Parameters expected = memoryLevel;
  expected.perTree[1] = {1234.5, 20200.0, 20, 0.04f};
  EXPECT_EQ(parametersOf(*m_), expected);

  // A new zebCreate sets every default again.
  zebCreate(h_, 288, 216, 3, 3, 1);
  EXPECT_EQ(parametersOf(*m_), defaults);
}

TEST_F(TreeCreation, ParametersSetBeforeCreationAreLost) {
  // Each parameter is set to 3 on an open but uncreated handle; creation must overwrite all of
  // them with defaults.
  for (unsigned id : zebtest::kParameterIds) zebSetParam(h_, id, 3.0);
  zebCreate(h_, 10, 10, 0, 0, 0);
  EXPECT_EQ(m_->lostFrameLimit, 40);
  EXPECT_EQ(m_->rangeX, 8);
  EXPECT_EQ(m_->trackingDistanceLimit, 2304);
  EXPECT_EQ(m_->active().matchThresholdBase, 20000.0);
}

TEST_F(TreeCreation, LevelFormulas) {
  // The base node level is level * (level + 5) / 2, for example 3 * 8 / 2 = 12. It needs no
  // created trees.
  const short baseNodeLevels[] = {0, 3, 7, 12, 18, 25, 33};
  for (short level = 0; level < 7; ++level)
    EXPECT_EQ(zebGetBaseNodeLevel(h_, level), baseNodeLevels[level]);

  zebCreate(h_, 288, 216, 3, 1, 1);
  EXPECT_EQ(zebGetNodeTotalLevels(h_), 1);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h_, 320, 240, frame.ptr(), nullptr);
  zeb64S value = 9;
  zebWrite_64S(h_, 16, 12, 288, 216, &value, false);
  EXPECT_EQ(zebGetTotalLevels(h_), 3);
  // After the write the depth is 3: 3 * 8 / 2 + 1 = 13.
  EXPECT_EQ(zebGetNodeTotalLevels(h_), 13);
  // Both are cut to 16 bits.
  m_->active().deepestLevel = 300;  // 300 * 305 / 2 + 1 = 45751
  EXPECT_EQ(zebGetNodeTotalLevels(h_), static_cast<short>(45751));
  // 45750 and 45751 exceed the short range, so both the getter and the expected value wrap the
  // same way when cast to short.
  EXPECT_EQ(zebGetBaseNodeLevel(h_, 300), static_cast<short>(45750));
}

TEST_F(TreeCreation, RestartingTheOptimisationTimerTakesTheCurrentTick) {
  zebCreate(h_, 40, 40, 0, 1, 1);
  // Zeroing first makes a stale start value fail the lower bound check.
  m_->timerStart = 0;
  // The tick is read before and after the call, so the stored start must lie between the two
  // reads.
  const double earliest = zeb::tickCount();
  zebRestartTimeForOptimization(h_);
  EXPECT_GE(m_->timerStart, earliest);
  EXPECT_LE(m_->timerStart, zeb::tickCount());
}

TEST_F(TreeCreation, CounterGettersReturnAllSixtyFourBits) {
  zebCreate(h_, 40, 40, 0, 1, 1);
  // These values need more than 32 bits, so a getter that narrows them would fail.
  m_->active().currentIndex = 0x123456789ABLL;
  m_->active().wrRdCounter = (int64_t{1} << 40) + 3;
  EXPECT_EQ(zebGetCurIndex(h_), 0x123456789ABLL);
  EXPECT_EQ(zebGetWrRdCounter(h_), (int64_t{1} << 40) + 3);
}

TEST_F(TreeCreation, ClearingATreeOfManyBasesLeavesItsRootAlone) {
  zebCreate(h_, 288, 216, 3, 2, 1);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h_, 320, 240, frame.ptr(), nullptr);
  zeb64S value = 1;
  zebWrite_64S(h_, 16, 12, 288, 216, &value, true);
  // A copy of tree 0's descriptor, taken before tree 1 is filled, so later changes to tree 1 can
  // be told apart from tree 0.
  const zeb::TreeDesc firstTree = m_->descs[0];
  const size_t firstBases = m_->trees[0].bases.live();

  zebSetActiveTree(h_, 1);
  // Ids run on from the root's 1, so 1110 new bases end at id 1111.
  const int64_t lastId = fill(10, 7);  // 10 + 100 + 1000 bases
  ASSERT_EQ(zebGetTotalABases(h_), 1111);
  ASSERT_EQ(m_->trees[1].bases.live(), 1111u);
  ASSERT_EQ(zebGetCurIndex(h_), lastId);
  // Each base gets its own root cluster, and filing under a parent adds clusters in the parent's
  // hierarchy, so clusters outnumber bases.
  ASSERT_GT(zebGetClustersTotal(h_), 1111);

  // Only the active tree, 1, is cleared.
  zebClearTreeData(h_);
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  EXPECT_EQ(zebGetCurIndex(h_), 1);
  EXPECT_EQ(zebGetClustersTotal(h_), 1);
  const zeb::TreeDesc& cleared = m_->descs[1];
  EXPECT_EQ(cleared.clusterKeyBytes, 0);
  EXPECT_EQ(cleared.baseKeyBytes, 0);
  const auto& tree = m_->trees[1];
  const auto& root = tree.bases[tree.root];
  EXPECT_EQ(tree.bases.live(), 1u);
  EXPECT_EQ(tree.clusters.live(), 1u);
  EXPECT_EQ(tree.inners.live(), 1u);
  // Every key pool of the cleared tree is emptied, which matches the zero key byte counters above.
  for (const zeb::KeyPool& keys : tree.keys) EXPECT_EQ(keys.live(), 0u);
  EXPECT_EQ(root.record.id, 1);
  EXPECT_EQ(tree.inners[root.inner].children.size, 0u);
  ASSERT_NE(tree.inners[root.inner].rootCluster, zeb::kNoNode);
  EXPECT_EQ(tree.clusters[tree.inners[root.inner].rootCluster].members.size, 0u);

  // The other tree is untouched.
  EXPECT_EQ(m_->descs[0].basesTotal, firstTree.basesTotal);
  EXPECT_EQ(m_->descs[0].clustersTotal, firstTree.clustersTotal);
  EXPECT_EQ(m_->trees[0].bases.live(), firstBases);

  // The cleared tree trains again from id 2.
  zebWrite_64S(h_, 16, 12, 288, 216, &value, false);
  // The cleared tree gets the root plus one base per level, ids 2 to 4, so the current index is 4.
  EXPECT_EQ(zebGetTotalABases(h_), 4);
  EXPECT_EQ(zebGetCurIndex(h_), 4);
  EXPECT_EQ(m_->trees[1].bases.live(), 4u);
}

TEST_F(TreeCreation, ClearingWithoutClustersKeepsNoClusters) {
  zebCreate(h_, 288, 216, 3, 1, 0);
  fill(4, 3);
  // fill(4, 3) adds 4 + 16 + 64 bases below the root.
  EXPECT_EQ(zebGetTotalABases(h_), 1 + 4 + 16 + 64);
  EXPECT_EQ(zebGetClustersTotal(h_), 0);
  zebClearTreeData(h_);
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  EXPECT_EQ(zebGetClustersTotal(h_), 0);
  // With clusters off, even the root has no root cluster after clearing.
  EXPECT_EQ(m_->rootClusterOf(*m_->activeRoot()), zeb::kNoNode);
  EXPECT_EQ(m_->activeSlot().clusters.live(), 0u);
}

TEST_F(TreeCreation, RecreationReleasesTheOldTreesAndTheFrame) {
  zebCreate(h_, 288, 216, 3, 3, 1);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h_, 320, 240, frame.ptr(), nullptr);
  for (int t = 0; t < 3; ++t) {
    zebSetActiveTree(h_, t);
    fill(5, 10 + t);
  }
  // This sets a per-tree parameter on the old trees; re-creation must not carry it over.
  zebSetParam(h_, ZEB_PARAM_MATCH_THRESHOLD_BASE, 1.0);
  zebCreate(h_, 80, 80, 2, 1, 0);
  EXPECT_EQ(m_->descs.size(), 1u);
  EXPECT_EQ(m_->trees.size(), 1u);
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  EXPECT_EQ(zebGetClustersTotal(h_), 0);
  EXPECT_EQ(zebGetBaseKeySize(h_).width, 80);
  EXPECT_EQ(m_->geometry.levels, 2);
  EXPECT_EQ(m_->active().matchThresholdBase, 20000.0);
  // Re-creation also drops the frame set earlier, so a new image must be set before the next
  // write.
  EXPECT_FALSE(m_->sourceSet);

  // zebDestroy releases the trees but not the handle: the getters return 0, and the level formula,
  // which needs no trees, still answers.
  zebDestroy(h_);
  EXPECT_FALSE(m_->created());
  EXPECT_EQ(zebGetTotalABases(h_), 0);
  EXPECT_EQ(zebGetBaseNodeLevel(h_, 2), 7);  // the handle stays open
}

TEST_F(TreeCreation, EveryKeyTypeBuildsAndReleasesItsTrees) {
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  // Each key type opens its own handle, so one type's trees never meet another's.
  zebtest::forEachKeyType([&](auto key) {
    using K = decltype(key);
    SCOPED_TRACE(K::kCode);
    unsigned short h = zebOpen(K::kCode);
    zebCreate(h, 288, 216, 3, 2, 1);
    zebSetImageAsArray(h, 320, 240, frame.ptr(), nullptr);
    const typename K::Value value = K::value(1);
    K::write(h, 16, 12, 288, 216, &value, true);
    EXPECT_GT(zebGetTotalABases(h), 3);
    EXPECT_GT(zebGetClustersTotal(h), 4);
    zebClearTreeData(h);
    EXPECT_EQ(zebGetTotalABases(h), 1);
    EXPECT_EQ(zebGetClustersTotal(h), 1);
    zebClose(h);
  });
}

#ifdef ZEB_TEST_HEAP_COUNT
// uordblks counts bytes allocated from the arenas and hblkhd counts bytes in mmap'd blocks;
// together they are the heap in use.
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// Create, fill, clear, re-create, destroy and close many times: the heap
// comes back each time. (Under the address sanitizer its leak check at exit
// does the counting instead.)
TEST(TreeLifecycle, CreateDestroyCloseCyclesGiveTheHeapBack) {
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  // Each cycle opens three handles, trains tree 0 of each from the frame, and fills tree 1
  // directly. It then releases them by three different paths, clearing, re-creating and
  // destroying, before closing all three.
  auto cycle = [&] {
    unsigned short handles[3];
    for (unsigned short& h : handles) {
      h = zebOpen(ZEB_KEY_64S);
      zebCreate(h, 288, 216, 3, 2, 1);
      zebSetImageAsArray(h, 320, 240, frame.ptr(), nullptr);
      // The handle number serves as the written value, so each handle stores a different value.
      zeb64S value = h;
      for (int x = 0; x <= 32; x += 8) zebWrite_64S(h, x, 12, 288, 216, &value, true);
      auto* m = static_cast<M*>(zeb::resolve(h));
      zebSetActiveTree(h, 1);
      std::mt19937 random(h);
      int64_t id = 1;
      // 225 elements is the 15 x 15 key of level 3, the largest of the three levels, so one buffer
      // serves all of them.
      std::vector<int16_t> key(225);
      for (int i = 0; i < 200; ++i) {
        NodeId parent = m->activeRootId();
        for (int level = 1; level <= 3; ++level) {
          // Elements fall in -1000 .. 1000, so keys in a chain stay near one another relative to
          // the 3000 threshold.
          for (int16_t& e : key) e = static_cast<int16_t>(random() % 2001) - 1000;
          M::Record r;
          r.id = ++id;
          r.initialThreshold = r.currentThreshold = 3000;
          // Each new base becomes the parent of the next, so every iteration builds one chain of
          // three bases below the root.
          parent = m->createBase(parent, zeb::Rect{}, key.data(), &r);
        }
      }
      // The index is written back so the tree's counter matches the last id given.
      m->active().currentIndex = id;
    }
    zebClearTreeData(handles[0]);
    zebCreate(handles[1], 160, 160, 0, 1, 1);
    zebDestroy(handles[2]);
    for (unsigned short h : handles) zebClose(h);
  };
  // The first cycle is left out of the measurement, so one-time allocations do not count as
  // growth.
  cycle();  // first use of OpenCV and the test framework settles
#ifdef ZEB_TEST_HEAP_COUNT
  const size_t before = heapInUse();
#endif
  for (int i = 0; i < 4; ++i) cycle();
#ifdef ZEB_TEST_HEAP_COUNT
  const size_t after = heapInUse();
  // 64 KiB of slack allows for allocator bookkeeping over four cycles while still catching trees
  // that are never freed.
  EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;
#endif
}

}  // namespace
