// A copier that stops in the middle of its stride, as a descheduled thread
// does: the growth must not wait for it, and the growth's completion must
// bring the load back to 3/4 or below although inserts went on meanwhile.
//
// The copier is held at an allocation (alloc_faults.hpp), so the scenario is
// the same on every run whatever the scheduler does.

#include <algorithm>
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

TEST(HeldCopier, GrowthCompletesWithoutItAndTheLoadComesBackUnderTheLimit) {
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
  // its own old chain first. 17 entries: far above 3/4 of 16 slots, but no
  // growth can start while this one runs.
  for (int key = 6; key <= 15; ++key) {
    ASSERT_TRUE(map.insert(key, -key)) << "key " << key;
    expected[key] = -key;
  }
  ASSERT_EQ(expected.size(), 17u);
  EXPECT_TRUE(TestAccess::growth_running(map));

  // A view copies what is left (chain 5) and, having found every old chain
  // marked, completes the growth: the marks the held copier has not counted
  // yet do not hold it back.
  std::vector<int> keys = map.keys();
  std::sort(keys.begin(), keys.end());
  std::vector<int> expected_keys;
  expected_keys.reserve(expected.size());
  for (const auto& entry : expected) expected_keys.push_back(entry.first);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_FALSE(TestAccess::growth_running(map)) << "the growth waits for the held copier";
  EXPECT_EQ(alloc::held_threads(), 1);
  EXPECT_EQ(map.size(), 17u);

  // Once released, the copier finds its work done; the worker then
  // sees the rebuilt table loaded above 3/4 and grows it with no further
  // insert, to 32 slots (17/32 is below 3/4, so no more).
  alloc::release_other_threads();
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 32u);
  lfm::test::expect_holds_exactly(map, expected);
}

}  // namespace
