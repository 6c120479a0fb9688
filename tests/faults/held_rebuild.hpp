#pragma once

// A same-size rebuild whose worker is held at its first allocation
// (alloc_faults.hpp), so that a test can act while a known copy is under way.

#include <map>

#include <gtest/gtest.h>

#include "alloc_faults.hpp"
#include "deadline.hpp"
#include "test_access.hpp"

namespace lfm::test {

// Releases every held thread when the scope ends, before the map's
// destructor waits for the worker.
struct ReleaseHeldThreadsOnExit {
  ReleaseHeldThreadsOnExit() = default;
  ~ReleaseHeldThreadsOnExit() { alloc::release_other_threads(); }
  ReleaseHeldThreadsOnExit(const ReleaseHeldThreadsOnExit&) = delete;
  ReleaseHeldThreadsOnExit& operator=(const ReleaseHeldThreadsOnExit&) = delete;
};

// Keys of one chain (first_key, first_key + key_stride, ...; the stride a
// multiple of the capacity) come and go, one at a time, starting with the
// present key first_key, until an insert walks past as many tombstones as
// make it ask for a same-size rebuild. Other threads are held from just
// before that insert, so the worker stops at its first
// allocation. `expected` follows the map. Returns once that thread is held,
// with the rebuild running (a fatal failure otherwise: call it inside
// ASSERT_NO_FATAL_FAILURE).
template <class Map>
void start_held_rebuild(Map& map, std::map<int, int>& expected, int first_key, int key_stride) {
  const int last_round = static_cast<int>(TestAccess::kTombstoneRebuildThreshold);
  int live = first_key;
  for (int i = 1; i <= last_round; ++i) {
    ASSERT_TRUE(map.erase(live));
    expected.erase(live);
    live = first_key + key_stride * i;
    if (i == last_round) alloc::hold_other_threads();
    ASSERT_TRUE(map.insert(live, live));  // the last walks past the threshold's tombstones
    expected[live] = live;
  }
  wait_until("the rebuild's worker to be held at an allocation, or the rebuild to end",
             [&] { return !TestAccess::growth_running(map) || alloc::held_threads() != 0; });
  ASSERT_TRUE(TestAccess::growth_running(map)) << "the worker was not held";
}

}  // namespace lfm::test
