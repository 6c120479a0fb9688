// Growth, observed from one thread: when it fires, what it copies, the order
// of the views afterwards, a thread start that fails, and a map destroyed
// while its growth is still the worker's. Each test runs on both layouts
// (typed_maps.hpp): key(i) numbers the keys where their slots do not matter,
// slot_key(i) gives the key with low half i where they do, and value(i)
// numbers the values.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "test_access.hpp"
#include "tombstones.hpp"
#include "typed_maps.hpp"

namespace {

using lfm::TestAccess;

template <class Map>
class Growth : public lfm::test::TypedMapTest<Map> {
 public:
  // The slot keys with these low halves, in this order.
  static std::vector<typename Growth::K> slot_keys(std::initializer_list<int> lows) {
    std::vector<typename Growth::K> out;
    for (int low : lows) out.push_back(Growth::slot_key(low));
    return out;
  }
};
TYPED_TEST_SUITE(Growth, lfm::test::NarrowAndWideMaps, lfm::test::MapTypeNames);

TYPED_TEST(Growth, FiresOnlyWhenTheNextEntryPassesThreeQuarters) {
  using T = TestFixture;
  struct Case {
    std::uint64_t capacity;
    int inserts_without_growth;  // the insert after these starts the growth
  };
  // 65536 folds counter changes in batches and maps its target as zero
  // pages; the threshold must still be exact in one thread.
  const Case cases[] = {{1, 0}, {4, 3}, {1024, 768}, {65536, 49152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    TypeParam map(c.capacity);
    const int last = c.inserts_without_growth;
    for (int key = 0; key < last; ++key) {
      ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
      ASSERT_FALSE(TestAccess::growth_running(map)) << "after insert " << key + 1;
    }
    const void* before = TestAccess::table_identity(map);
    ASSERT_TRUE(map.insert(T::key(last), T::value(-1)));
    TestAccess::wait_for_growth(map);
    EXPECT_NE(TestAccess::table_identity(map), before);
    EXPECT_EQ(TestAccess::capacity(map), 2 * c.capacity);
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(last + 1));
    for (int key = 0; key < last; ++key) ASSERT_EQ(map.find(T::key(key)), T::value(key));
    EXPECT_EQ(map.find(T::key(last)), T::value(-1));
  }
}

TYPED_TEST(Growth, InsertOfPresentKeyStillRunsTheGrowthCheck) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/4);
  for (int key : {1, 2, 3}) ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
  EXPECT_FALSE(map.insert(T::key(1), T::value(100)));
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_EQ(map.find(T::key(1)), T::value(1));
}

TYPED_TEST(Growth, ViewsFollowTheSlotOrderOfTheNewCapacity) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/4);
  for (int low : {1, 5, 2}) ASSERT_TRUE(map.insert(T::slot_key(low), T::value(low)));
  EXPECT_EQ(map.keys(), T::slot_keys({1, 5, 2}));
  ASSERT_TRUE(map.insert(T::slot_key(3), T::value(3)));  // (3 + 1) / 4 > 0.75: grows to 8
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_EQ(map.keys(), T::slot_keys({1, 2, 3, 5}));
}

TYPED_TEST(Growth, ViewsDuringAGrowthListEveryEntry) {
  using T = TestFixture;
  for (int round = 0; round < 20; ++round) {
    TypeParam map(/*initial_capacity=*/1024);
    // The last one grows.
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
    EXPECT_EQ(map.keys().size(), 769u);
    EXPECT_EQ(map.entries().size(), 769u);
  }
}

