// A copier that stops in the middle of its stride, as a descheduled thread
// does (here the worker itself): the growth must not wait for it, and the
// inserts that go on meanwhile must not load the table that takes them past
// 3/4.
//
// The copier is held at an allocation (alloc_faults.hpp), so the scenario is
// the same on every run whatever the scheduler does.

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"
#include "held_rebuild.hpp"
#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
namespace alloc = lfm::test::alloc;

TEST(HeldCopier, GrowthCompletesWithoutItAndTheLoadStaysUnderTheLimit) {
  // 16 slots. Chains 0 to 4 hold one key each; chain 5 holds 5 and 21, which
  // meet again in slot 5 of a 16-slot target, so copying 21 appends a node:
  // the target's first allocation, where the worker is held.
  Map map(/*initial_capacity=*/16);
  const lfm::test::ReleaseHeldThreadsOnExit release_on_exit;
  std::map<int, int> expected{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {21, 21}, {3, 3}};
  for (const auto& [k, v] : expected) ASSERT_TRUE(map.insert(k, v));
  // Keys of chain 3 come and go until an insert walks past eight tombstones
  // and asks for a same-size rebuild; the worker takes the only
  // stride and marks chains 0 to 4 (counted at the stride's end) before it
  // is held in chain 5.
  ASSERT_NO_FATAL_FAILURE(lfm::test::start_held_rebuild(map, expected, /*first_key=*/3,
                                                        /*key_stride=*/16));
  ASSERT_EQ(TestAccess::capacity(map), 16u);

  // Inserts go on into chains 6 to 15 while the copier is held; each copies
  // its own old chain first. No growth can start while the rebuild runs, so
  // once the rebuild's target passes 3/4 an insert copies what is left
  // (chain 5) itself and, having found every old chain marked, completes
  // the rebuild: the marks the held copier has not counted yet do not hold
  // it back. The next insert starts the doubling at once. So the table that
  // takes the inserts is never loaded past 3/4 by more than one entry.
  for (int key = 6; key <= 15; ++key) {
    ASSERT_TRUE(map.insert(key, -key)) << "key " << key;
    expected[key] = -key;
    const std::uint64_t active = TestAccess::active_capacity(map);
    EXPECT_LE(map.size(), active * 3 / 4 + 1) << "after key " << key << ", " << active << " slots";
  }
  ASSERT_EQ(expected.size(), 17u);
  EXPECT_NE(TestAccess::active_capacity(map), 16u) << "the rebuild waits for the held copier";
  EXPECT_EQ(alloc::held_threads(), 1);
  EXPECT_EQ(map.size(), 17u);
  std::vector<int> keys = map.keys();
  std::sort(keys.begin(), keys.end());
  std::vector<int> expected_keys;
  expected_keys.reserve(expected.size());
  for (const auto& entry : expected) expected_keys.push_back(entry.first);
  EXPECT_EQ(keys, expected_keys);

  // Once released, the worker finds its work done and frees the old tables:
  // 32 slots (17/32 is below 3/4, so no more).
  alloc::release_other_threads();
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 32u);
  lfm::test::expect_holds_exactly(map, expected);
}

}  // namespace
