// Growth, observed from one thread: when it fires, what it copies, the order
// of the views afterwards, and a thread start that fails.

#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "test_access.hpp"
#include "tombstones.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;

TEST(Growth, FiresOnlyWhenTheNextEntryPassesThreeQuarters) {
  struct Case {
    std::uint64_t capacity;
    int inserts_without_growth;  // the insert after these starts the growth
  };
  // 65536 folds counter changes in batches and maps its target as zero
  // pages; the threshold must still be exact in one thread.
  const Case cases[] = {{1, 0}, {4, 3}, {1024, 768}, {65536, 49152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    Map map(c.capacity);
    for (int key = 0; key < c.inserts_without_growth; ++key) {
      ASSERT_TRUE(map.insert(key, key));
      ASSERT_FALSE(TestAccess::growth_running(map)) << "after insert " << key + 1;
    }
    const void* before = TestAccess::table_identity(map);
    ASSERT_TRUE(map.insert(c.inserts_without_growth, -1));
    TestAccess::wait_for_growth(map);
    EXPECT_NE(TestAccess::table_identity(map), before);
    EXPECT_EQ(TestAccess::capacity(map), 2 * c.capacity);
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.inserts_without_growth + 1));
    for (int key = 0; key < c.inserts_without_growth; ++key) ASSERT_EQ(map.find(key), key);
    EXPECT_EQ(map.find(c.inserts_without_growth), -1);
  }
}

TEST(Growth, InsertOfPresentKeyStillRunsTheGrowthCheck) {
  Map map(/*initial_capacity=*/4);
  for (int key : {1, 2, 3}) ASSERT_TRUE(map.insert(key, key));
  EXPECT_FALSE(map.insert(1, 100));
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_EQ(map.find(1), 1);
}

TEST(Growth, ViewsFollowTheSlotOrderOfTheNewCapacity) {
  Map map(/*initial_capacity=*/4);
  for (int key : {1, 5, 2}) ASSERT_TRUE(map.insert(key, key));
  EXPECT_EQ(map.keys(), (std::vector<int>{1, 5, 2}));
  ASSERT_TRUE(map.insert(3, 3));  // (3 + 1) / 4 > 0.75: grows to 8
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_EQ(map.keys(), (std::vector<int>{1, 2, 3, 5}));
}

TEST(Growth, ViewsDuringAGrowthListEveryEntry) {
  for (int round = 0; round < 20; ++round) {
    Map map(/*initial_capacity=*/1024);
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(key, key));  // last one grows
    EXPECT_EQ(map.keys().size(), 769u);
    EXPECT_EQ(map.entries().size(), 769u);
  }
}

TEST(Growth, ErasedEntriesAreNotCopied) {
  Map map(/*initial_capacity=*/4);
  ASSERT_TRUE(map.insert(5, 5));
  ASSERT_TRUE(map.insert(6, 6));
  ASSERT_TRUE(map.erase(5));
  ASSERT_TRUE(map.insert(7, 7));
  ASSERT_TRUE(map.insert(8, 8));
  ASSERT_TRUE(map.insert(9, 9));  // (3 + 1) / 4 > 0.75
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_TRUE(TestAccess::chain(map, 5).empty());
  EXPECT_EQ(map.find(5), std::nullopt);
  EXPECT_EQ(map.size(), 4u);
}

TEST(Growth, ConsecutiveGrowthsKeepEveryEntry) {
  Map map(/*initial_capacity=*/1);
  const int n = 5000;
  for (int key = 0; key < n; ++key) {
    ASSERT_TRUE(map.insert(key, -key));
    if (key % 7 == 0) {
      ASSERT_TRUE(map.update(key, key));
    }
    if (key % 11 == 0) {
      ASSERT_TRUE(map.erase(key));
    }
  }
  TestAccess::wait_for_growth(map);
  std::uint64_t live = 0;
  for (int key = 0; key < n; ++key) {
    SCOPED_TRACE(key);
    if (key % 11 == 0) {
      EXPECT_EQ(map.find(key), std::nullopt);
    } else {
      ++live;
      EXPECT_EQ(map.find(key), key % 7 == 0 ? key : -key);
    }
  }
  EXPECT_EQ(map.size(), live);
  EXPECT_EQ(map.keys().size(), live);
  EXPECT_GE(TestAccess::capacity(map), 4096u);
}

