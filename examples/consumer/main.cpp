// A program that uses lock_free_map the way an application would: several threads insert and
// look up their keys while another thread walks the live entries; then the totals are checked.
// The README's quick-start quotes the code between the two quick-start markers verbatim
// (tools/check_readme_example.sh keeps them equal).
// [quick-start]
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

int main() {
  lfm::LockFreeMap<int, int> map(16);  // starts small, grows in the background
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  threads.reserve(5);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {  // four writers, each with keys of its own
      for (int k = t * 1000; k < (t + 1) * 1000; ++k) {
        if (!map.insert(k, 2 * k) || map.find(k) != 2 * k) ++errors;
      }
    });
  }
  threads.emplace_back([&] {  // a reader that walks the entries meanwhile
    for (const auto& [k, v] : map.entries()) errors += v != 2 * k;
  });
  for (auto& thread : threads) thread.join();
  if (map.size() != 4000 || map.find(4000) || map.keys().size() != 4000) ++errors;
  std::printf("%zu keys, %d errors\n", map.keys().size(), errors.load());
  return errors == 0 ? 0 : 1;
}
// [quick-start]
