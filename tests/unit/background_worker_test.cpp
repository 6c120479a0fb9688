// The map's background threads under workloads that start growths and
// rebuilds back to back: a map owns at most one background thread at a
// time, that thread ends once the map is idle, and the entries stay exact.
//
// Thread counts are read from /proc/self/status: each test runs in a process
// of its own, so the count is the test's threads plus the map's.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
using lfm::test::run_together;
using lfm::test::scaled;

// Threads of this process, or -1 where /proc is not available.
int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until the process is back at `threads` threads or fewer: an idle
// map's worker ends by itself, but nothing joins it until the map's next
// growth, so the kernel may count it a moment longer. False if that takes
// over a minute.
bool back_to(int threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (process_threads() > threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads before the test's work. A thread started and joined first
// makes any helper thread a sanitizer runtime starts with the first thread
// part of the baseline; the kernel may still count the joined thread for a
// moment (on a loaded machine, or under emulation, for many milliseconds),
// so the baseline is the fewest threads seen over a while after the join.
int baseline_threads() {
  std::thread([] {}).join();
  int fewest = process_threads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fewest = std::min(fewest, process_threads());
  }
  return fewest;
}

TEST(BackgroundWorker, OneThreadChurningDistinctKeysKeepsOneBackgroundThread) {
  const int before = baseline_threads();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status";
  // At most one live entry: every insert walks the tombstones of earlier
  // keys in the single chain and asks for rebuild after rebuild.
  Map map(/*initial_capacity=*/1);
  int most = before;
  const int pairs = scaled(200'000, 20'000);
  for (int k = 0; k < pairs; ++k) {
    ASSERT_TRUE(map.insert(k, k));
    ASSERT_TRUE(map.erase(k));
    if (k % 16 == 0) most = std::max(most, process_threads());
  }
  // One background thread, plus one that has been joined and that the
  // kernel may still count for a moment while it tears it down.
  EXPECT_LE(most, before + 2) << "background threads pile up";
  TestAccess::wait_for_growth(map);
  EXPECT_TRUE(back_to(before)) << "the background thread outlives the work";
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.keys().empty());
  // Fewer tombstones per chain than make an insert ask for a rebuild, and
  // the key that was live last.
  EXPECT_LE(TestAccess::node_count(map),
            TestAccess::capacity(map) * (TestAccess::kTombstoneRebuildThreshold + 1));
}

TEST(BackgroundWorker, ManyThreadsWithFewLiveKeysEachKeepOneBackgroundThread) {
  const int before = baseline_threads();
  if (before < 0) GTEST_SKIP() << "no /proc/self/status";
  constexpr int kUsers = 8;
  constexpr int kLivePerUser = 10;
  Map map(/*initial_capacity=*/1);
  std::atomic<int> running{kUsers};
  std::atomic<int> most{before};
  const int rounds = scaled(40'000, 4'000);
  // One more thread samples the count while the users churn.
  run_together(kUsers + 1, [&](int id) {
    if (id == kUsers) {
      while (running.load() > 0) {
        const int now = process_threads();
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
      return;
    }
    struct Done {
      std::atomic<int>& running;
      ~Done() { running.fetch_sub(1); }
    } done{running};
    // Keys id, id + kUsers, ...: ten of them live at a time, then erased.
    for (int r = 0; r < rounds; ++r) {
      const int key = id + kUsers * r;
      ASSERT_TRUE(map.insert(key, r));
      if (r >= kLivePerUser) {
        ASSERT_TRUE(map.erase(key - kUsers * kLivePerUser));
      }
    }
  });
  // The users, the sampler and one background thread, plus one joined
  // thread the kernel may still count while it tears it down.
  EXPECT_LE(most.load(), before + kUsers + 1 + 2) << "background threads pile up";
  TestAccess::wait_for_growth(map);
  EXPECT_TRUE(back_to(before)) << "the background thread outlives the work";
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kUsers * kLivePerUser));
  EXPECT_EQ(map.keys().size(), static_cast<std::uint64_t>(kUsers * kLivePerUser));
}

