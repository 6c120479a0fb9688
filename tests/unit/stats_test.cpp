// stats(): the table's figures against the chains a test walks itself
// (TestAccess::chain), growth counts against the growths a test caused, and
// what a monitoring thread may rely on while operations run.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "test_access.hpp"
#include "tombstones.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;

// The figures of the current table as the test's own walk of every chain
// finds them. Only at rest.
struct Walked {
  std::uint64_t overflow_nodes = 0;
  std::uint64_t dead_nodes = 0;
  std::uint64_t longest_chain = 0;
};
Walked walk(const Map& map) {
  Walked w;
  for (std::uint64_t slot = 0; slot < TestAccess::capacity(map); ++slot) {
    const auto chain = TestAccess::chain(map, slot);
    if (chain.size() > 1) w.overflow_nodes += chain.size() - 1;
    w.longest_chain = std::max<std::uint64_t>(w.longest_chain, chain.size());
    for (const auto& node : chain) {
      if (node.state != TestAccess::State::kLive && node.state != TestAccess::State::kPending) {
        ++w.dead_nodes;
      }
    }
  }
  return w;
}

void expect_stats_match_the_walk(Map& map) {
  TestAccess::wait_for_growth(map);
  const Map::Stats s = map.stats();
  const Walked w = walk(map);
  EXPECT_EQ(s.capacity, TestAccess::capacity(map));
  EXPECT_EQ(s.size, map.size());
  EXPECT_EQ(s.overflow_nodes, w.overflow_nodes);
  EXPECT_EQ(s.dead_nodes, w.dead_nodes);
  EXPECT_EQ(s.longest_chain, w.longest_chain);
}

TEST(Stats, AFreshMapHasItsCapacityAndNothingElse) {
  const Map map(/*initial_capacity=*/100);
  const Map::Stats s = map.stats();
  EXPECT_EQ(s.capacity, 100u);
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.overflow_nodes, 0u);
  EXPECT_EQ(s.dead_nodes, 0u);
  EXPECT_EQ(s.longest_chain, 0u);
  EXPECT_EQ(s.growths + s.shrinks + s.rebuilds, 0u);
}

TEST(Stats, ChainsAndDeadNodesAtRest) {
  // 16 slots: chain 1 holds 1, 17, 33, 49; slots 2 and 3 one key each.
  Map map(/*initial_capacity=*/16);
  struct Step {
    const char* what;
    bool insert;  // else erase
    int key;
    std::uint64_t overflow, dead, longest;
  };
  const Step steps[] = {
      {"insert 1", true, 1, 0, 0, 1},
      {"insert 17", true, 17, 1, 0, 2},
      {"insert 33", true, 33, 2, 0, 3},
      {"insert 49", true, 49, 3, 0, 4},
      {"insert 2", true, 2, 3, 0, 4},
      {"insert 3", true, 3, 3, 0, 4},
      {"erase 17 (middle)", false, 17, 3, 1, 4},
      {"erase 1 (head)", false, 1, 3, 2, 4},
      {"erase 3 (lone head)", false, 3, 3, 3, 4},
      {"insert 17 (revived)", true, 17, 3, 2, 4},
      {"insert 65 (appended)", true, 65, 4, 2, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.insert ? map.insert(step.key, step.key) : map.erase(step.key));
    const Map::Stats s = map.stats();
    EXPECT_EQ(s.overflow_nodes, step.overflow);
    EXPECT_EQ(s.dead_nodes, step.dead);
    EXPECT_EQ(s.longest_chain, step.longest);
    EXPECT_EQ(s.size, map.size());
    ASSERT_NO_FATAL_FAILURE(expect_stats_match_the_walk(map));
  }
}

TEST(Stats, CountsTheGrowthsAndRebuildsACallerCaused) {
  Map map(/*initial_capacity=*/1);
  // 1 -> 2 -> ... -> 64: six doublings, one growth each in one thread.
  for (int key = 0; key < 48; ++key) ASSERT_TRUE(map.insert(key, key));
  TestAccess::wait_for_growth(map);
  Map::Stats s = map.stats();
  EXPECT_EQ(s.capacity, 64u);
  EXPECT_EQ(s.growths, 6u);
  EXPECT_EQ(s.rebuilds, 0u);
  // One growth that multiplies the capacity by 16.
  map.reserve(768);
  s = map.stats();
  EXPECT_EQ(s.capacity, 1024u);
  EXPECT_EQ(s.growths, 7u);
  // A chain of tombstones makes the next insert of the chain ask for a
  // same-size rebuild.
  std::map<int, int> expected;
  const auto key_of = [](int i) { return 5 + 1024 * (i + 1); };
  ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(
      map, static_cast<int>(TestAccess::kTombstoneRebuildThreshold), key_of, expected));
  ASSERT_TRUE(map.insert(key_of(100), 0));
  TestAccess::wait_for_growth(map);
  s = map.stats();
  EXPECT_EQ(s.capacity, 1024u);
  EXPECT_EQ(s.growths, 7u);
  EXPECT_EQ(s.rebuilds, 1u);
  EXPECT_EQ(s.shrinks, 0u);
  EXPECT_EQ(s.dead_nodes, 0u) << "the rebuild keeps no tombstone";
  ASSERT_NO_FATAL_FAILURE(expect_stats_match_the_walk(map));
}

// While operations run (growths from 4 slots, tombstones), a monitoring
// thread's calls walk tables that growths replace and free under them (the
// sanitizer builds check the pin), and see growth counts that never go
// back; at rest the figures match the walk.
TEST(Stats, AMonitoringThreadBesideWritersSeesConsistentFigures) {
  Map map(/*initial_capacity=*/4);
  std::atomic<int> writing{2};
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&map, &writing, t] {
      for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 200; ++i) map.insert(t * 100000 + round * 200 + i, i);
        for (int i = 0; i < 200; i += 2) map.erase(t * 100000 + round * 200 + i);
      }
      writing.fetch_sub(1);
    });
  }
  Map::Stats last;
  while (writing.load() != 0) {
    const Map::Stats s = map.stats();
    ASSERT_GE(s.growths, last.growths);
    ASSERT_GE(s.rebuilds, last.rebuilds);
    last = s;
  }
  for (std::thread& w : writers) w.join();
  ASSERT_NO_FATAL_FAILURE(expect_stats_match_the_walk(map));
  EXPECT_GT(map.stats().growths, 0u);
}

}  // namespace