// One failed start and what follows it: the map still answers and lists
// in slot order, an erase brings the load back under the limit, and the
// growth comes with a later insert. Repeated failures, at capacity 4 among
// others, are ThreadStartFailure.DueGrowthThatCannotStartFailsEveryInsertUntilItCan.
TEST(Growth, FailedThreadStartLeavesTheMapUsableAndGrowthCanStartLater) {
  Map map(/*initial_capacity=*/4);
  for (int key : {1, 2, 3}) ASSERT_TRUE(map.insert(key, key));
  {
    TestAccess::FailThreadStarts fail;
    EXPECT_THROW(map.insert(4, 4), std::system_error);
    EXPECT_FALSE(TestAccess::growth_running(map));
    EXPECT_EQ(TestAccess::capacity(map), 4u);
    EXPECT_EQ(map.find(4), std::nullopt) << "the failed insert touched no bucket";
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.update(2, 20));
    EXPECT_TRUE(map.erase(3));
    EXPECT_EQ(map.keys(), (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(map.insert(4, 4));
  EXPECT_TRUE(map.insert(5, 5));  // (3 + 1) / 4 > 0.75: this one grows
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_EQ(map.entries(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 20}, {4, 4}, {5, 5}}));
}

TEST(Growth, ADecisionOverTakenByAnotherGrowthStartsNothing) {
  // An insert sizes its request on the table it read. If another growth
  // completes before the request is served, the request concerns a table
  // that is gone: serving it on the new table would halve it (a rebuild of
  // 64 slots asked on the table of 128) or rebuild it for nothing.
  enum class Trigger { kTombstones, kLoad };
  struct Case {
    const char* name;
    Trigger trigger;
    std::uint64_t entries_after;  // 60 filled, and the decision's own insert if it comes after
  };
  const Case cases[] = {{"rebuild request", Trigger::kTombstones, 60},
                        {"growth check", Trigger::kLoad, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map(/*initial_capacity=*/64);
    int next_key = 1;  // keys of chain 1: 1, 65, 129, ...
    auto fill_to = [&](int entries) {
      while (static_cast<int>(map.size()) < entries) {
        ASSERT_TRUE(map.insert(next_key, next_key));
        next_key += 64;
      }
    };
    ASSERT_NO_FATAL_FAILURE(fill_to(c.trigger == Trigger::kLoad ? 48 : 10));
    // Meanwhile another thread grows the map to 128 slots and waits until
    // that growth is complete (not for the worker, which waits for this
    // thread's pin before it frees the old table).
    const void* grown = nullptr;
    TestAccess::OnFirstGrowthDecision overtake([&] {
      std::thread([&] {
        fill_to(60);
        lfm::test::wait_until("the growth to 128 slots to complete",
                              [&] { return !TestAccess::growth_running(map); });
        grown = TestAccess::table_identity(map);
      }).join();
    });
    if (c.trigger == Trigger::kLoad) {
      ASSERT_TRUE(map.insert(5, 5));  // (48 + 1) / 64 > 3/4
    } else {
      // Tombstones of chain 5 until an insert walks past enough dead nodes
      // to ask for a rebuild.
      const auto key = [](int i) { return 5 + 64 * i; };
      const int count = static_cast<int>(TestAccess::kTombstoneRebuildThreshold) - 1;
      std::map<int, int> churned;
      ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(map, count, key, churned));
      ASSERT_TRUE(map.erase(key(count)));
      ASSERT_TRUE(map.insert(key(count + 1), 0));
    }
    ASSERT_TRUE(TestAccess::OnFirstGrowthDecision::fired());
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), 128u);
    EXPECT_EQ(TestAccess::table_identity(map), grown) << "the stale request rebuilt the table";
    EXPECT_EQ(map.size(), c.entries_after);
  }
}

TEST(Growth, DestroyingAMapRightAfterItStartedAGrowthIsSafe) {
  for (int round = 0; round < 200; ++round) {
    Map map(/*initial_capacity=*/4);
    for (int key = 0; key < 4 + round % 5; ++key) map.insert(key, key);
  }  // each destructor waits for the worker; sanitizers check the rest
}

}  // namespace
