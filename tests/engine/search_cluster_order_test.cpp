// The aligned search moves a frequently used leaf one place toward the front
// of its cluster per search; the root's clusters and the shifted search keep
// their order.
#include <gtest/gtest.h>

#include <vector>

#include "TreeViews.h"
#include "frame/KeyImage.h"
#include "tree/NearestChild.h"

namespace {

using M = zeb::Memory<8>;
using zeb::NodeId;

class ClusterOrder : public ::testing::Test {
 protected:
  void SetUp() override { m_.create(288, 216, 2, 1, true); }

  // A child with an all-zero key (so siblings share one deepest cluster).
  NodeId add(NodeId parent, int32_t useCount) {
    const int level = m_.base(parent).level + 1;
    std::vector<int16_t> key(static_cast<size_t>(m_.keyW(level)) * m_.keyH(level), 0);
    M::Record record;
    record.id = ++lastId_;
    record.useCount = useCount;
    record.initialThreshold = record.currentThreshold = 1000;
    return m_.createBase(parent, zeb::Rect{}, key.data(), &record);
  }
  std::vector<NodeId> order(NodeId b) const { return zebtest::liveMembers(m_, m_.base(b).home); }
  // One nearest-child walk below `parent`, as the aligned (reorder) or the
  // shifted search runs it.
  zeb::StepResult walk(NodeId parent, bool reorder) {
    int shift = 0;
    return m_.nearestChild(
        parent, false, reorder,
        [](const int16_t*, int32_t, int* s) {
          *s = 0;
          return 0;  // all tie
        },
        &shift);
  }

  M m_;
  int64_t lastId_ = 1;
};

TEST_F(ClusterOrder, UsedLeavesMoveOnePlaceForwardPerAlignedSearch) {
  NodeId a = add(m_.activeRootId(), 0);
  NodeId b1 = add(a, 1);  // leaves: their use counts become their use totals
  NodeId b2 = add(a, 5);
  NodeId b3 = add(a, 3);
  ASSERT_EQ(m_.base(b1).home, m_.base(b3).home);
  ASSERT_EQ(order(b1), (std::vector<NodeId>{b1, b2, b3}));

  // Ties go to the first member met, before any swap takes effect.
  EXPECT_EQ(walk(a, true).best, b1);
  EXPECT_EQ(order(b1), (std::vector<NodeId>{b2, b3, b1}));
  EXPECT_EQ(walk(a, true).best, b2);
  EXPECT_EQ(order(b1), (std::vector<NodeId>{b2, b3, b1}));  // already ordered by use

  m_.base(b1).useTotal = 9;
  walk(a, false);  // the shifted search never reorders
  EXPECT_EQ(order(b1), (std::vector<NodeId>{b2, b3, b1}));
  walk(a, true);
  EXPECT_EQ(order(b1), (std::vector<NodeId>{b2, b1, b3}));
}

TEST_F(ClusterOrder, TheRootsClustersKeepTheirOrder) {
  NodeId c1 = add(m_.activeRootId(), 0);
  NodeId c2 = add(m_.activeRootId(), 0);
  m_.base(c2).useTotal = 100;
  walk(m_.activeRootId(), true);
  EXPECT_EQ(order(c1), (std::vector<NodeId>{c1, c2}));
}

}  // namespace