TYPED_TEST(Growth, ErasedEntriesAreNotCopied) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/4);
  ASSERT_TRUE(map.insert(T::slot_key(5), T::value(5)));
  ASSERT_TRUE(map.insert(T::slot_key(6), T::value(6)));
  ASSERT_TRUE(map.erase(T::slot_key(5)));
  ASSERT_TRUE(map.insert(T::slot_key(7), T::value(7)));
  ASSERT_TRUE(map.insert(T::slot_key(8), T::value(8)));
  ASSERT_TRUE(map.insert(T::slot_key(9), T::value(9)));  // (3 + 1) / 4 > 0.75
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 8u);
  EXPECT_TRUE(TestAccess::chain(map, 5).empty());
  EXPECT_EQ(map.find(T::slot_key(5)), std::nullopt);
  EXPECT_EQ(map.size(), 4u);
}

TYPED_TEST(Growth, ConsecutiveGrowthsKeepEveryEntry) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/1);
  const int n = 5000;
  for (int key = 0; key < n; ++key) {
    ASSERT_TRUE(map.insert(T::key(key), T::value(-key)));
    if (key % 7 == 0) {
      ASSERT_TRUE(map.update(T::key(key), T::value(key)));
    }
    if (key % 11 == 0) {
      ASSERT_TRUE(map.erase(T::key(key)));
    }
  }
  TestAccess::wait_for_growth(map);
  std::uint64_t live = 0;
  for (int key = 0; key < n; ++key) {
    SCOPED_TRACE(key);
    if (key % 11 == 0) {
      EXPECT_EQ(map.find(T::key(key)), std::nullopt);
    } else {
      ++live;
      EXPECT_EQ(map.find(T::key(key)), T::value(key % 7 == 0 ? key : -key));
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
TYPED_TEST(Growth, FailedThreadStartLeavesTheMapUsableAndGrowthCanStartLater) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
  TypeParam map(/*initial_capacity=*/4);
  for (int low : {1, 2, 3}) ASSERT_TRUE(map.insert(T::slot_key(low), T::value(low)));
  {
    TestAccess::FailThreadStarts fail;
    EXPECT_THROW(map.insert(T::slot_key(4), T::value(4)), std::system_error);
    EXPECT_FALSE(TestAccess::growth_running(map));
    EXPECT_EQ(TestAccess::capacity(map), 4u);
    EXPECT_EQ(map.find(T::slot_key(4)), std::nullopt) << "the failed insert touched no bucket";
    EXPECT_EQ(map.size(), 3u);
    EXPECT_TRUE(map.update(T::slot_key(2), T::value(20)));
    EXPECT_TRUE(map.erase(T::slot_key(3)));
    EXPECT_EQ(map.keys(), T::slot_keys({1, 2}));
  }
  EXPECT_TRUE(map.insert(T::slot_key(4), T::value(4)));
  EXPECT_TRUE(map.insert(T::slot_key(5), T::value(5)));  // (3 + 1) / 4 > 0.75: this one grows
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 8u);
  const std::vector<std::pair<K, V>> entries = {{T::slot_key(1), T::value(1)},
                                                {T::slot_key(2), T::value(20)},
                                                {T::slot_key(4), T::value(4)},
                                                {T::slot_key(5), T::value(5)}};
  EXPECT_EQ(map.entries(), entries);
}

// Each completed growth is counted once, by its kind: doublings from 4 to
// 16 slots, then a rebuild at 16 asked for by an insert that walked past
// enough tombstones.
TYPED_TEST(Growth, CompletedGrowthsAreCountedByKind) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
  TypeParam map(/*initial_capacity=*/4);
  for (int key = 1; key <= 7; ++key) ASSERT_TRUE(map.insert(T::slot_key(key), T::value(key)));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 16u);
  auto done = TestAccess::completed(map);
  EXPECT_EQ(done.growths, 2u);
  EXPECT_EQ(done.rebuilds, 0u);
  EXPECT_EQ(done.shrinks, 0u);

  const auto key = [](int i) { return T::slot_key(9 + 16 * i); };  // one chain of 16
  const auto value = [](int i) { return T::value(9 + 16 * i); };
  const int count = static_cast<int>(TestAccess::kTombstoneRebuildThreshold) - 1;
  std::map<K, V> churned;
  ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(map, count, key, value, churned));
  ASSERT_TRUE(map.erase(key(count)));
  ASSERT_TRUE(map.insert(key(count + 1), T::value(0)));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 16u);
  done = TestAccess::completed(map);
  EXPECT_EQ(done.growths, 2u);
  EXPECT_EQ(done.rebuilds, 1u);
  EXPECT_EQ(done.shrinks, 0u);
}

