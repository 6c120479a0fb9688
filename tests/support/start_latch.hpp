#pragma once

// Runs `threads` copies of a body, released together by one latch so that
// they really overlap, and joins them.

#include <latch>
#include <thread>
#include <vector>

namespace lfm::test {

template <class Body>
void run_together(int threads, Body body) {
  std::latch start(threads);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int id = 0; id < threads; ++id) {
    pool.emplace_back([&, id] {
      start.arrive_and_wait();
      body(id);
    });
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace lfm::test
