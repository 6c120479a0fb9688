// Concurrent read-modify-write operations and whole-map operations while
// growths run: counts kept with upsert, modify and compare_exchange must come
// out exact; for_each callbacks that call back into maps while other threads
// force growths; clear and reserve racing with inserts. Built under
// ThreadSanitizer and AddressSanitizer too, where a table freed under a
// walker or a lost pin shows as a report.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "typed_maps.hpp"

namespace {

using lfm::TestAccess;
using lfm::test::run_together;
using lfm::test::scaled;

constexpr int kThreads = 8;
constexpr int kWords = 300;
// Keys of thread t's fillers start here; they keep growths coming while the
// words are counted.
constexpr int kFillerBase = 1 << 20;

// The words thread t counts: skewed, so some are counted by every thread at
// once.
std::vector<int> words_of(int t, int n) {
  std::mt19937 rng(static_cast<std::mt19937::result_type>(1000 + t));
  std::uniform_int_distribution<int> d(0, kWords - 1);
  std::vector<int> words(static_cast<std::size_t>(n));
  for (int& w : words) w = d(rng) * d(rng) / kWords;  // small words are frequent
  return words;
}

// Each test runs on both layouts (typed_maps.hpp): keys and values are
// numbered, key(i) and value(i) are the map's own, and counts go up by
// value(1), so that a count of n is value(n).
template <class Map>
class ReadModifyWrite : public lfm::test::TypedMapTest<Map> {
 public:
  static typename ReadModifyWrite::V plus_one(typename ReadModifyWrite::V count) {
    return count + ReadModifyWrite::value(1);
  }
};
TYPED_TEST_SUITE(ReadModifyWrite, lfm::test::NarrowAndWideMaps, lfm::test::MapTypeNames);

enum class Counting { kUpsert, kModify, kCompareExchange };

TYPED_TEST(ReadModifyWrite, EightThreadsCountWordsExactlyThroughGrowths) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
  struct Case {
    const char* name;
    Counting how;
  };
  const Case cases[] = {{"upsert", Counting::kUpsert},
                        {"modify", Counting::kModify},
                        {"compare_exchange", Counting::kCompareExchange}};
  const int per_thread = scaled(20000, 2000);
  std::vector<std::vector<int>> words(kThreads);
  std::map<K, V> expected;
  {
    std::map<int, int> counts;
    for (int t = 0; t < kThreads; ++t) {
      words[static_cast<std::size_t>(t)] = words_of(t, per_thread);
      for (int w : words[static_cast<std::size_t>(t)]) ++counts[w];
    }
    for (const auto& [w, n] : counts) expected[T::key(w)] = T::value(n);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam map(/*initial_capacity=*/1);  // every thread's inserts keep it growing
    if (c.how != Counting::kUpsert) {
      for (const auto& entry : expected) ASSERT_TRUE(map.insert(entry.first, V{}));
    }
    TestAccess::wait_for_growth(map);
    const std::uint64_t capacity_before = TestAccess::capacity(map);
    std::atomic<int> failures{0};
    std::vector<int> fillers(kThreads, 0);  // how many thread t added
    run_together(kThreads, [&](int t) {
      const int first_filler = kFillerBase + t * per_thread;
      int& added = fillers[static_cast<std::size_t>(t)];
      for (int word : words[static_cast<std::size_t>(t)]) {
        const K w = T::key(word);
        switch (c.how) {
          case Counting::kUpsert: map.upsert(w, T::plus_one, T::value(1)); break;
          case Counting::kModify:
            if (!map.modify(w, T::plus_one)) failures.fetch_add(1);
            break;
          case Counting::kCompareExchange: {
            std::optional<V> seen = map.find(w);
            while (seen && !map.compare_exchange(w, *seen, T::plus_one(*seen))) seen = map.find(w);
            if (!seen) failures.fetch_add(1);
            break;
          }
        }
        if (word % 4 == 0 && !map.insert(T::key(first_filler + added++), T::value(t)))
          failures.fetch_add(1);
      }
    });
    EXPECT_EQ(failures.load(), 0) << "a present word was not found, or a fresh filler not added";
    std::set<K> filler_keys;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < fillers[static_cast<std::size_t>(t)]; ++i)
        filler_keys.insert(T::key(kFillerBase + t * per_thread + i));
    std::map<K, V> counted;
    map.for_each([&](K k, V v) {
      if (filler_keys.count(k) == 0) counted[k] = v;
    });
    EXPECT_EQ(counted, expected);
    TestAccess::wait_for_growth(map);
    EXPECT_GE(TestAccess::capacity(map), 8 * capacity_before)
        << "the fillers should have grown the table while the words were counted";
    lfm::test::expect_consistent_at_rest(map);
  }
}

