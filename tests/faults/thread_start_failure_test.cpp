// A worker thread that cannot be started, beyond the single failed growth
// of the unit tests: a rebuild request that fails (its insert has already
// taken effect and must say so), failures under concurrent inserts, repeated
// failures before a growth finally starts, and no thread start attempted at
// all while a growth runs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"
#include "held_rebuild.hpp"
#include "leak_guard.hpp"
#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "tombstones.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
using lfm::test::expect_holds_exactly;
using lfm::test::ExpectNoTableOrBucketLeft;
using lfm::test::run_together;
using lfm::test::scaled;
namespace alloc = lfm::test::alloc;

TEST(ThreadStartFailure, FailedRebuildRequestKeepsTheInsertAndALaterInsertAsksAgain) {
  struct Case {
    const char* name;
    int other_entries;             // besides the churned key
    std::uint64_t grown_capacity;  // what the request turns into once threads start
  };
  // 64 slots: with 47 entries in all the request stays a same-size rebuild;
  // with 48 the table is due to grow and the request grows it instead.
  const Case cases[] = {{"same-size rebuild", 10, 64}, {"rebuild turned growth", 47, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpectNoTableOrBucketLeft no_leak;
    Map map(/*initial_capacity=*/64);
    std::map<int, int> expected;
    // Seven tombstones of chain 5 behind which every insert of the chain
    // asks for a rebuild, which cannot start while threads fail to start.
    const auto churned = [](int i) { return 5 + 64 * i; };
    ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(map, 7, churned, expected));
    // Then the others: stacking keeps two churned keys live for a moment,
    // which would push 47 others past the load limit.
    for (int k = 1; k <= c.other_entries; ++k) {
      ASSERT_TRUE(map.insert(k * 64 + 1, k));  // chain 1, away from the churned chain 5
      expected[k * 64 + 1] = k;
    }
    TestAccess::wait_for_growth(map);
    const void* table = TestAccess::table_identity(map);
    ASSERT_EQ(TestAccess::capacity(map), 64u);
    {
      TestAccess::FailThreadStarts fail;
      for (int attempt = 8; attempt <= 10; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        ASSERT_TRUE(map.erase(churned(attempt - 1)));
        expected.erase(churned(attempt - 1));
        bool added = false;
        // Walks past seven tombstones and re-keys the dead tail: eight.
        EXPECT_NO_THROW(added = map.insert(churned(attempt), attempt))
            << "the rebuild failure escaped";
        EXPECT_TRUE(added) << "the insert took effect";
        EXPECT_FALSE(TestAccess::growth_running(map));
        EXPECT_EQ(TestAccess::table_identity(map), table);
        EXPECT_EQ(map.find(churned(attempt)), attempt);
        EXPECT_EQ(TestAccess::chain(map, 5).size(), 8u) << "the tombstones are still there";
      }
      expected[churned(10)] = 10;
      expect_holds_exactly(map, expected);
    }
    // Threads start again: the next insert past the tombstones asks again.
    ASSERT_TRUE(map.erase(churned(10)));
    expected.erase(churned(10));
    ASSERT_TRUE(map.insert(churned(11), 11));
    expected[churned(11)] = 11;
    TestAccess::wait_for_growth(map);
    EXPECT_NE(TestAccess::table_identity(map), table) << "no rebuild after the failures";
    EXPECT_EQ(TestAccess::capacity(map), c.grown_capacity);
    EXPECT_LE(TestAccess::chain(map, 5).size(), 2u) << "the tombstones survived the rebuild";
    expect_holds_exactly(map, expected);
  }
}

TEST(ThreadStartFailure, DueGrowthThatCannotStartFailsEveryInsertUntilItCan) {
  // 1 and 4: tiny tables. (Growth.FailedThreadStartLeavesTheMapUsable...
  // in the unit tests fails one start at capacity 4 too, and checks the
  // views' slot order before and after the growth that follows. This row
  // repeats the failure, also for an insert of a present key, and follows
  // the growth to 8 slots with a second failed one, to 16.) 100: not a
  // power of two; 1 << 14 grows into the
  // largest target that is allocated and written empty; 1 << 15 grows into
  // one mapped as zero pages, so the failed start unmaps a target that was
  // never touched.
  for (std::uint64_t capacity : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{100},
                                 std::uint64_t{1} << 14, std::uint64_t{1} << 15}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    const ExpectNoTableOrBucketLeft no_leak;
    Map map(capacity);
    std::map<int, int> expected;
    int next_key = 0;
    for (std::uint64_t current = capacity; current <= 2 * capacity; current *= 2) {
      SCOPED_TRACE(testing::Message() << "growth from " << current);
      while (static_cast<double>(expected.size() + 1) / static_cast<double>(current) <= 0.75) {
        ASSERT_TRUE(map.insert(next_key, next_key));
        expected[next_key] = next_key;
        ++next_key;
      }
      TestAccess::wait_for_growth(map);
      ASSERT_EQ(TestAccess::capacity(map), current) << "grew before the threshold";
      const void* table = TestAccess::table_identity(map);
      {
        TestAccess::FailThreadStarts fail;
        for (int attempt = 0; attempt < 3; ++attempt) {
          EXPECT_THROW(map.insert(next_key, -1), std::system_error);
          if (!expected.empty()) {
            // The growth check comes first: a present key gets the same error.
            EXPECT_THROW(map.insert(expected.begin()->first, -1), std::system_error);
          }
          EXPECT_FALSE(TestAccess::growth_running(map));
          EXPECT_EQ(TestAccess::table_identity(map), table);
          EXPECT_EQ(map.find(next_key), std::nullopt);
          EXPECT_EQ(map.size(), expected.size());
        }
        // Operations that add nothing need no growth and still work.
        if (!expected.empty()) {
          const int k = expected.begin()->first;
          EXPECT_TRUE(map.update(k, -k));
          expected[k] = -k;
          EXPECT_TRUE(map.erase(k));
          EXPECT_TRUE(map.insert(k, k));  // back at the threshold, not over it
          expected[k] = k;
        }
        expect_holds_exactly(map, expected);
      }
      ASSERT_TRUE(map.insert(next_key, next_key));
      expected[next_key] = next_key;
      ++next_key;
      TestAccess::wait_for_growth(map);
      EXPECT_EQ(TestAccess::capacity(map), 2 * current);
      expect_holds_exactly(map, expected);
    }
  }
}

