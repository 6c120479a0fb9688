// Single-thread behaviour of the point operations and the views: placement,
// chain order, tombstones, results and sizes.

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
using State = TestAccess::State;

TEST(PointOperations, FreshMapIsEmpty) {
  Map map(/*initial_capacity=*/1024);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.keys().empty());
  EXPECT_TRUE(map.entries().empty());
  // Key 0 is the probe because an empty slot whose zero bits were read as an entry would show up
  // as exactly this key.
  EXPECT_EQ(map.find(0), std::nullopt);
}

TEST(PointOperations, KeyLandsInStandardHashModuloCapacity) {
  struct Case {
    int key;
    std::uint64_t capacity;
    std::uint64_t slot;
  };
  // Negative keys are sign-extended to 64 bits before the modulo. For -1 the hash is 2^64 - 1, and
  // 2^64 leaves 616 modulo 1000, so the slot is 615; a hash widened from 32 unsigned bits would
  // give 295. INT_MIN becomes 2^64 - 2^31, a multiple of 1024, hence slot 0.
  const Case cases[] = {
      {1024, 1024, 0}, {1025, 1024, 1},    {-1, 1024, 1023}, {0, 1024, 0},
      {-1, 1000, 615}, {INT_MIN, 1024, 0}, {7, 3, 1},        {-2, 3, 2},
  };
  Map map(/*initial_capacity=*/1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " capacity " << c.capacity);
    // The capacity is passed in, so one map of 1024 serves every case and nothing has to be
    // inserted.
    EXPECT_EQ(TestAccess::slot_of(map, c.key, c.capacity), c.slot);
  }
}

// The steps build on each other: each refused call is followed by a find or size check showing
// that it changed nothing.
TEST(PointOperations, EachOperationReportsWhetherItTookEffect) {
  Map map(/*initial_capacity=*/1024);
  EXPECT_TRUE(map.insert(1, 1));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(1), 1);

  EXPECT_FALSE(map.insert(1, 99)) << "insert never replaces";
  EXPECT_EQ(map.find(1), 1);
  EXPECT_EQ(map.size(), 1u);

  EXPECT_FALSE(map.update(2, 5)) << "update never adds";
  EXPECT_EQ(map.find(2), std::nullopt);
  EXPECT_TRUE(map.update(1, 7));
  EXPECT_EQ(map.find(1), 7);
  EXPECT_EQ(map.size(), 1u);

  EXPECT_FALSE(map.erase(2));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.erase(1));
  EXPECT_EQ(map.find(1), std::nullopt);
  EXPECT_FALSE(map.erase(1));
  EXPECT_FALSE(map.update(1, 3)) << "an erased key is absent";
  EXPECT_EQ(map.size(), 0u);
}

TEST(PointOperations, ExtremeKeysAndValuesRoundTrip) {
  const std::pair<int, int> cases[] = {{0, 0}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MIN}, {-1, -1}};
  // At capacity 4, keys 0 and INT_MIN both map to slot 0, and INT_MAX and -1 to slot 3, so the
  // extremes also collide.
  Map map(/*initial_capacity=*/4);
  for (const auto& [key, value] : cases) EXPECT_TRUE(map.insert(key, value));
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(map.find(key), value);
    // Flipping the low bit gives a value that differs from the stored one without overflowing at
    // INT_MAX.
    EXPECT_FALSE(map.insert(key, value ^ 1));
  }
  EXPECT_EQ(map.size(), std::size(cases));
}

