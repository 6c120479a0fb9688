// A registry of live objects by 64-bit id: threads publish records under
// random-looking ids (any of the 2^64 patterns, 0 and all-ones included),
// look them up, and retire some. The map stores the pointers; it never
// dereferences or frees them, so the records here outlive the map.
// Built and run by CI; README.md quotes the region between the marks.
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

struct Record {
  std::uint64_t id;
  int owner;
};

// A bijection on 64-bit words, so distinct indices give distinct ids.
std::uint64_t id_of(std::uint64_t i) {
  i += 0x9E3779B97F4A7C15ull;
  i = (i ^ (i >> 30)) * 0xBF58476D1CE4E5B9ull;
  i = (i ^ (i >> 27)) * 0x94D049BB133111EBull;
  return i ^ (i >> 31);
}

int main() {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 5000;
  std::vector<Record> records(kThreads * kPerThread + 2);
  int errors = 0;
  // [registry]
  lfm::LockFreeMap<std::uint64_t, const Record*> by_id;  // 64-bit id -> record
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        records[i] = {id_of(i), t};
        by_id.insert(records[i].id, &records[i]);
        if (i % 4 == 0) by_id.erase(records[i].id);  // retire every fourth
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // No id is reserved: 0 and all-ones are keys like any other.
  records[kThreads * kPerThread] = {0, -1};
  records[kThreads * kPerThread + 1] = {~std::uint64_t{0}, -1};
  by_id.insert(0, &records[kThreads * kPerThread]);
  by_id.insert(~std::uint64_t{0}, &records[kThreads * kPerThread + 1]);
  // [registry]
  for (std::uint64_t i = 0; i < kThreads * kPerThread; ++i) {
    const auto found = by_id.find(id_of(i));
    const bool retired = i % 4 == 0;
    if (retired ? found.has_value() : (!found || *found != &records[i])) ++errors;
  }
  if (by_id.find(0) != &records[kThreads * kPerThread]) ++errors;
  if (by_id.find(~std::uint64_t{0}) != &records[kThreads * kPerThread + 1]) ++errors;
  const std::uint64_t expected = kThreads * kPerThread * 3 / 4 + 2;
  if (by_id.size() != expected) ++errors;
  std::printf("%llu records, %d errors\n", static_cast<unsigned long long>(by_id.size()), errors);
  return errors == 0 ? 0 : 1;
}