TYPED_TEST(Growth, ADecisionOverTakenByAnotherGrowthStartsNothing) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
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
    TypeParam map(/*initial_capacity=*/64);
    int next_key = 1;  // keys of chain 1: 1, 65, 129, ...
    auto fill_to = [&](int entries) {
      while (static_cast<int>(map.size()) < entries) {
        ASSERT_TRUE(map.insert(T::slot_key(next_key), T::value(next_key)));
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
      ASSERT_TRUE(map.insert(T::slot_key(5), T::value(5)));  // (48 + 1) / 64 > 3/4
    } else {
      // Tombstones of chain 5 until an insert walks past enough dead nodes
      // to ask for a rebuild.
      const auto key = [](int i) { return T::slot_key(5 + 64 * i); };
      const auto value = [](int i) { return T::value(5 + 64 * i); };
      const int count = static_cast<int>(TestAccess::kTombstoneRebuildThreshold) - 1;
      std::map<K, V> churned;
      ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(map, count, key, value, churned));
      ASSERT_TRUE(map.erase(key(count)));
      ASSERT_TRUE(map.insert(key(count + 1), T::value(0)));
    }
    ASSERT_TRUE(TestAccess::OnFirstGrowthDecision::fired());
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), 128u);
    EXPECT_EQ(TestAccess::table_identity(map), grown) << "the stale request rebuilt the table";
    EXPECT_EQ(map.size(), c.entries_after);
  }
}

// A map destroyed while the growth it started is still its worker's: held
// by the worker until just before the destructor runs (queued behind it, in
// the rounds whose inserts start a second growth), or wherever the worker
// is, from a thread that may not have started yet to one freeing the old
// table. The destructor waits for the worker; the sanitizer builds check
// that nothing is touched after it is freed.
TYPED_TEST(Growth, DestroyingAMapRightAfterItStartedAGrowthIsSafe) {
  using T = TestFixture;
  const int rounds = 200;
  int busy_at_destruction = 0;  // rounds of the worker not held
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "worker held" : "worker not held");
    for (int round = 0; round < rounds; ++round) {
      auto map = std::make_unique<TypeParam>(/*initial_capacity=*/4);
      std::optional<TestAccess::HoldFirstGrowthTaken> hold;  // released before the map goes
      if (held) hold.emplace();
      // The fourth insert starts the growth to 8 slots, the seventh the one to 16.
      const int inserts = 4 + round % 5;
      for (int key = 0; key < inserts; ++key) ASSERT_TRUE(map->insert(T::key(key), T::value(key)));
      ASSERT_GE(TestAccess::active_capacity(*map), 8u) << "no growth started";
      if (held) {
        lfm::test::wait_until("the worker to take the growth",
                              [] { return TestAccess::HoldFirstGrowthTaken::held(); });
        ASSERT_TRUE(TestAccess::worker_busy(*map)) << "the worker holds the growth";
        TestAccess::HoldFirstGrowthTaken::release();
      } else if (TestAccess::growth_running(*map) || TestAccess::worker_busy(*map)) {
        ++busy_at_destruction;
      }
      map.reset();
    }
  }
  // Starting the worker alone takes longer than the few instructions from
  // the insert to the destructor, so most rounds destroy a busy map.
  std::printf("not held: %d of %d rounds destroyed the map with its worker busy\n",
              busy_at_destruction, rounds);
  EXPECT_GT(busy_at_destruction, 0) << "no round destroyed the map with its worker busy";
}

}  // namespace
