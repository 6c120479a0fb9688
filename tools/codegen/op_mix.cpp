// A fixed single-thread mix of LockFreeMap<int, int> operations (inserts,
// finds, erases, inserts that re-key tombstones, updates, and inserts that
// grow a map from 16 slots), for tools/codegen/count_instructions.sh to count
// the instructions it takes at two revisions of the headers.
#include <cstdio>

#include <lock_free_map/lock_free_map.hpp>

int main() {
  constexpr int kKeys = 200000;
  lfm::LockFreeMap<int, int> map(1 << 19);
  long sum = 0;
  for (int i = 0; i < kKeys; ++i) sum += map.insert(i * 7, i);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kKeys; ++i) sum += map.find(i * 7).value_or(0);
  }
  for (int i = 0; i < kKeys; i += 2) sum += map.erase(i * 7);
  for (int i = 0; i < kKeys; i += 2) sum += map.insert(i * 7 + 1, i);
  for (int i = 0; i < kKeys; ++i) sum += map.update(i * 7, 1);
  lfm::LockFreeMap<int, int> growing(16);
  for (int i = 0; i < kKeys; ++i) sum += growing.insert(i, i);
  std::printf("%ld\n", sum);
}
