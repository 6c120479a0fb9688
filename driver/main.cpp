// The self-checking driver: a single-thread check of the basic operations,
// then eight threads hammering one map, each phase followed by a report of
// size, keys and entries and a check of the invariants between them.

#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

#include "check.hpp"

namespace {

// The stress phase makes about 20000 inserts (a quarter of 8 * 10000 operations) over 100000
// possible keys, against this starting capacity.
constexpr std::uint64_t kInitialCapacity = 1024;
constexpr int kWorkerThreads = 8;
constexpr int kOperationsPerWorker = 10000;
constexpr int kMaxKey = 99999;

}  // namespace

// Call only while no other thread changes the map: the counts come from separate calls, so an
// insert between them could make entries() exceed the earlier keys().
void verify_map(lfm::LockFreeMap<int, int>& map) {
  std::cout << "Final size: " << map.size() << "\n";
  const std::uint64_t s = map.size();
  const std::uint64_t k = map.keys().size();
  const std::uint64_t e = map.entries().size();
  std::cout << "Verifying invariants...\n"
            << " size() = " << s << "\n"
            << " keys() = " << k << "\n"
            << " entries() = " << e << "\n";
  LFM_CHECK(e <= k);
  LFM_CHECK(k <= s);
  std::cout << "✓ Invariants OK\n\n";
}

void worker(lfm::LockFreeMap<int, int>& map, int id) {
  // Seeding with the id gives each worker its own operation sequence, repeated on every run; only
  // the interleaving varies.
  std::mt19937 generator(static_cast<std::mt19937::result_type>(id));
  std::uniform_int_distribution<int> distribution(0, kMaxKey);
  for (int i = 0; i < kOperationsPerWorker; ++i) {
    // The 100000 possible draws divide evenly by 4, so each operation has the same probability.
    const int operation = distribution(generator) % 4;
    const int key = distribution(generator);
    // Not unique to a worker: id 1 at i = 5 and id 0 at i = 1005 both give 1005.
    const int value = id * 1000 + i;
    switch (operation) {
      case 0: map.insert(key, value); break;
      case 1: static_cast<void>(map.find(key)); break;  // the load is the point
      case 2: map.update(key, value + 1); break;
      default: map.erase(key); break;
    }
  }
}

int main() {
  lfm::LockFreeMap<int, int> simple_test_map(kInitialCapacity);
  simple_test_map.insert(1, 1);
  simple_test_map.insert(2, 44);
  LFM_CHECK(simple_test_map.size() == 2);
  LFM_CHECK(simple_test_map.find(2) == 44);
  simple_test_map.update(2, 55);
  LFM_CHECK(simple_test_map.find(2) == 55);
  std::cout << "✓ Single-thread test finished\n" << std::endl;
  verify_map(simple_test_map);

  lfm::LockFreeMap<int, int> stress_map(kInitialCapacity);
  std::vector<std::thread> threads;
  threads.reserve(kWorkerThreads);
  for (int id = 0; id < kWorkerThreads; ++id) {
    // std::thread copies its arguments, so std::ref is needed for all workers to share one map.
    threads.emplace_back(worker, std::ref(stress_map), id);
  }
  // Joining first gives verify_map a map at rest.
  for (std::thread& t : threads) t.join();
  std::cout << "✓ Multi-thread test finished\n" << std::endl;
  verify_map(stress_map);
  return 0;
}
