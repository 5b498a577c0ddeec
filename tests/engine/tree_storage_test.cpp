// The tree's pools: a small tree holds little memory, a growing one keeps
// every element's address and value, and freed slots are reused.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "tree/Storage.h"

namespace {

struct Item {
  uint32_t value;
  uint32_t pad[3];
};

TEST(TreeStorage, APoolOfAFewElementsHoldsAFewElementsOfMemory) {
  zeb::Pool<Item, 12> pool;
  pool.add();
  EXPECT_LE(pool.capacityBytes(), 16 * sizeof(Item));

  zeb::KeyPool keys;
  keys.init(756, 760);
  keys.add();
  EXPECT_LE(keys.capacityBytes(), 16 * (760 * sizeof(int16_t) + 1));
}

TEST(TreeStorage, GrowingPoolsKeepAddressesAndValuesAndReuseFreedSlots) {
  constexpr int kCount = 20000;  // several whole chunks after the small ones
  zeb::Pool<Item, 12> pool;
  zeb::KeyPool keys;
  keys.init(5, 8);
  std::vector<zeb::NodeId> ids;
  std::vector<const Item*> items;
  std::vector<uint32_t> slots;
  std::vector<const int16_t*> keyAddresses;
  for (int i = 0; i < kCount; ++i) {
    const zeb::NodeId id = pool.add();
    pool[id].value = static_cast<uint32_t>(i);
    ids.push_back(id);
    items.push_back(&pool[id]);
    const uint32_t slot = keys.add();
    keys.at(slot)[0] = static_cast<int16_t>(i);
    keys.at(slot)[4] = static_cast<int16_t>(-i);
    slots.push_back(slot);
    keyAddresses.push_back(keys.at(slot));
  }
  EXPECT_EQ(std::set<zeb::NodeId>(ids.begin(), ids.end()).size(), size_t{kCount});
  EXPECT_EQ(std::set<uint32_t>(slots.begin(), slots.end()).size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(&pool[ids[i]], items[i]);
    ASSERT_EQ(pool[ids[i]].value, static_cast<uint32_t>(i));
    ASSERT_EQ(keys.at(slots[i]), keyAddresses[i]);
    ASSERT_EQ(keys.at(slots[i])[0], static_cast<int16_t>(i));
    ASSERT_EQ(keys.at(slots[i])[4], static_cast<int16_t>(-i));
    ASSERT_EQ(keys.at(slots[i])[7], 0);  // padding stays zero
  }
  // Whole chunks once grown: the memory stays near what is held.
  EXPECT_LE(pool.capacityBytes(), 2 * kCount * sizeof(Item));

  pool.remove(ids[123]);
  EXPECT_EQ(pool.add(), ids[123]);
  EXPECT_EQ(pool[ids[123]].value, 0u);  // value-initialised again
  keys.drop(slots[77]);
  EXPECT_EQ(keys.add(), slots[77]);
  EXPECT_EQ(keys.at(slots[77])[0], 0);
  EXPECT_EQ(pool.live(), size_t{kCount});
  EXPECT_EQ(keys.live(), size_t{kCount});
}

}  // namespace
