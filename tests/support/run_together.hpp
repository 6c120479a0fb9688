#pragma once

// Runs `threads` copies of a body, released together by one start latch so
// that they really overlap, and joins them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "deadline.hpp"
#include "start_latch.hpp"
#include "test_scale.hpp"

namespace lfm::test {

// How long run_together waits for its bodies to return: ten wait limits,
// times the work scale where that is above one (LFM_TEST_SCALE makes the
// bodies do more). Far beyond any body of this suite; a body still running
// then is stuck.
inline std::chrono::seconds run_together_limit() {
  const double factor = 10.0 * std::max(1.0, scale());
  return std::chrono::seconds(
      static_cast<long long>(factor * static_cast<double>(kWaitLimit.count())));
}

// Calls body(id) for id = 0 .. threads - 1, each on a thread of its own,
// all released together, and returns once every body has returned. A body
// that has not returned by run_together_limit() is reported on standard
// error and the process aborts: its thread cannot be stopped, and leaving it
// behind would let it run on into the test's destroyed state.
template <class Body>
void run_together(int threads, Body body) {
  StartLatch start(threads);
  std::mutex mutex;
  std::condition_variable all_done;
  int done = 0;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int id = 0; id < threads; ++id) {
    pool.emplace_back([&, id] {
      start.arrive_and_wait();
      body(id);
      const std::lock_guard<std::mutex> lock(mutex);
      if (++done == threads) all_done.notify_one();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    wait_until(
        "the bodies of run_together to return", lock, all_done, [&] { return done == threads; },
        run_together_limit());
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace lfm::test