TEST(BackgroundWorker, LoadAtRestStaysWithinTheUnfoldedCountsOfShortLivedThreads) {
  // Rounds of short-lived threads, each inserting fewer keys than its
  // stripe folds at (63 < 65536 / 1024), so the growth checks of later
  // threads do not see them until a stripe fills up. Whatever was left
  // unfolded, the load at rest stays within 0.75 plus less than one fold
  // threshold per stripe; below 2048 slots every change folds, and the
  // bound is 0.75 itself.
  struct Case {
    std::uint64_t capacity;
    int threads_per_round;
    int keys_per_thread;
  };
  const Case cases[] = {{65536, 63, 63}, {1024, 8, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
    Map map(c.capacity);
    const std::uint64_t threshold = std::max<std::uint64_t>(c.capacity >> 10, 1);
    int next_key = 0;
    const int total = static_cast<int>(c.capacity) * 13 / 16;  // past 3/4 of the first table
    while (next_key < total) {
      const int first = next_key;
      run_together(c.threads_per_round, [&](int id) {
        for (int i = 0; i < c.keys_per_thread; ++i) {
          ASSERT_TRUE(map.insert(first + id * c.keys_per_thread + i, i));
        }
      });
      next_key += c.threads_per_round * c.keys_per_thread;
    }
    TestAccess::wait_for_growth(map);
    const double load =
        static_cast<double>(map.size()) / static_cast<double>(TestAccess::capacity(map));
    const double slack =
        64.0 * static_cast<double>(threshold - 1) / static_cast<double>(TestAccess::capacity(map));
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(next_key));
    EXPECT_LE(load, 0.75 + slack) << "size " << map.size() << ", capacity "
                                  << TestAccess::capacity(map);
    std::printf("capacity %llu at rest: load %.4f (bound %.4f)\n",
                static_cast<unsigned long long>(TestAccess::capacity(map)), load, 0.75 + slack);
  }
}

// Holds the worker at the first growth it takes until release() (or the
// end of the scope).
using HeldWorker = TestAccess::HoldFirstGrowthTaken;

// Inserters complete growths by themselves, copying a stride each, so a
// growth may be complete long before the worker comes to it. The next
// doubling must start at once all the same: the load of the table that takes
// the inserts stays at 3/4 even while the worker does nothing at all.
TEST(BackgroundWorker, DoublingsStartWhileTheWorkerIsBusyWithAnEarlierGrowth) {
  Map map(/*initial_capacity=*/1);
  HeldWorker worker;
  ASSERT_TRUE(map.insert(0, 0));  // 1 of 1 slot: the growth to 2 slots starts
  lfm::test::wait_until("the worker to take the first growth", [] { return HeldWorker::held(); });
  const int keys = 1 << 14;
  double worst = 0;
  for (int k = 1; k < keys; ++k) {
    ASSERT_TRUE(map.insert(k, k));
    const double load =
        static_cast<double>(map.size()) / static_cast<double>(TestAccess::capacity(map));
    worst = std::max(worst, load);
    // One thread: its growth check counts exactly, so a growth starts as the
    // load passes 3/4, and the next insert (copying every chain of a table
    // of at most a stride) or the next capacity/stride inserts complete it.
    ASSERT_LE(map.size(), TestAccess::capacity(map) * 3 / 4 +
                              TestAccess::capacity(map) / TestAccess::kStride + 2)
        << "after " << k + 1 << " inserts: no growth started while the worker was held";
  }
  HeldWorker::release();
  TestAccess::wait_for_growth(map);
  std::printf("worst load with the worker held: %.3f; capacity at rest %llu\n", worst,
              static_cast<unsigned long long>(TestAccess::capacity(map)));
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(keys));
  EXPECT_EQ(map.keys().size(), static_cast<std::uint64_t>(keys));
  for (int k = 0; k < keys; k += 97) EXPECT_EQ(map.find(k), k);
}

// Threads that each keep a few keys live while they churn distinct keys: the
// count never exceeds what fits 3/4 of 64 slots, however the erases and
// inserts interleave with the worker's count after each growth and rebuild,
// so the table never doubles past 64 slots.
TEST(BackgroundWorker, ChurnWithFewLiveKeysNeverDoublesPastWhatTheyNeed) {
  constexpr int kUsers = 8;
  constexpr int kLivePerUser = 4;
  // At most kUsers * (kLivePerUser + 1) = 40 entries are counted at any
  // moment (each user's live keys and the one it is inserting); an insert's
  // growth check reads its own changes exactly and other users' at most one
  // in-flight change high each, 47 in all, and 47 + 1 entries do not take
  // 64 slots above 3/4.
  constexpr std::uint64_t kEnough = 64;
  Map map(/*initial_capacity=*/1);
  const int rounds = scaled(1'000'000, 100'000);
  run_together(kUsers, [&](int id) {
    for (int r = 0; r < rounds; ++r) {
      const int key = id + kUsers * r;
      ASSERT_TRUE(map.insert(key, r));
      if (r >= kLivePerUser) {
        ASSERT_TRUE(map.erase(key - kUsers * kLivePerUser));
      }
    }
  });
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kUsers * kLivePerUser));
  EXPECT_LE(TestAccess::capacity(map), kEnough)
      << "the table doubled for entries that were never there";
}

