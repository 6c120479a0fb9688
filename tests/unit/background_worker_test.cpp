// The map's background threads under workloads that start growths and
// rebuilds back to back: a map owns at most one background thread at a
// time, that thread ends once the map is idle, and the entries stay exact.
//
// Thread counts are read from /proc/self/status: each test runs in a process
// of its own, so the count is the test's threads plus the map's.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "start_latch.hpp"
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

TEST(BackgroundWorker, OneThreadChurningDistinctKeysKeepsOneBackgroundThread) {
  const int before = process_threads();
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
  EXPECT_EQ(process_threads(), before) << "the background thread outlives the work";
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.keys().empty());
  EXPECT_LE(TestAccess::node_count(map), 2 * TestAccess::kTombstoneRebuildThreshold);
}

TEST(BackgroundWorker, ManyThreadsWithFewLiveKeysEachKeepOneBackgroundThread) {
  const int before = process_threads();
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
  EXPECT_EQ(process_threads(), before);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kUsers * kLivePerUser));
  EXPECT_EQ(map.keys().size(), static_cast<std::uint64_t>(kUsers * kLivePerUser));
}

}  // namespace
