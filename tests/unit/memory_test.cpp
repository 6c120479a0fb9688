// Memory stays proportional to the live entries: tombstones left by churn are
// dropped by same-size rebuilds, and long chains of live keys trigger none.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "tombstones.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
using lfm::test::run_together;
using lfm::test::scaled;

TEST(Memory, SlidingWindowChurnStaysBounded) {
  struct Case {
    int threads;
    int window;  // live keys per thread
  };
  const Case cases[] = {{1, 1000}, {4, 250}, {4, 1}};
  const int keys_per_thread = scaled(200000, 20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, window " << c.window);
    Map map(/*initial_capacity=*/1024);
    run_together(c.threads, [&](int id) {
      const int base = id * keys_per_thread;
      for (int i = 0; i < keys_per_thread; ++i) {
        ASSERT_TRUE(map.insert(base + i, i));
        if (i >= c.window) {
          ASSERT_TRUE(map.erase(base + i - c.window));
        }
      }
    });
    TestAccess::wait_for_growth(map);
    const std::uint64_t live = static_cast<std::uint64_t>(c.threads) * c.window;
    EXPECT_EQ(map.size(), live);
    const std::uint64_t capacity = TestAccess::capacity(map);
    EXPECT_LE(capacity, 4 * std::max<std::uint64_t>(live, 1024));
    // Per chain: the tombstones its last insert walked past without asking
    // for a rebuild (fewer than the threshold), plus the keys that were live
    // in it then and were erased since (a window is smaller than the table,
    // so at most one per thread), plus one for a tombstone made in a
    // rebuild's target while the rebuild still copied. Without rebuilds the
    // chains would keep a tombstone of every key ever erased.
    const std::uint64_t per_chain = TestAccess::kTombstoneRebuildThreshold + c.threads;
    EXPECT_LE(TestAccess::node_count(map), capacity * per_chain);
  }
}

TEST(Memory, TombstonesInOneChainTriggerARebuildThatDropsThem) {
  Map map(/*initial_capacity=*/1024);
  const void* before = TestAccess::table_identity(map);
  // Keys of slot 7: seven tombstones in one chain, then a live key.
  const auto key = [](int i) { return 7 + 1024 * i; };
  std::map<int, int> expected;
  ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(map, 7, key, expected));
  ASSERT_EQ(TestAccess::table_identity(map), before) << "a rebuild came too early";
  ASSERT_EQ(TestAccess::chain(map, 7).size(), 8u);
  ASSERT_TRUE(map.erase(key(7)));
  ASSERT_TRUE(map.insert(key(8), 100));  // walks past eight dead nodes, re-keys the last
  TestAccess::wait_for_growth(map);
  EXPECT_NE(TestAccess::table_identity(map), before) << "no rebuild happened";
  EXPECT_EQ(TestAccess::capacity(map), 1024u) << "a rebuild keeps the capacity";
  // The rebuild copies only the live key.
  const auto chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.back().state, TestAccess::State::kLive);
  EXPECT_EQ(map.find(key(8)), 100);
  EXPECT_EQ(map.size(), 1u);
}

TEST(Memory, OneKeyComingAndGoingKeepsOneNodeAndNeedsNoRebuild) {
  Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(1031, 0));  // a live key at the head of slot 7
  const void* before = TestAccess::table_identity(map);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    ASSERT_TRUE(map.insert(7, cycle));
    ASSERT_TRUE(map.erase(7));
  }
  ASSERT_TRUE(map.insert(7, 100));
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::table_identity(map), before) << "a rebuild ran for one revived key";
  EXPECT_EQ(TestAccess::chain(map, 7).size(), 2u);
  EXPECT_EQ(map.find(7), 100);
  EXPECT_EQ(map.size(), 2u);
}

TEST(Memory, DistinctKeysComingAndGoingInOneChainReuseItsTailAndNeedNoRebuild) {
  // Keys of slot 7, each inserted and erased before the next: every insert
  // finds the tail dead and re-keys it, so the chain keeps its length and no
  // tombstone piles up. Single-threaded, so no re-key loses its race.
  struct Case {
    const char* name;
    int live_ahead;  // live keys of slot 7 in front of the churned ones
  };
  const Case cases[] = {{"alone", 0}, {"behind a live head", 1}, {"behind three live keys", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map(/*initial_capacity=*/1024);
    const auto key = [](int i) { return 7 + 1024 * i; };
    for (int i = 0; i < c.live_ahead; ++i) ASSERT_TRUE(map.insert(key(i), -i));
    const void* before = TestAccess::table_identity(map);
    constexpr int kPairs = 10000;
    for (int i = c.live_ahead; i < c.live_ahead + kPairs; ++i) {
      ASSERT_TRUE(map.insert(key(i), i));
      ASSERT_EQ(map.find(key(i)), i);
      if (i > c.live_ahead) {
        ASSERT_EQ(map.find(key(i - 1)), std::nullopt) << "the re-keyed key";
      }
      ASSERT_TRUE(map.erase(key(i)));
    }
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::table_identity(map), before) << "a rebuild ran";
    const auto chain = TestAccess::chain(map, 7);
    ASSERT_EQ(chain.size(), static_cast<std::size_t>(c.live_ahead) + 1);
    EXPECT_EQ(chain.back().key_bits, static_cast<std::uint32_t>(key(c.live_ahead + kPairs - 1)));
    EXPECT_EQ(chain.back().state, TestAccess::State::kDeleted);
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.live_ahead));
    for (int i = 0; i < c.live_ahead; ++i) EXPECT_EQ(map.find(key(i)), -i);
  }
}