TEST(PointOperations, OtherSmallIntegralTypesWork) {
  lfm::LockFreeMap<std::uint32_t, std::int16_t> map(/*initial_capacity=*/2);
  // A key of all one bits and a key of all zero bits must both be usable as ordinary keys.
  EXPECT_TRUE(map.insert(0xFFFF'FFFFu, -5));
  EXPECT_TRUE(map.insert(0u, 32767));
  EXPECT_EQ(map.find(0xFFFF'FFFFu), std::int16_t{-5});
  EXPECT_EQ(map.find(0u), std::int16_t{32767});
  EXPECT_EQ(map.keys().size(), 2u);
}

TEST(PointOperations, CollidingKeysAreIndependent) {
  Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(1, 10));
  // 1025 % 1024 is 1, so this key queues behind key 1, and after key 1 is erased lookups and
  // updates must still get past its tombstone.
  ASSERT_TRUE(map.insert(1025, 20));
  EXPECT_TRUE(map.update(1025, 21));
  EXPECT_EQ(map.find(1), 10);
  EXPECT_TRUE(map.erase(1));
  EXPECT_EQ(map.find(1025), 21);
  EXPECT_EQ(map.find(1), std::nullopt);
  EXPECT_TRUE(map.update(1025, 22));
  EXPECT_EQ(map.entries(), (std::vector<std::pair<int, int>>{{1025, 22}}));
}

TEST(PointOperations, ViewsListSlotOrderThenChainOrder) {
  Map map(/*initial_capacity=*/1024);
  // The slots are 1, 1, 3, 1023 and 0, so 1024 is listed first though it was inserted last, while
  // 1 stays ahead of 1025 by insertion order.
  for (int key : {1, 1025, 3, -1, 1024}) ASSERT_TRUE(map.insert(key, key * 2));
  EXPECT_EQ(map.keys(), (std::vector<int>{1024, 1, 1025, 3, -1}));
  EXPECT_EQ(map.entries(), (std::vector<std::pair<int, int>>{
                               {1024, 2048}, {1, 2}, {1025, 2050}, {3, 6}, {-1, -2}}));
}

TEST(PointOperations, ErasedEntryVanishesFromViewsAndStaysAsTombstone) {
  Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(1, 1));
  ASSERT_TRUE(map.insert(1025, 2));
  ASSERT_TRUE(map.erase(1));
  EXPECT_EQ(map.keys(), (std::vector<int>{1025}));
  const auto chain = TestAccess::chain(map, 1);
  // A shorter chain must end the test here, since the lines below index both nodes.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].state, State::kDeleted);
  EXPECT_EQ(chain[1].state, State::kLive);
}

TEST(PointOperations, ReinsertAfterEraseRevivesTheTombstoneInItsPlace) {
  Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(5, 1));
  ASSERT_TRUE(map.insert(1029, 3));  // same slot, behind key 5
  ASSERT_TRUE(map.erase(5));
  EXPECT_TRUE(map.insert(5, 2));
  EXPECT_FALSE(map.insert(5, 9)) << "revived once, present now";
  EXPECT_EQ(map.find(5), 2);
  EXPECT_EQ(map.size(), 2u);
  // The key takes its old node back: one node per key, listed where it was.
  const auto chain = TestAccess::chain(map, 5);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].key_bits, 5u);
  EXPECT_EQ(chain[0].state, State::kLive);
  EXPECT_EQ(chain[1].key_bits, 1029u);
  EXPECT_EQ(map.keys(), (std::vector<int>{5, 1029}));
  EXPECT_EQ(map.entries(), (std::vector<std::pair<int, int>>{{5, 2}, {1029, 3}}));
}

TEST(PointOperations, ZeroCapacityIsTakenAsOne) {
  Map map(/*initial_capacity=*/0);
  // Checked before the insert, which could start a growth and change the capacity.
  EXPECT_EQ(TestAccess::capacity(map), 1u);
  EXPECT_TRUE(map.insert(3, 3));
  EXPECT_EQ(map.find(3), 3);
}

TEST(PointOperations, ImpossibleCapacityThrowsLengthError) {
  // The request must be refused as a length error; a std::bad_alloc from trying to allocate it
  // would fail the test.
  EXPECT_THROW(Map(UINT64_MAX), std::length_error);
}

}  // namespace
