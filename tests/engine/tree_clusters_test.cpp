// Filing child bases into their parent's cluster hierarchy and splitting
// clusters as they fill, with synthetic keys filed through the restoring form
// of base creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "TreeViews.h"
#include "tree/Tree.h"

namespace {

using M = zeb::Memory<8>;
using zeb::NodeId;
using Ids = std::vector<NodeId>;

class ClusterFiling : public ::testing::Test {
 protected:
  // Key sizes 3 x 3, 7 x 7 and 15 x 15 at levels 1 to 3; the root has
  // 3 cluster levels, a level-1 base 4 and a level-2 base 5.
  void SetUp() override {
    m_.create(288, 216, 3, 1, true);
    root_ = m_.activeRootId();
  }

  // Files a child with the given leading key elements (the rest 0).
  NodeId add(NodeId parent, std::vector<int16_t> lead, int32_t threshold, int32_t useCount = 0) {
    const int level = m_.base(parent).level + 1;
    std::vector<int16_t> key(static_cast<size_t>(m_.keyW(level)) * m_.keyH(level), 0);
    std::copy(lead.begin(), lead.end(), key.begin());
    M::Record record;
    record.id = ++lastId_;
    record.useCount = useCount;
    record.initialThreshold = record.currentThreshold = threshold;
    NodeId b = m_.createBase(parent, zeb::Rect{}, key.data(), &record);
    EXPECT_NE(b, zeb::kNoNode);
    return b;
  }
  NodeId deepestOf(NodeId b) const { return m_.base(b).home; }
  NodeId rootClusterOf(NodeId b) const { return m_.rootClusterOf(m_.base(b)); }
  Ids liveClusters(NodeId c) const { return zebtest::liveMembers(m_, c); }
  Ids liveMembers(NodeId c) const { return zebtest::liveMembers(m_, c); }
  Ids memberEntries(NodeId c) const { return zebtest::entries(m_, m_.cluster(c).members); }
  std::vector<int16_t> keyOf(NodeId cluster) const { return zebtest::keyOfCluster(m_, cluster); }
  std::vector<int16_t> baseKeyOf(NodeId b) const { return zebtest::keyOfBase(m_, b); }
  const zeb::ClusterNode& cluster(NodeId c) const { return m_.cluster(c); }
  bool hasSubClusters(NodeId c) const {
    return cluster(c).level < M::clusterLevelsOf(m_.base(m_.ownerOf(c)).level);
  }
  // Clusters of a base's hierarchy, its root cluster included.
  int ownedClusters(NodeId b) const {
    const NodeId rc = rootClusterOf(b);
    if (rc == zeb::kNoNode) return 1;
    const int levels = M::clusterLevelsOf(m_.base(b).level);
    auto count = [&](auto& self, NodeId c) -> int {
      int n = 1;
      if (cluster(c).level < levels)
        for (NodeId m : liveMembers(c)) n += self(self, m);
      return n;
    };
    return count(count, rc);
  }
  int64_t lastClusterId(NodeId b) const {
    const auto& inner = m_.innerOf(m_.base(b));
    return inner.firstSerial + inner.serials;
  }
  int clustersTotal() { return m_.active().clustersTotal; }

  M m_;
  NodeId root_ = zeb::kNoNode;
  int64_t lastId_ = 1;
};

TEST(ClusterFactors, FallFromTheRootClusterToTheDeepestLevel) {
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(3, 0), 2.6);
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(3, 1), 1.9);
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(3, 2), 1.2);
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(4, 3), 1.2);
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(5, 2), 1.9);
  EXPECT_DOUBLE_EQ(zeb::clusterFactor(1, 0), 1.2);
}