// Thread 0 walks the map with for_each and, from the callback, finds the
// visited key, inserts new keys into this map and upserts into another; the
// other threads insert keys of their own into both maps, so growths start and
// complete (and their old tables are freed) under the walk. Every prefilled
// entry (never erased) must be visited exactly once, with its value.
TYPED_TEST(ReadModifyWrite, ForEachCallbackCallsIntoMapsWhileOtherThreadsForceGrowths) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
  const int prefilled = scaled(4000, 500);
  const int inserts = scaled(20000, 2000);
  std::unordered_map<K, int> prefilled_index;
  for (int key = 0; key < prefilled; ++key) prefilled_index[T::key(key)] = key;
  for (int round = 0; round < 3; ++round) {
    TypeParam map(/*initial_capacity=*/16);
    TypeParam other(/*initial_capacity=*/1);
    for (int key = 0; key < prefilled; ++key) ASSERT_TRUE(map.insert(T::key(key), T::value(-key)));
    std::vector<int> seen(static_cast<std::size_t>(prefilled), 0);
    std::atomic<int> wrong{0};
    std::atomic<bool> walked{false};
    run_together(4, [&](int t) {
      if (t == 0) {
        int next = 1 << 24;
        map.for_each([&](K k, V v) {
          const auto it = prefilled_index.find(k);
          if (it == prefilled_index.end()) return;  // added during the walk
          const int i = it->second;
          ++seen[static_cast<std::size_t>(i)];
          if (v != T::value(-i) || map.find(k) != v) wrong.fetch_add(1);
          if (!map.insert(T::key(next++), T::value(i))) wrong.fetch_add(1);
          other.upsert(T::key(i % 64), T::plus_one, T::value(1));
        });
        walked.store(true);
        return;
      }
      for (int i = 0; i < inserts && !walked.load(); ++i) {
        const K key = T::key((t << 20) + i);
        if (!map.insert(key, T::value(i)) || !other.insert(key, T::value(i))) wrong.fetch_add(1);
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), prefilled)
        << "a prefilled entry was missed or visited twice";
    V counted{};
    for (int k = 0; k < 64; ++k) counted += other.find(T::key(k)).value_or(V{});
    EXPECT_EQ(counted, T::value(prefilled)) << "upserts from the callback were lost";
    TestAccess::wait_for_growth(map);
    TestAccess::wait_for_growth(other);
    lfm::test::expect_consistent_at_rest(map);
  }
}

// clear() racing with inserts of other keys: every entry present when clear
// started is gone when it returns (keys added meanwhile may or may not be).
TYPED_TEST(ReadModifyWrite, ClearRemovesWhatWasPresentAtItsStartWhileInsertsGoOn) {
  using T = TestFixture;
  const int present = scaled(5000, 500);
  for (int round = 0; round < 3; ++round) {
    TypeParam map(/*initial_capacity=*/64);
    for (int key = 0; key < present; ++key) ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
    std::atomic<bool> cleared{false};
    run_together(4, [&](int t) {
      if (t == 0) {
        map.clear();
        for (int key = 0; key < present; ++key) {
          if (map.contains(T::key(key))) ADD_FAILURE() << "key " << key << " survived clear";
        }
        cleared.store(true);
        return;
      }
      for (int n = 0; !cleared.load(); ++n) {
        if (!map.insert(T::key((t << 24) + n), T::value(t)))
          ADD_FAILURE() << "a fresh key was not added";
      }
    });
    lfm::test::expect_consistent_at_rest(map);
  }
}

// reserve() racing with inserts that keep starting growths: each call returns
// with a capacity at which its n entries fit, and nothing is lost.
TYPED_TEST(ReadModifyWrite, ReserveReturnsWithRoomForItsEntriesWhileInsertsGrowTheTable) {
  using T = TestFixture;
  const int inserts = scaled(30000, 3000);
  TypeParam map(/*initial_capacity=*/1);
  std::atomic<int> reserves_done{0};
  run_together(4, [&](int t) {
    if (t == 0) {
      for (std::uint64_t n = 16; n <= 65536; n *= 4) {
        map.reserve(n);
        const std::uint64_t capacity = map.capacity();
        if (static_cast<double>(n) / static_cast<double>(capacity) > 0.75) {
          ADD_FAILURE() << "reserve(" << n << ") returned at capacity " << capacity;
        }
        reserves_done.fetch_add(1);
      }
      return;
    }
    for (int i = 0; i < inserts; ++i) {
      if (!map.insert(T::key((t << 24) + i), T::value(i)))
        ADD_FAILURE() << "a fresh key was not added";
    }
  });
  EXPECT_EQ(reserves_done.load(), 7);
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(3 * inserts));
  EXPECT_GE(map.capacity(), 65536u * 4 / 3);
  lfm::test::expect_consistent_at_rest(map);
}

}  // namespace
