// Single-thread behaviour of the operations on the whole map: the default
// constructor, capacity(), reserve(), clear(), for_each() and erase_if(),
// including for_each callbacks and erase_if predicates that call back into a
// map.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;

TEST(WholeMap, DefaultConstructedMapIsEmptyWithASmallTable) {
  const Map map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.capacity(), Map::kDefaultCapacity);
  EXPECT_LE(Map::kDefaultCapacity, 64u);
}

// The map's address is what its worker and callbacks hold: it is neither
// copied nor moved, and a std::unique_ptr moves one.
TEST(WholeMap, IsNeitherCopiedNorMovedButAUniquePtrToOneMoves) {
  static_assert(!std::is_copy_constructible_v<Map> && !std::is_copy_assignable_v<Map>);
  static_assert(!std::is_move_constructible_v<Map> && !std::is_move_assignable_v<Map>);
  auto owner = std::make_unique<Map>(/*initial_capacity=*/2);
  for (int key = 0; key < 10; ++key) ASSERT_TRUE(owner->insert(key, key));  // grows
  std::unique_ptr<Map> moved = std::move(owner);
  EXPECT_EQ(moved->size(), 10u);
  EXPECT_EQ(moved->find(9), 9);
}

TEST(Reserve, GrowsByDoublingUntilTheEntriesFitThenInsertsNeedNoGrowth) {
  struct Case {
    std::uint64_t initial;
    std::uint64_t n;
    std::uint64_t capacity_after;
  };
  const Case cases[] = {
      {16, 0, 16}, {16, 12, 16}, {16, 13, 32}, {16, 24, 32},           {16, 25, 64},
      {1, 0, 1},   {1, 1, 2},    {3, 10, 24},  {1024, 100000, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.initial << ", reserve " << c.n);
    Map map(c.initial);
    map.reserve(c.n);
    EXPECT_EQ(map.capacity(), c.capacity_after);
    EXPECT_FALSE(TestAccess::growth_running(map)) << "reserve returned before its growth completed";
    const void* table = TestAccess::table_identity(map);
    for (int key = 0; key < static_cast<int>(c.n); ++key) ASSERT_TRUE(map.insert(key, key));
    EXPECT_FALSE(TestAccess::growth_running(map)) << "the reserved entries started a growth";
    EXPECT_EQ(TestAccess::table_identity(map), table);
    EXPECT_EQ(map.size(), c.n);
  }
}

TEST(Reserve, KeepsTheEntriesAndNeverShrinks) {
  Map map(/*initial_capacity=*/8);
  std::map<int, int> expected;
  for (int key = 0; key < 6; ++key) {
    ASSERT_TRUE(map.insert(key, -key));
    expected[key] = -key;
  }
  map.reserve(1000);
  EXPECT_EQ(map.capacity(), 2048u);
  map.reserve(10);
  EXPECT_EQ(map.capacity(), 2048u);
  lfm::test::expect_holds_exactly(map, expected);
}

TEST(Reserve, BeyondTheLargestTableThrowsLengthErrorAndChangesNothing) {
  Map map(/*initial_capacity=*/4);
  ASSERT_TRUE(map.insert(1, 1));
  for (const std::uint64_t n : {UINT64_MAX, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(map.reserve(n), std::length_error);
    EXPECT_EQ(map.capacity(), 4u);
    EXPECT_FALSE(TestAccess::growth_running(map));
    EXPECT_EQ(map.find(1), 1);
  }
}

TEST(Reserve, DuringAGrowthWaitsForItAndThenGrowsFromItsTarget) {
  for (int round = 0; round < 20; ++round) {
    Map map(/*initial_capacity=*/1024);
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(key, key));  // the last one grows
    map.reserve(5000);  // from the doubled 2048: 8192
    EXPECT_EQ(map.capacity(), 8192u);
    EXPECT_FALSE(TestAccess::growth_running(map));
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(map.capacity(), 8192u);
    EXPECT_EQ(map.size(), 769u);
    for (int key = 0; key < 769; ++key) ASSERT_EQ(map.find(key), key);
  }
}