TEST_F(ClusterFiling, FirstChildCreatesOneClusterPerLevelBelowTheRootCluster) {
  // Parents at levels 0, 1 and 2 have 3, 4 and 5 cluster levels. A cluster
  // made under a cluster of level q takes truncate(1001 * factor[q]).
  struct Case {
    int clusterLevels;
    std::vector<int32_t> thresholds;  // cluster levels 2 .. CL
  } cases[] = {{3, {1901, 1201}}, {4, {2135, 1668, 1201}}, {5, {2252, 1901, 1551, 1201}}};
  NodeId parent = root_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusterLevels);
    ASSERT_EQ(M::clusterLevelsOf(m_.base(parent).level), c.clusterLevels);
    const int ownedBefore = ownedClusters(parent), totalBefore = clustersTotal();
    NodeId child = add(parent, {5, -6, 7}, 1001);
    EXPECT_EQ(ownedClusters(parent) - ownedBefore, c.clusterLevels - 1);
    // ... and the child's own root cluster.
    EXPECT_EQ(clustersTotal() - totalBefore, c.clusterLevels - 1 + 1);

    NodeId q = rootClusterOf(parent);
    EXPECT_EQ(cluster(q).level, 1);
    for (int level = 2; level <= c.clusterLevels; ++level) {
      auto members = liveClusters(q);
      ASSERT_EQ(members.size(), 1u) << "level " << level;
      const NodeId next = members[0];
      EXPECT_EQ(cluster(next).level, level);
      EXPECT_EQ(cluster(next).parent, q);
      EXPECT_EQ(hasSubClusters(next), level < c.clusterLevels);
      EXPECT_EQ(cluster(next).threshold, c.thresholds[level - 2]) << "level " << level;
      EXPECT_EQ(keyOf(next), baseKeyOf(child));
      q = next;
    }
    EXPECT_EQ(liveMembers(q), Ids{child});
    EXPECT_EQ(deepestOf(child), q);
    EXPECT_EQ(zebtest::childEntries(m_, child).size(), 0u);
    EXPECT_EQ(M::clusterLevelsOf(m_.base(child).level), c.clusterLevels + 1);
    parent = child;
  }
}

TEST_F(ClusterFiling, SecondChildWithTheSameKeyJoinsTheFirstsDeepestCluster) {
  NodeId first = add(root_, {100, 200, -300}, 1000);
  const int owned = ownedClusters(root_), total = clustersTotal();
  NodeId second = add(root_, {100, 200, -300}, 10);
  EXPECT_EQ(ownedClusters(root_), owned);
  EXPECT_EQ(clustersTotal(), total + 1);  // its own root cluster only
  EXPECT_EQ(deepestOf(second), deepestOf(first));
  EXPECT_EQ(liveMembers(deepestOf(first)), (Ids{first, second}));
  EXPECT_EQ(zebtest::childEntries(m_, root_), (Ids{first, second}));
}

