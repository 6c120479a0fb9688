// Every public operation of LockFreeMap<int, int>, each in a function of its
// own, so that tools/codegen/compare.sh can compare the machine code the map
// compiles to at two revisions of the headers.
#include <cstdint>

#include <lock_free_map/lock_free_map.hpp>
bool ins(lfm::LockFreeMap<int, int>& m, int k, int v) { return m.insert(k, v); }
std::optional<int> fnd(const lfm::LockFreeMap<int, int>& m, int k) { return m.find(k); }
bool ers(lfm::LockFreeMap<int, int>& m, int k) { return m.erase(k); }
bool upd(lfm::LockFreeMap<int, int>& m, int k, int v) { return m.update(k, v); }
void ups(lfm::LockFreeMap<int, int>& m, int k) {
  m.upsert(
      k, [](int x) { return x + 1; }, 1);
}
void grow(lfm::LockFreeMap<int, int>& m) { m.reserve(1000); }
std::size_t ks(lfm::LockFreeMap<int, int>& m) { return m.keys().size(); }
bool ioa(lfm::LockFreeMap<int, int>& m, int k, int v) { return m.insert_or_assign(k, v); }
bool cx(lfm::LockFreeMap<int, int>& m, int k, int a, int b) { return m.compare_exchange(k, a, b); }
std::optional<int> mdf(lfm::LockFreeMap<int, int>& m, int k) {
  return m.modify(k, [](int x) { return x * 3; });
}
bool eie(lfm::LockFreeMap<int, int>& m, int k, int v) { return m.erase_if_equal(k, v); }
void clr(lfm::LockFreeMap<int, int>& m) { m.clear(); }
long fe(lfm::LockFreeMap<int, int>& m) {
  long s = 0;
  m.for_each([&](int a, int b) { s += a + b; });
  return s;
}
std::size_t ent(lfm::LockFreeMap<int, int>& m) { return m.entries().size(); }
lfm::LockFreeMap<int, int>* mk() { return new lfm::LockFreeMap<int, int>(7); }
void del(lfm::LockFreeMap<int, int>* m) { delete m; }
