// The bulk find: each key of a batch looked up as find() looks it up, over
// batches of every length (shorter and longer than the map's prefetch
// group), with keys present, absent, erased, repeated and in shared chains,
// at rest and while a growth runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;

// A value no entry holds: what out[] starts with, so that a lookup that
// forgets to write its slot shows.
constexpr int kUnwritten = -999999;

// Looks `keys` up in bulk and one by one, and expects the same answers and
// a count of those found.
void expect_bulk_agrees_with_find(const Map& map, const std::vector<int>& keys) {
  std::vector<std::optional<int>> out(keys.size(), kUnwritten);
  const std::size_t found =
      map.find(std::span<const int>(keys), std::span<std::optional<int>>(out));
  std::size_t want_found = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::optional<int> want = map.find(keys[i]);
    if (want) ++want_found;
    ASSERT_EQ(out[i], want) << "key " << keys[i] << " at " << i;
  }
  EXPECT_EQ(found, want_found);
}

TEST(BulkFind, AgreesWithFindForEveryBatch) {
  // 16 slots: chains of keys k, k + 16, k + 32; then 16 erased (a tombstone
  // in the middle of chain 0) and 3 erased (an empty-valued head).
  Map map(/*initial_capacity=*/16);
  map.reserve(12);
  for (int key : {0, 16, 32, 1, 17, 2, 3, 4, 5, 21, 37, 6}) ASSERT_TRUE(map.insert(key, 10 * key));
  ASSERT_TRUE(map.erase(16));
  ASSERT_TRUE(map.erase(3));
  ASSERT_EQ(map.capacity(), 16u);
  std::vector<int> long_batch;  // past several prefetch groups, with a partial last one
  long_batch.reserve(101);
  for (int i = 0; i < 101; ++i) long_batch.push_back((i * 7) % 50 - 5);
  struct Case {
    const char* what;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one present", {21}},
      {"one absent", {99}},
      {"erased", {16, 3}},
      {"one chain, tail first", {32, 16, 0, 48}},
      {"repeats", {5, 5, 99, 5, 37, 37}},
      {"negative and absent", {-1, -16, 2147483647}},
      {"all present", {0, 32, 1, 17, 2, 4, 5, 21, 37, 6}},
      {"a group and one", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"long", long_batch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(expect_bulk_agrees_with_find(map, c.keys));
  }
  EXPECT_FALSE(TestAccess::thread_pinned()) << "the bulk find left the thread pinned";
}

TEST(BulkFind, SpansOfDifferentLengthsLookUpAsManyKeysAsTheShorterHolds) {
  Map map(/*initial_capacity=*/16);
  for (int key = 0; key < 10; ++key) ASSERT_TRUE(map.insert(key, key + 100));
  const std::vector<int> keys = {1, 2, 3, 40, 5};
  {
    SCOPED_TRACE("more results than keys: the rest are left as they were");
    std::vector<std::optional<int>> out(8, kUnwritten);
    EXPECT_EQ(map.find(std::span<const int>(keys), std::span<std::optional<int>>(out)), 4u);
    const std::vector<std::optional<int>> want = {101, 102,        103,        std::nullopt,
                                                  105, kUnwritten, kUnwritten, kUnwritten};
    EXPECT_EQ(out, want);
  }
  {
    SCOPED_TRACE("fewer results than keys: only that many are looked up");
    std::vector<std::optional<int>> out(2, kUnwritten);
    EXPECT_EQ(map.find(std::span<const int>(keys), std::span<std::optional<int>>(out)), 2u);
    EXPECT_EQ(out, (std::vector<std::optional<int>>{101, 102}));
  }
}

// The table a lookup reads depends on the growth: the old chain until it is
// migrated, else the new table at the key's new index. Rounds of a growth
// from 1024 slots that the last insert starts, looked up at once in bulk.
TEST(BulkFind, DuringAGrowthFindsEveryEntry) {
  std::vector<int> keys;
  keys.reserve(820);
  for (int key = -20; key < 800; ++key) keys.push_back(key);
  for (int round = 0; round < 20; ++round) {
    Map map(/*initial_capacity=*/1024);
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(key, -key));  // the last one grows
    std::vector<std::optional<int>> out(keys.size(), kUnwritten);
    EXPECT_EQ(map.find(std::span<const int>(keys), std::span<std::optional<int>>(out)), 769u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const int key = keys[i];
      ASSERT_EQ(out[i], key >= 0 && key < 769 ? std::optional<int>(-key) : std::nullopt)
          << "key " << key << " in round " << round;
    }
  }
}

}  // namespace
