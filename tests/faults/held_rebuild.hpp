#pragma once

// A same-size rebuild whose worker is held at its first allocation
// (alloc_faults.hpp), so that a test can act while a known copy is under way.

#include <map>

#include <gtest/gtest.h>

#include "alloc_faults.hpp"
#include "deadline.hpp"
#include "test_access.hpp"
#include "tombstones.hpp"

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
// multiple of the capacity), starting with the present key first_key, leave
// tombstones (stack_tombstones) until an insert walks past as many dead
// nodes as make it ask for a same-size rebuild; at the end only that
// insert's key is live in the chain. Other threads are held from just
// before that insert, so the worker stops at its first
// allocation. `expected` follows the map. Returns once that thread is held,
// with the rebuild running (a fatal failure otherwise: call it inside
// ASSERT_NO_FATAL_FAILURE).
template <class Map>
void start_held_rebuild(Map& map, std::map<int, int>& expected, int first_key, int key_stride) {
  const auto key = [&](int i) { return first_key + key_stride * i; };
  const int count = static_cast<int>(TestAccess::kTombstoneRebuildThreshold) - 1;
  ASSERT_NO_FATAL_FAILURE(stack_tombstones(map, count, key, expected));
  ASSERT_TRUE(map.erase(key(count)));
  expected.erase(key(count));
  alloc::hold_other_threads();
  // Walks past the tombstones and re-keys the dead tail: the threshold.
  ASSERT_TRUE(map.insert(key(count + 1), key(count + 1)));
  expected[key(count + 1)] = key(count + 1);
  wait_until("the rebuild's worker to be held at an allocation, or the rebuild to end",
             [&] { return !TestAccess::growth_running(map) || alloc::held_threads() != 0; });
  ASSERT_TRUE(TestAccess::growth_running(map)) << "the worker was not held";
}

}  // namespace lfm::test