TEST_F(ClusterFiling, DistanceEqualToAThresholdDoesNotEnter) {
  // The first child's clusters: level 2 with threshold 1900, level 3 with 1200.
  struct Case {
    int16_t distance;
    size_t levelTwoClusters, levelThreeClustersInFirst;
    bool sharesDeepest;
  } cases[] = {
      {1900, 2, 1, false}, {1899, 1, 2, false}, {1200, 1, 2, false},
      {1199, 1, 1, true},  {0, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    m_.create(288, 216, 3, 1, true);
    root_ = m_.activeRootId();
    NodeId first = add(root_, {0, 0, 0}, 1000);
    const NodeId levelTwo = liveClusters(rootClusterOf(root_))[0];
    ASSERT_EQ(cluster(levelTwo).threshold, 1900);
    ASSERT_EQ(cluster(liveClusters(levelTwo)[0]).threshold, 1200);
    // Spread the distance over two elements.
    NodeId second = add(root_,
                        {static_cast<int16_t>(c.distance / 2), 0,
                         static_cast<int16_t>(-(c.distance - c.distance / 2))},
                        1000);
    EXPECT_EQ(liveClusters(rootClusterOf(root_)).size(), c.levelTwoClusters);
    EXPECT_EQ(liveClusters(levelTwo).size(), c.levelThreeClustersInFirst);
    EXPECT_EQ(deepestOf(second) == deepestOf(first), c.sharesDeepest);
  }
}

TEST_F(ClusterFiling, FullDeepestClusterSplitsOnTheNextInsertion) {
  // Four children within 1200 of the first fill one level-3 cluster.
  NodeId c1 = add(root_, {0, 0}, 1000);
  NodeId c2 = add(root_, {100, -51}, 1010);
  NodeId c3 = add(root_, {1000, 0}, 1020);
  NodeId c4 = add(root_, {1100, 0}, 1030);
  NodeId levelTwo = liveClusters(rootClusterOf(root_))[0];
  NodeId full = deepestOf(c1);
  ASSERT_EQ(liveMembers(full), (Ids{c1, c2, c3, c4}));
  const int owned = ownedClusters(root_), total = clustersTotal();
  const int64_t serial = lastClusterId(root_);

  // Seeds c1 and c4 (furthest apart); c1 and c2 stay, c3 and c4 move (equal
  // groups: the second moves); the kept centre is the mean of c1 and c2
  // truncated toward zero.
  NodeId c5 = add(root_, {0, 0}, 1040);
  EXPECT_EQ(ownedClusters(root_), owned + 1);
  EXPECT_EQ(clustersTotal(), total + 1 + 1);
  std::vector<int16_t> keptKey(9, 0);
  keptKey[0] = 50;
  keptKey[1] = -25;
  EXPECT_EQ(keyOf(full), keptKey);
  EXPECT_EQ(cluster(full).threshold, 1000);  // the kept seed's own threshold
  EXPECT_EQ(liveMembers(full), (Ids{c1, c2, c5}));
  EXPECT_EQ(cluster(full).members.size, 5u);  // two holes, then c5 appended
  EXPECT_EQ(cluster(full).members.holeCount, 2);

  auto siblings = liveClusters(levelTwo);
  ASSERT_EQ(siblings.size(), 2u);
  EXPECT_EQ(siblings[0], full);
  NodeId moved = siblings[1];
  std::vector<int16_t> movedKey(9, 0);
  movedKey[0] = 1050;
  EXPECT_EQ(keyOf(moved), movedKey);
  EXPECT_EQ(cluster(moved).threshold, 1236);  // 1030 * factor 1.2 of the level-2 parent
  EXPECT_EQ(cluster(moved).level, 3);
  EXPECT_FALSE(hasSubClusters(moved));
  EXPECT_EQ(cluster(moved).parent, levelTwo);
  EXPECT_EQ(m_.clusterId(m_.base(root_), cluster(moved)), serial + 1);
  EXPECT_EQ(liveMembers(moved), (Ids{c3, c4}));
  EXPECT_EQ(deepestOf(c3), moved);
  EXPECT_EQ(deepestOf(c4), moved);
  EXPECT_EQ(deepestOf(c5), full);
  // The child list keeps its order.
  EXPECT_EQ(zebtest::childEntries(m_, root_), (Ids{c1, c2, c3, c4, c5}));

  // Counting the members before the next filing remembers the last hole
  // passed; the next member goes into it.
  NodeId c6 = add(root_, {0, 0}, 1050);
  EXPECT_EQ(memberEntries(full), (Ids{c1, c2, zeb::kNoNode, c6, c5}));
  EXPECT_EQ(cluster(full).members.holeCount, 1);
}

TEST_F(ClusterFiling, FullLevelTwoClusterSplitsOnTheNextInsertion) {
  // Four level-3 clusters in one level-2 cluster: each child is 1300 from
  // the first (below 1900, not below 1200).
  NodeId a = add(root_, {0, 0}, 1000);
  NodeId b = add(root_, {1300, 0}, 1000);
  NodeId c = add(root_, {-1300, 0}, 1010);
  NodeId d = add(root_, {0, 1300}, 1000);
  NodeId levelTwo = liveClusters(rootClusterOf(root_))[0];
  const auto subs = liveClusters(levelTwo);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(cluster(subs[2]).threshold, 1212);
  NodeId movingSub = deepestOf(b);
  ASSERT_EQ(movingSub, subs[1]);

  // Seeds: the first pair 2600 apart, (b, c). a ties and goes with c, as
  // does d: b moves out alone.
  NodeId e = add(root_, {0, 0}, 1000);
  std::vector<int16_t> keptKey(9, 0);
  keptKey[0] = -433;
  keptKey[1] = 433;
  EXPECT_EQ(keyOf(levelTwo), keptKey);
  EXPECT_EQ(cluster(levelTwo).threshold, 1212);  // seed c's cluster threshold
  EXPECT_EQ(liveClusters(levelTwo), (Ids{subs[0], subs[2], subs[3]}));

  auto top = liveClusters(rootClusterOf(root_));
  ASSERT_EQ(top.size(), 2u);
  NodeId sibling = top[1];
  std::vector<int16_t> siblingKey(9, 0);
  siblingKey[0] = 1300;
  EXPECT_EQ(keyOf(sibling), siblingKey);
  EXPECT_EQ(cluster(sibling).threshold, 2280);  // 1200 * factor 1.9 of the root cluster
  EXPECT_EQ(cluster(sibling).level, 2);
  EXPECT_TRUE(hasSubClusters(sibling));
  EXPECT_EQ(liveClusters(sibling), Ids{movingSub});
  EXPECT_EQ(cluster(movingSub).parent, sibling);
  EXPECT_EQ(deepestOf(b), movingSub);
  // e went on through the split cluster to a's.
  EXPECT_EQ(deepestOf(e), deepestOf(a));
  (void)c;
  (void)d;
}

TEST_F(ClusterFiling, ClustersOfEqualKeysNeverSplit) {
  Ids children;
  for (int i = 0; i < 9; ++i) children.push_back(add(root_, {42, -42, 42}, 1000 + i));
  const NodeId deepest = deepestOf(children[0]);
  EXPECT_EQ(liveMembers(deepest).size(), 9u);
  for (NodeId b : children) EXPECT_EQ(deepestOf(b), deepest);
  EXPECT_EQ(ownedClusters(root_), 3);
}

TEST_F(ClusterFiling, SplitWhoseGroupEmptiesDuringTheRoundsLeavesTheClusterWhole) {
  // Seeds (5, -1) and (6, -3). After the second round every member is at
  // least as close to the second centre: the first group stays empty
  // through the remaining rounds. Nothing is split off and no empty
  // cluster is made.
  NodeId c1 = add(root_, {5, -1}, 1000);
  NodeId c2 = add(root_, {6, -3}, 1000);
  NodeId c3 = add(root_, {5, -2}, 1000);
  NodeId c4 = add(root_, {4, -2}, 1000);
  NodeId full = deepestOf(c1);
  const std::vector<int16_t> keyBefore = keyOf(full);
  const int owned = ownedClusters(root_);
  NodeId c5 = add(root_, {5, -1}, 1000);
  EXPECT_EQ(ownedClusters(root_), owned);
  EXPECT_EQ(keyOf(full), keyBefore);
  EXPECT_EQ(cluster(full).threshold, 1200);
  EXPECT_EQ(liveMembers(full), (Ids{c1, c2, c3, c4, c5}));
  for (NodeId q : liveClusters(liveClusters(rootClusterOf(root_))[0]))
    EXPECT_FALSE(liveMembers(q).empty());
}

TEST_F(ClusterFiling, UseCountsOfLeavesClimbToTheRootBase) {
  NodeId one = add(root_, {1}, 1000);
  NodeId two = add(one, {2}, 1000);
  NodeId leaf = add(two, {3}, 1000, 5);
  NodeId other = add(two, {-3}, 1000, 7);
  EXPECT_EQ(m_.base(leaf).useTotal, 5);
  EXPECT_EQ(m_.base(other).useTotal, 7);
  EXPECT_EQ(m_.base(two).useTotal, 12);
  EXPECT_EQ(m_.base(one).useTotal, 12);
  EXPECT_EQ(m_.base(root_).useTotal, 12);
  EXPECT_EQ(cluster(deepestOf(leaf)).useTotal, 12);  // same key neighbourhood, one cluster
  // Bases above the last level are filed without a use count.
  add(root_, {9}, 1000, 100);
  EXPECT_EQ(m_.base(root_).useTotal, 12);
}

TEST_F(ClusterFiling, ReleasingAParentReleasesItsClusters) {
  for (int i = 0; i < 40; ++i) {
    NodeId b = add(root_, {static_cast<int16_t>(i * 700), static_cast<int16_t>(-i * 300)}, 900 + i);
    for (int j = 0; j < 6; ++j)
      add(b, {static_cast<int16_t>(j * 900), static_cast<int16_t>(i)}, 800);
  }
  EXPECT_EQ(m_.active().basesTotal, 1 + 40 + 240);
  EXPECT_GT(clustersTotal(), 281);
  EXPECT_GT(m_.active().clusterKeyBytes, 0);
  m_.clearActiveTree();
  EXPECT_EQ(m_.active().basesTotal, 1);
  EXPECT_EQ(clustersTotal(), 1);
  EXPECT_EQ(m_.active().clusterKeyBytes, 0);
  EXPECT_EQ(m_.active().baseKeyBytes, 0);
}

}  // namespace
