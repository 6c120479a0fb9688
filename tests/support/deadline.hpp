#pragma once

// Bounded waits for the tests: every wait for something another thread does
// ends, at the latest, at a deadline, and then reports on standard error
// what it waited for and aborts the process, instead of hanging until the
// test runner kills it without a word.
//
// The limit is far beyond what any of these waits takes, even under a
// sanitizer on a loaded two-core machine. It is never a measure of speed: a
// wait that reaches it means a thread is stuck.
//
// They abort rather than throw (as TestAccess::wait_for_growth does) because
// they run where an exception would not reach the test with its message: in
// threads the test started, in destructors, inside the fault tests'
// replacement operator new, or while threads the test started, or a map's
// held worker, are still running (unwinding past a joinable std::thread ends
// the process without the message; a map's destructor would wait for its
// worker). They allocate nothing.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lfm::test {

inline constexpr std::chrono::seconds kWaitLimit{60};

// Reports that a wait for `what` ran out after `limit`, and aborts.
[[noreturn]] inline void abort_wait(const char* what, std::chrono::seconds limit) noexcept {
  std::fprintf(stderr, "timed out after %lld s waiting for %s\n",
               static_cast<long long>(limit.count()), what);
  std::fflush(stderr);
  std::abort();
}

// Yields until `done()` returns true; if it is still false after `limit`,
// reports the wait for `what` and aborts.
template <class Done>
void wait_until(const char* what, Done&& done, std::chrono::seconds limit = kWaitLimit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) abort_wait(what, limit);
    std::this_thread::yield();
  }
}

// The same for a wait on a condition variable; `lock` holds `cv`'s mutex.
template <class Done>
void wait_until(const char* what, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                Done&& done, std::chrono::seconds limit = kWaitLimit) {
  if (!cv.wait_for(lock, limit, done)) abort_wait(what, limit);
}

}  // namespace lfm::test