TEST(Clear, RemovesEveryEntryAndTheMapStaysUsable) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    int keys;
    bool erase_some_first;  // tombstones in the chains
  };
  const Case cases[] = {
      {"empty", 16, 0, false},       {"colliding", 4, 3, false}, {"tombstones", 4, 3, true},
      {"growing", 1024, 769, false},  // the last insert starts a growth that clear meets
      {"many", 64, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map(c.capacity);
    for (int key = 0; key < c.keys; ++key) ASSERT_TRUE(map.insert(key * 4, key));
    if (c.erase_some_first) {
      for (int key = 0; key < c.keys; key += 2) ASSERT_TRUE(map.erase(key * 4));
    }
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.size(), 0u);
    EXPECT_TRUE(map.keys().empty());
    for (int key = 0; key < c.keys; ++key) ASSERT_FALSE(map.contains(key * 4)) << key * 4;
    TestAccess::wait_for_growth(map);
    const std::uint64_t capacity = map.capacity();
    EXPECT_TRUE(map.insert(0, 42)) << "a cleared key is absent";
    lfm::test::expect_holds_exactly(map, std::map<int, int>{{0, 42}});
    EXPECT_EQ(map.capacity(), capacity) << "clear keeps the table";
  }
}

TEST(ForEach, VisitsEveryEntryOnceInTheOrderOfEntries) {
  Map map(/*initial_capacity=*/1024);
  for (int key : {1, 1025, 3, -1, 1024}) ASSERT_TRUE(map.insert(key, key * 2));
  ASSERT_TRUE(map.erase(3));
  std::vector<std::pair<int, int>> visited;
  map.for_each([&](int k, int v) { visited.emplace_back(k, v); });
  EXPECT_EQ(visited,
            (std::vector<std::pair<int, int>>{{1024, 2048}, {1, 2}, {1025, 2050}, {-1, -2}}));
}

TEST(ForEach, DuringAGrowthVisitsEachEntryExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    Map map(/*initial_capacity=*/1024);
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(key, -key));  // the last one grows
    std::vector<int> seen(769, 0);
    bool wrong_value = false;
    map.for_each([&](int k, int v) {
      ++seen.at(static_cast<std::size_t>(k));
      wrong_value = wrong_value || v != -k;
    });
    EXPECT_FALSE(wrong_value);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 769) << "an entry missed or seen twice";
  }
}

// A callback that calls back into the map (and into another map) runs inside
// for_each's epoch pin: its operations must leave that pin in place, or the
// worker could free the table for_each walks. Each inner operation here is
// followed by a check that the thread is still pinned.
TEST(ForEach, CallbackMayCallBackIntoMapsAndThePinHolds) {
  Map map(/*initial_capacity=*/64);
  Map other;
  for (int key = 0; key < 40; ++key) ASSERT_TRUE(map.insert(key, key));
  int visited = 0;
  bool unpinned = false;
  bool wrong = false;
  map.for_each([&](int k, int v) {
    if (k >= 100000) return;  // added during the call: may or may not be visited
    ++visited;
    wrong = wrong || map.find(k) != v;
    unpinned = unpinned || !TestAccess::thread_pinned();
    // New keys far from the walked ones: enough of them to start growths of
    // the walked map, and of the other map, under the walk.
    for (int i = 0; i < 8; ++i) map.insert(100000 + k * 8 + i, i);
    unpinned = unpinned || !TestAccess::thread_pinned();
    other.upsert(
        k % 5, [](int c) { return c + 1; }, 1);
    wrong = wrong || !other.contains(k % 5);
    unpinned = unpinned || !TestAccess::thread_pinned();
    other.for_each([](int, int) {});
    unpinned = unpinned || !TestAccess::thread_pinned();
  });
  EXPECT_FALSE(TestAccess::thread_pinned()) << "for_each left the thread pinned";
  EXPECT_FALSE(unpinned) << "an operation inside the callback ended for_each's pin";
  EXPECT_FALSE(wrong);
  EXPECT_EQ(visited, 40) << "an entry live for the whole call missed or visited twice";
  EXPECT_EQ(map.size(), 40u + 40u * 8u);
  EXPECT_EQ(other.entries(),
            (std::vector<std::pair<int, int>>{{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}}));
  TestAccess::wait_for_growth(map);  // the worker's grace periods end: no pin was left behind
  TestAccess::wait_for_growth(other);
  EXPECT_GT(map.capacity(), 64u);
}

