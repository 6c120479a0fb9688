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
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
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

enum class Counting { kUpsert, kModify, kCompareExchange };

struct CountingCase {
  const char* name;
  Counting how;
};

void PrintTo(const CountingCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentCounts : public ::testing::TestWithParam<CountingCase> {};

TEST_P(ConcurrentCounts, EightThreadsCountWordsExactlyThroughGrowths) {
  const Counting how = GetParam().how;
  const int per_thread = scaled(20000, 2000);
  std::vector<std::vector<int>> words(kThreads);
  std::map<int, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    words[static_cast<std::size_t>(t)] = words_of(t, per_thread);
    for (int w : words[static_cast<std::size_t>(t)]) ++expected[w];
  }
  Map map(/*initial_capacity=*/1);  // every thread's inserts keep it growing
  if (how != Counting::kUpsert) {
    for (const auto& entry : expected) ASSERT_TRUE(map.insert(entry.first, 0));
  }
  TestAccess::wait_for_growth(map);
  const std::uint64_t capacity_before = TestAccess::capacity(map);
  std::atomic<int> failures{0};
  run_together(kThreads, [&](int t) {
    int filler = kFillerBase + t * per_thread;
    for (int w : words[static_cast<std::size_t>(t)]) {
      switch (how) {
        case Counting::kUpsert:
          map.upsert(
              w, [](int c) { return c + 1; }, 1);
          break;
        case Counting::kModify:
          if (!map.modify(w, [](int c) { return c + 1; })) failures.fetch_add(1);
          break;
        case Counting::kCompareExchange: {
          std::optional<int> seen = map.find(w);
          while (seen && !map.compare_exchange(w, *seen, *seen + 1)) seen = map.find(w);
          if (!seen) failures.fetch_add(1);
          break;
        }
      }
      if (w % 4 == 0 && !map.insert(filler++, t)) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0) << "a present word was not found, or a fresh filler not added";
  std::map<int, int> counted;
  map.for_each([&](int k, int v) {
    if (k < kFillerBase) counted[k] = v;
  });
  EXPECT_EQ(counted, expected);
  TestAccess::wait_for_growth(map);
  EXPECT_GE(TestAccess::capacity(map), 8 * capacity_before)
      << "the fillers should have grown the table while the words were counted";
  lfm::test::expect_consistent_at_rest(map);
}

INSTANTIATE_TEST_SUITE_P(Ways, ConcurrentCounts,
                         ::testing::Values(CountingCase{"upsert", Counting::kUpsert},
                                           CountingCase{"modify", Counting::kModify},
                                           CountingCase{"compare_exchange",
                                                        Counting::kCompareExchange}),
                         [](const auto& info) { return std::string(info.param.name); });

// Thread 0 walks the map with for_each and, from the callback, finds the
// visited key, inserts new keys into this map and upserts into another; the
// other threads insert keys of their own into both maps, so growths start and
// complete (and their old tables are freed) under the walk. Every prefilled
// entry (never erased) must be visited exactly once, with its value.
TEST(NestedCallbacks, ForEachCallbackCallsIntoMapsWhileOtherThreadsForceGrowths) {
  const int prefilled = scaled(4000, 500);
  const int inserts = scaled(20000, 2000);
  for (int round = 0; round < 3; ++round) {
    Map map(/*initial_capacity=*/16);
    Map other(/*initial_capacity=*/1);
    for (int key = 0; key < prefilled; ++key) ASSERT_TRUE(map.insert(key, -key));
    std::vector<int> seen(static_cast<std::size_t>(prefilled), 0);
    std::atomic<int> wrong{0};
    std::atomic<bool> walked{false};
    run_together(4, [&](int t) {
      if (t == 0) {
        int next = 1 << 24;
        map.for_each([&](int k, int v) {
          if (k >= prefilled) return;  // added during the walk
          ++seen[static_cast<std::size_t>(k)];
          if (v != -k || map.find(k) != v) wrong.fetch_add(1);
          if (!map.insert(next++, k)) wrong.fetch_add(1);
          other.upsert(
              k % 64, [](int c) { return c + 1; }, 1);
        });
        walked.store(true);
        return;
      }
      for (int i = 0; i < inserts && !walked.load(); ++i) {
        const int key = (t << 20) + i;
        if (!map.insert(key, key) || !other.insert(key, key)) wrong.fetch_add(1);
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), prefilled)
        << "a prefilled entry was missed or visited twice";
    int counted = 0;
    for (int k = 0; k < 64; ++k) counted += other.find(k).value_or(0);
    EXPECT_EQ(counted, prefilled) << "upserts from the callback were lost";
    TestAccess::wait_for_growth(map);
    TestAccess::wait_for_growth(other);
    lfm::test::expect_consistent_at_rest(map);
  }
}

// clear() racing with inserts of other keys: every entry present when clear
// started is gone when it returns (keys added meanwhile may or may not be).
TEST(ClearRace, RemovesWhatWasPresentAtItsStartWhileInsertsGoOn) {
  const int present = scaled(5000, 500);
  for (int round = 0; round < 3; ++round) {
    Map map(/*initial_capacity=*/64);
    for (int key = 0; key < present; ++key) ASSERT_TRUE(map.insert(key, key));
    std::atomic<bool> cleared{false};
    run_together(4, [&](int t) {
      if (t == 0) {
        map.clear();
        for (int key = 0; key < present; ++key) {
          if (map.contains(key)) ADD_FAILURE() << "key " << key << " survived clear";
        }
        cleared.store(true);
        return;
      }
      for (int n = 0; !cleared.load(); ++n) {
        if (!map.insert((t << 24) + n, t)) ADD_FAILURE() << "a fresh key was not added";
      }
    });
    lfm::test::expect_consistent_at_rest(map);
  }
}

// reserve() racing with inserts that keep starting growths: each call returns
// with a capacity at which its n entries fit, and nothing is lost.
TEST(ReserveRace, ReturnsWithRoomForItsEntriesWhileInsertsGrowTheTable) {
  const int inserts = scaled(30000, 3000);
  Map map(/*initial_capacity=*/1);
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
      if (!map.insert((t << 24) + i, i)) ADD_FAILURE() << "a fresh key was not added";
    }
  });
  EXPECT_EQ(reserves_done.load(), 7);
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(3 * inserts));
  EXPECT_GE(map.capacity(), 65536u * 4 / 3);
  lfm::test::expect_consistent_at_rest(map);
}

}  // namespace
