// The aligned search moves a frequently used leaf one place toward the front
// of its cluster per search; the root's clusters and the shifted search keep
// their order.
#include <gtest/gtest.h>

#include <vector>

#include "frame/KeyImage.h"
#include "tree/NearestChild.h"

namespace {

using M = zeb::Memory<8>;
using Base = M::BaseT;

class ClusterOrder : public ::testing::Test {
 protected:
  void SetUp() override { m_.create(288, 216, 2, 1, true); }

  // A child with an all-zero key (so siblings share one deepest cluster).
  Base* add(Base* parent, int32_t useCount) {
    const int level = parent->level + 1;
    std::vector<int16_t> key(static_cast<size_t>(m_.keyW(level)) * m_.keyH(level), 0);
    M::Record record;
    record.id = ++lastId_;
    record.useCount = useCount;
    record.initialThreshold = record.currentThreshold = 1000;
    return m_.createBase(parent, zeb::Rect{}, key.data(), &record);
  }
  std::vector<Base*> order(const Base* b) const {
    std::vector<Base*> out;
    for (zeb::Node* n : b->rootCluster->home->members.items)
      if (n) out.push_back(static_cast<Base*>(n));
    return out;
  }
  // One nearest-child walk below `parent`, as the aligned (reorder) or the
  // shifted search runs it.
  zeb::StepResult<8> walk(Base* parent, bool reorder) {
    int shift = 0;
    return m_.nearestChild(
        parent, false, reorder,
        [](const zeb::Node* n, int32_t, int* s) {
          *s = 0;
          return zeb::keyDistance(n->key.get(), n->key.get(), n->n);  // 0: all tie
        },
        &shift);
  }

  M m_;
  int64_t lastId_ = 1;
};

TEST_F(ClusterOrder, UsedLeavesMoveOnePlaceForwardPerAlignedSearch) {
  Base* a = add(m_.activeRoot(), 0);
  Base* b1 = add(a, 1);  // leaves: their use counts become their use totals
  Base* b2 = add(a, 5);
  Base* b3 = add(a, 3);
  ASSERT_EQ(b1->rootCluster->home, b3->rootCluster->home);
  ASSERT_EQ(order(b1), (std::vector<Base*>{b1, b2, b3}));

  // Ties go to the first member met, before any swap takes effect.
  EXPECT_EQ(walk(a, true).best, b1);
  EXPECT_EQ(order(b1), (std::vector<Base*>{b2, b3, b1}));
  EXPECT_EQ(walk(a, true).best, b2);
  EXPECT_EQ(order(b1), (std::vector<Base*>{b2, b3, b1}));  // already ordered by use

  b1->rootCluster->useTotal = 9;
  walk(a, false);  // the shifted search never reorders
  EXPECT_EQ(order(b1), (std::vector<Base*>{b2, b3, b1}));
  walk(a, true);
  EXPECT_EQ(order(b1), (std::vector<Base*>{b2, b1, b3}));
}

TEST_F(ClusterOrder, TheRootsClustersKeepTheirOrder) {
  Base* c1 = add(m_.activeRoot(), 0);
  Base* c2 = add(m_.activeRoot(), 0);
  c2->rootCluster->useTotal = 100;
  walk(m_.activeRoot(), true);
  EXPECT_EQ(order(c1), (std::vector<Base*>{c1, c2}));
}

}  // namespace