TEST(EraseIf, ErasesExactlyTheEntriesThePredicateChoosesAndCountsThem) {
  struct Case {
    const char* what;
    std::function<bool(int, int)> pred;
  };
  const Case cases[] = {
      {"none", [](int, int) { return false; }},
      {"all", [](int, int) { return true; }},
      {"by key: every third", [](int k, int) { return k % 3 == 0; }},
      {"by value: below -100", [](int, int v) { return v < -100; }},
      {"one chain: keys of slot 5", [](int k, int) { return k % 64 == 5; }},
      {"a chain's head only", [](int k, int) { return k == 5; }},
      {"the middle of a chain only", [](int k, int) { return k == 69; }},
      {"a chain's tail only", [](int k, int) { return k == 133; }},
  };
  // 48 keys in 16 chains of three of a 64-slot table: k, k + 64, k + 128
  // for k below 16.
  std::vector<int> keys;
  keys.reserve(48);
  for (int i = 0; i < 48; ++i) keys.push_back(i % 16 + 64 * (i / 16));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Map map(/*initial_capacity=*/64);
    std::map<int, int> expected;
    for (int key : keys) {
      ASSERT_TRUE(map.insert(key, -key));
      expected[key] = -key;
    }
    std::uint64_t want = 0;
    for (auto it = expected.begin(); it != expected.end();) {
      if (c.pred(it->first, it->second)) {
        it = expected.erase(it);
        ++want;
      } else {
        ++it;
      }
    }
    std::multiset<std::pair<int, int>> judged;
    const std::uint64_t erased = map.erase_if([&](const int& k, const int& v) {
      judged.emplace(k, v);
      return c.pred(k, v);
    });
    EXPECT_EQ(erased, want);
    // At rest each entry is judged once, with its own value.
    std::multiset<std::pair<int, int>> all;
    for (int key : keys) all.emplace(key, -key);
    ASSERT_EQ(map.capacity(), 64u);
    EXPECT_EQ(judged, all);
    lfm::test::expect_holds_exactly(map, expected);
    // The map goes on: the erased keys come back.
    ASSERT_TRUE(map.insert(5, 55) || expected.count(5) != 0);
  }
}

TEST(EraseIf, DuringAGrowthJudgesEachEntryExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    Map map(/*initial_capacity=*/1024);
    for (int key = 0; key < 769; ++key) ASSERT_TRUE(map.insert(key, -key));  // the last one grows
    std::vector<int> judged(769, 0);
    const std::uint64_t erased = map.erase_if([&](int k, int v) {
      ++judged.at(static_cast<std::size_t>(k));
      EXPECT_EQ(v, -k);
      return k % 2 == 1;
    });
    EXPECT_EQ(erased, 384u);
    EXPECT_EQ(std::count(judged.begin(), judged.end(), 1), 769)
        << "an entry missed or judged twice";
    std::map<int, int> expected;
    for (int key = 0; key < 769; key += 2) expected[key] = -key;
    lfm::test::expect_holds_exactly(map, expected);
  }
}

// An entry is erased by one CAS expecting the value the predicate saw: a
// value changed after the predicate said yes is judged again, and kept if
// the predicate says no to it. Here the predicate changes the value itself
// (it may call into the map); other threads do the same in a race.
TEST(EraseIf, AValueChangedAfterThePredicateIsJudgedAgainOnTheNewValue) {
  Map map(/*initial_capacity=*/16);
  for (int key = 0; key < 10; ++key) ASSERT_TRUE(map.insert(key, key));
  std::vector<std::pair<int, int>> judged;
  const std::uint64_t erased = map.erase_if([&](int k, int v) {
    judged.emplace_back(k, v);
    if (k == 5 && v == 5) {
      EXPECT_TRUE(map.update(5, 1000));  // after the judgement, before the CAS
    }
    return v != 1000;
  });
  EXPECT_EQ(erased, 9u);
  const auto second = std::find(judged.begin(), judged.end(), std::pair<int, int>{5, 1000});
  EXPECT_NE(second, judged.end()) << "key 5 was not judged again on its new value";
  EXPECT_FALSE(TestAccess::thread_pinned());
  lfm::test::expect_holds_exactly(map, std::map<int, int>{{5, 1000}});
}

TEST(EraseIf, AThrowFromThePredicatePropagatesWithTheEarlierErasuresDone) {
  Map map(/*initial_capacity=*/64);
  std::map<int, int> expected;
  for (int key = 0; key < 40; ++key) {
    ASSERT_TRUE(map.insert(key, key));
    expected[key] = key;
  }
  // Keys are judged in the order of keys(): those before 20 are erased.
  const std::vector<int> order = map.keys();
  EXPECT_THROW(map.erase_if([](int k, int) {
    if (k == 20) throw std::runtime_error("judging 20");
    return true;
  }),
               std::runtime_error);
  EXPECT_FALSE(TestAccess::thread_pinned()) << "the throw left the thread pinned";
  for (int k : order) {
    if (k == 20) break;
    expected.erase(k);
  }
  lfm::test::expect_holds_exactly(map, expected);
  EXPECT_EQ(map.erase_if([](int, int) { return true; }), expected.size());
  EXPECT_TRUE(map.empty());
}

}  // namespace