// From 65,536 head slots on, a head-slot array is 2 MiB or more: the target
// of a growth is mapped pages, which the worker faults in before it
// publishes the target. With the worker held, nobody faults them in, so the
// inserts keep to the old table; once it holds more than 3/2 entries per head
// slot they publish the target themselves and complete the growth by their
// strides, so the old table's load stays bounded without the worker.
TEST(BackgroundWorker, InsertsPublishAMappedTargetTheHeldWorkerNeverFaultedIn) {
  constexpr int kSlots = 1 << 16;
  Map map(kSlots);
  HeldWorker worker;
  int k = 0;
  for (; k < kSlots * 3 / 4 + 1; ++k) ASSERT_TRUE(map.insert(k, -k));
  lfm::test::wait_until("the worker to take the growth", [] { return HeldWorker::held(); });
  // Up to 3/2 entries per head slot, the target waits for the held worker.
  for (; k < kSlots * 3 / 2; ++k) ASSERT_TRUE(map.insert(k, -k));
  EXPECT_EQ(TestAccess::active_capacity(map), static_cast<std::uint64_t>(kSlots));
  EXPECT_TRUE(TestAccess::growth_running(map));
  // Past that, the inserts publish it and copy a stride of 128 old chains
  // each: 512 of them copy every chain.
  const int enough = kSlots * 3 / 2 + kSlots / static_cast<int>(TestAccess::kStride) + 2;
  for (; k < enough; ++k) ASSERT_TRUE(map.insert(k, -k));
  EXPECT_EQ(TestAccess::capacity(map), static_cast<std::uint64_t>(2 * kSlots))
      << "the growth did not complete while the worker was held";
  for (int j = 0; j < k; ++j) ASSERT_EQ(map.find(j), -j) << "key " << j;
  HeldWorker::release();
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(k));
  for (int j = 0; j < k; ++j) ASSERT_EQ(map.find(j), -j) << "key " << j;
}

// reserve never waits for the worker: a mapped target the held worker has
// not published yet is published by reserve, which then copies and
// completes that growth and its own.
TEST(BackgroundWorker, ReserveCompletesAGrowthWhoseTargetTheHeldWorkerNeverPublished) {
  constexpr int kSlots = 1 << 16;
  Map map(kSlots);
  HeldWorker worker;
  const int keys = kSlots * 3 / 4 + 1;
  for (int k = 0; k < keys; ++k) ASSERT_TRUE(map.insert(k, k));
  lfm::test::wait_until("the worker to take the growth", [] { return HeldWorker::held(); });
  map.reserve(std::uint64_t{1} << 19);
  EXPECT_GE(TestAccess::capacity(map), std::uint64_t{1} << 19);
  EXPECT_FALSE(TestAccess::growth_running(map));
  for (int k = 0; k < keys; ++k) ASSERT_EQ(map.find(k), k) << "key " << k;
  HeldWorker::release();
}

// Growths into mapped targets while threads insert and find: the worker
// faults each target in (touching its slots) while the inserts still fill
// the old table, or the inserts publish it first; every entry stays exact
// either way, and no thread finds an inserted key missing.
TEST(BackgroundWorker, GrowthsIntoMappedTargetsKeepEveryEntry) {
  constexpr int kInserters = 3;
  constexpr int kFinders = 2;
  const int per_inserter = scaled(400'000, 100'000);
  Map map(1 << 15);
  std::atomic<int> published[kInserters] = {};
  run_together(kInserters + kFinders, [&](int id) {
    if (id < kInserters) {
      for (int i = 0; i < per_inserter; ++i) {
        const int key = i * kInserters + id;
        ASSERT_TRUE(map.insert(key, ~key));
        published[id].store(i + 1);
      }
      return;
    }
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(id);
    while (published[0].load() < per_inserter) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int from = static_cast<int>(x % kInserters);
      const int n = published[from].load();
      if (n == 0) continue;
      const int key =
          static_cast<int>((x >> 8) % static_cast<std::uint64_t>(n)) * kInserters + from;
      ASSERT_EQ(map.find(key), ~key) << "key " << key;
    }
  });
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kInserters) * per_inserter);
  for (int key = 0; key < kInserters * per_inserter; ++key) ASSERT_EQ(map.find(key), ~key);
}

}  // namespace