TEST(Memory, AReKeyedNodeAnswersForItsNewKeyOnly) {
  Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(7, 70));     // head
  ASSERT_TRUE(map.insert(1031, 10));  // tail
  ASSERT_TRUE(map.erase(1031));
  ASSERT_TRUE(map.insert(2055, 20));  // takes the tombstone of 1031
  using State = TestAccess::State;
  auto chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].key_bits, 2055u);
  EXPECT_EQ(chain[1].state, State::kLive);
  EXPECT_EQ(map.find(1031), std::nullopt);
  EXPECT_FALSE(map.update(1031, 1)) << "an update of the old key reached the new one";
  EXPECT_FALSE(map.erase(1031)) << "an erase of the old key reached the new one";
  EXPECT_EQ(map.find(2055), 20);
  // The old key comes back behind the live tail: a node of its own.
  ASSERT_TRUE(map.insert(1031, 11));
  chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2].key_bits, 1031u);
  EXPECT_EQ(map.entries(), (std::vector<std::pair<int, int>>{{7, 70}, {2055, 20}, {1031, 11}}));
  // A dead node that is not the tail is not taken: 4103 goes behind 1031.
  ASSERT_TRUE(map.erase(2055));
  ASSERT_TRUE(map.insert(4103, 40));
  chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1].state, State::kDeleted);
  EXPECT_EQ(chain[3].key_bits, 4103u);
  EXPECT_EQ(map.size(), 3u);
}

TEST(Memory, TombstonesLeftWhileAThreadIsPinnedGoAtTheNextRebuildAfterIt) {
  // A for_each callback of the map holds its thread's epoch pin for the map
  // for as long as it runs, so the worker frees no old table meanwhile, and
  // once two same-size rebuilds wait for that, no further one starts: churn
  // inside the callback that leaves tombstones behind (each key inserted
  // before the one before it is erased, see tombstones.hpp) keeps them in
  // the current table. Once the pin is gone, the first insert past them
  // rebuilds again and the chain shrinks back to its live keys. (A callback
  // of another map would not do: the map's operations called from it pin
  // only while each runs.)
  Map map(/*initial_capacity=*/1024);
  constexpr int kWalked = 1;  // slot 1: the entry whose callback churns
  ASSERT_TRUE(map.insert(kWalked, 1));
  const auto key = [](int i) { return 7 + 1024 * i; };
  constexpr int kKeys = 2000;
  std::size_t pinned_length = 0;
  bool churned = false;
  map.for_each([&](int k, int) {
    if (k != kWalked || std::exchange(churned, true)) return;
    ASSERT_TRUE(map.insert(key(0), 0));
    for (int i = 1; i < kKeys; ++i) {
      ASSERT_TRUE(map.insert(key(i), i));
      ASSERT_TRUE(map.erase(key(i - 1)));
    }
    EXPECT_EQ(map.keys(), (std::vector<int>{kWalked, key(kKeys - 1)}));
    pinned_length = TestAccess::chain(map, 7).size();
  });
  ASSERT_TRUE(churned);
  ASSERT_GT(pinned_length, 4 * TestAccess::kTombstoneRebuildThreshold)
      << "no tombstones were left inside the callback: the fixture tests nothing";
  ASSERT_TRUE(map.erase(kWalked));
  TestAccess::wait_for_growth(map);
  // The pin is gone: the next insert walks past the tombstones and asks for
  // a rebuild, which the worker may now start.
  ASSERT_TRUE(map.insert(key(kKeys), kKeys));
  ASSERT_TRUE(map.erase(key(kKeys - 1)));
  TestAccess::wait_for_growth(map);
  const std::size_t after = TestAccess::chain(map, 7).size();
  EXPECT_LE(after, 2u) << pinned_length << " nodes while pinned, " << after << " after";
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(key(kKeys)), kKeys);
}

TEST(Memory, LongChainsOfLiveKeysTriggerNoRebuild) {
  Map map(/*initial_capacity=*/1024);
  // 700 keys in slot 0: a long chain, but every node is live.
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(map.insert(i * 1024, i));
  const void* before = TestAccess::table_identity(map);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 700; ++i) ASSERT_FALSE(map.insert(i * 1024, -1));
  }
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::table_identity(map), before);
  EXPECT_EQ(TestAccess::chain(map, 0).size(), 700u);
}

}  // namespace
