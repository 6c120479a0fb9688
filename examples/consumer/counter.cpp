// A word counter shared by four threads: upsert adds a word or counts it
// once more, modify rescales a count in place, compare_exchange resets one.
// Built and run by CI; README.md quotes the region between the marks.
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

int main() {
  // [counter]
  lfm::LockFreeMap<int, int> counts;  // word id -> count; grows as words arrive
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counts] {
      const auto plus_one = [](int c) { return c + 1; };
      for (int i = 0; i < 10000; ++i) {
        // Count word i % 100: add it with count 1, or add one to its count.
        // The function may run more than once; it must not call into a map.
        counts.upsert(i % 100, plus_one, 1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every word was counted 4 * 100 times; halve word 7's count in one step.
  const std::optional<int> halved = counts.modify(7, [](int c) { return c / 2; });
  // Reset word 8 only if nobody changed its count since we read it.
  const bool reset = counts.compare_exchange(8, 400, 0);
  int total = 0;
  counts.for_each([&total](int, int c) { total += c; });
  std::printf("%llu words, word 7: %d, word 8 reset: %d, total %d\n",
              static_cast<unsigned long long>(counts.size()), halved.value_or(-1), reset, total);
  return counts.size() == 100 && halved == 200 && reset && total == 98 * 400 + 200 ? 0 : 1;
  // [counter]
}
