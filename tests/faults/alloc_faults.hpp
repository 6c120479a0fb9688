#pragma once

// Control of the test binary's replacement operator new (alloc_faults.cpp).
//
// Failure injection is per thread: arm(n) makes the n-th allocation of the
// calling thread, counted from the call, fail (std::bad_alloc, or nullptr
// from the nothrow forms). Only that one allocation fails; the thread's later
// allocations succeed. Other threads fail only when asked for one failure
// (fail_next_of_other_threads), so that a test can fail the map's worker.
//
// To make a scenario that races with the worker repeatable, the
// driving thread can also hold every other thread at its next allocation
// (hold_other_threads) and wait until one is held there.
//
// Every over-aligned allocation (the map's buckets and tables are
// over-aligned) is counted while live, so a test can check that they all
// came back, in builds without LeakSanitizer too.

#include <cstddef>
#include <cstdint>

namespace lfm::test::alloc {

// What the injected failure asked for.
struct Request {
  std::size_t size = 0;
  std::size_t alignment = 0;  // 0: default alignment (plain new)
};

// Arms the calling thread: its n-th counted allocation from now (n >= 1)
// fails. Allocations are counted only inside a Counted scope, so that the
// test's own bookkeeping between map operations does not move the target.
void arm(std::uint64_t n);
// Stops counting on the calling thread; a failure that fired stays recorded.
void disarm();

// While alive, the calling thread's allocations count towards arm().
class Counted {
 public:
  Counted();
  ~Counted();
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};
// Whether the armed failure of the calling thread has fired since arm().
bool fired();
// The allocation that failed (meaningful once fired()).
Request failed_request();
// Counted allocations of the calling thread since arm(), the failed one included.
std::uint64_t allocations_since_arm();

// Live over-aligned allocations of the whole process.
std::int64_t live_aligned();

// Makes the next allocation of any thread other than the calling one fail,
// once; other_thread_failed() tells whether it has.
void fail_next_of_other_threads();
bool other_thread_failed();

// While held, every thread other than the calling one blocks at its next
// allocation until release_other_threads().
void hold_other_threads();
void release_other_threads();
// Threads blocked at an allocation right now.
int held_threads();

// A function the holding thread runs before each of its own allocations
// (nullptr: none), with the request. It must not allocate.
using BeforeAllocation = void (*)(void* context, Request request);
void set_before_allocation(BeforeAllocation hook, void* context);

}  // namespace lfm::test::alloc
