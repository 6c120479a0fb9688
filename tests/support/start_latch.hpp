#pragma once

// A one-shot latch that releases a group of threads together, so that what
// they run next really overlaps. Unlike std::latch its wait is bounded: a
// thread that never arrives makes the others report the wait and abort
// (deadline.hpp) rather than hang.

#include <atomic>

#include "deadline.hpp"

namespace lfm::test {

class StartLatch {
 public:
  explicit StartLatch(int threads) : waiting_(threads) {}
  StartLatch(const StartLatch&) = delete;
  StartLatch& operator=(const StartLatch&) = delete;

  // Arrives and waits until every thread has arrived. The waiters yield
  // rather than sleep, so that they leave together.
  void arrive_and_wait() noexcept {
    waiting_.fetch_sub(1);
    wait_until("every thread of the group to arrive at the start latch",
               [this] { return waiting_.load() <= 0; });
  }

 private:
  std::atomic<int> waiting_;
};

}  // namespace lfm::test