TEST(ThreadStartFailure, ConcurrentInsertsEachFailCleanlyOrSucceed) {
  // 256 slots, 184 entries: the growth check lets 8 more in before it asks
  // for a growth. Each thread's keys have slots of their own, so no
  // publishing CAS is ever lost and the count only rises.
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 8;
  constexpr int kPrefill = 184;
  constexpr int kRoom = 8;
  const int rounds = scaled(100, 10);
  int max_successes = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Map map(/*initial_capacity=*/256);
    for (int k = 0; k < kPrefill; ++k) ASSERT_TRUE(map.insert(k, k));
    std::vector<std::vector<int>> added(kThreads);
    std::atomic<int> failures{0};
    std::atomic<int> wrong{0};
    {
      TestAccess::FailThreadStarts fail;
      run_together(kThreads, [&](int id) {
        for (int i = 0; i < kKeysPerThread; ++i) {
          const int key = kPrefill + id * kKeysPerThread + i;
          bool ok = false;
          try {
            ok = map.insert(key, key);
          } catch (const std::system_error&) {
            failures.fetch_add(1);
            // Nothing changed: nobody else inserts this key.
            if (map.find(key).has_value() || map.update(key, 0)) wrong.fetch_add(1);
            continue;
          }
          if (!ok) {
            wrong.fetch_add(1);
            continue;
          }
          added[id].push_back(key);
          // Operations that add nothing never start a growth, so never fail.
          if (map.find(key) != key || !map.update(key, -key) || map.find(key) != -key) {
            wrong.fetch_add(1);
          }
        }
      });
      EXPECT_EQ(wrong.load(), 0);
      EXPECT_FALSE(TestAccess::growth_running(map));
      EXPECT_EQ(TestAccess::capacity(map), 256u);
    }
    std::map<int, int> expected;
    for (int k = 0; k < kPrefill; ++k) expected[k] = k;
    int successes = 0;
    for (const auto& keys : added) {
      for (int k : keys) expected[k] = -k;
      successes += static_cast<int>(keys.size());
    }
    EXPECT_EQ(successes + failures.load(), kThreads * kKeysPerThread);
    EXPECT_GE(failures.load(), 1) << "no insert met the due growth";
    // A failed insert saw at least 192 entries. There is no matching upper
    // bound: while one insert's failing start holds the growth flag, others
    // pass the growth check as if a growth ran, and add.
    EXPECT_GE(successes, kRoom);
    max_successes = std::max(max_successes, successes);
    expect_holds_exactly(map, expected);
    // Threads start again: the next insert grows the table, keeping everything.
    ASSERT_TRUE(map.insert(1000, 1000));
    expected[1000] = 1000;
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), 512u);
    expect_holds_exactly(map, expected);
  }
  std::printf("most inserts that succeeded in one round: %d of %d (room for %d)\n", max_successes,
              kThreads * kKeysPerThread, kRoom);
}

TEST(ThreadStartFailure, InsertsWhileAGrowthRunsStartNoThread) {
  // A rebuild of 8 slots whose worker is held at its first copy
  // (chain 0 holds 0 and 8: one node to copy), so the worker runs for as
  // long as the test keeps it held.
  Map map(/*initial_capacity=*/8);
  const lfm::test::ReleaseHeldThreadsOnExit release_on_exit;
  std::map<int, int> expected{{0, 0}, {8, 8}, {3, 3}};
  for (const auto& [k, v] : expected) ASSERT_TRUE(map.insert(k, v));
  // Keys of chain 3 (3, 67, 131, ...) come and go, one at a time.
  ASSERT_NO_FATAL_FAILURE(lfm::test::start_held_rebuild(map, expected, /*first_key=*/3,
                                                        /*key_stride=*/64));
  {
    TestAccess::FailThreadStarts fail;
    // Far over three quarters of 8 slots: growths start, but none needs a
    // thread, since the worker runs.
    for (int key = 1; key <= 15; ++key) {
      if (key % 8 == 0) continue;  // chain 0 stays with the held copier
      bool added = false;
      EXPECT_NO_THROW(added = map.insert(key, -key)) << "key " << key;
      EXPECT_TRUE(added) << "key " << key;
      expected[key] = -key;
    }
    // Once the rebuild's target passed 3/4, an insert copied what the held
    // worker had left and completed it, and later inserts started the
    // doublings that 17 entries need: all while the worker runs, so none
    // needed a thread start.
    EXPECT_TRUE(TestAccess::worker_busy(map));
    // Once released, the worker carries out whatever is still queued; the
    // failing starts do not stop it.
    alloc::release_other_threads();
    expect_holds_exactly(map, expected);
    EXPECT_EQ(TestAccess::capacity(map), 32u);
  }
  ASSERT_TRUE(map.insert(100, 100));
  expected[100] = 100;
  EXPECT_EQ(TestAccess::capacity(map), 32u);
  expect_holds_exactly(map, expected);
}

}  // namespace
