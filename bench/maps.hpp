// Uniform adapters over our map, the peers and the "limit" array. Every
// adapter is a template on the key and value types K and V, instantiated for
// int -> int and for std::uint64_t -> std::uint64_t (the 64-bit workloads),
// and offers the same four operations:
//   insert(k, v) -> true if added (never replaces)
//   find(k, out) -> true if present, value in out
//   update(k, v) -> true if present and replaced (never adds)
//   erase(k)     -> true if present and removed
// The constructor takes a MapConfig; `capacity` is handed to each map's
// own sizing argument (see README for what each map makes of it).
// kBuiltWide<M> says whether M<std::uint64_t, std::uint64_t> exists in this
// build: our map refuses keys and values over 32 bits in headers that do not
// support them, which CMake finds out (LFM_BENCH_HAVE_OURS64).
// kCollide says where W-collide's keys (congruent modulo the capacity C, a
// power of two) land in the map: "one slot", "one bucket", ... or, where the
// map's placement scatters them, that the map cannot be made to collide by
// them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "harness.hpp"

#if LFM_BENCH_HAVE_OURS
#include <lock_free_map/lock_free_map.hpp>
#include <lock_free_map/mixing_hash.hpp>
#endif
#if LFM_BENCH_HAVE_TBB
#include <oneapi/tbb/concurrent_hash_map.h>
#endif
#if LFM_BENCH_HAVE_CUCKOO
#include <libcuckoo/cuckoohash_map.hh>
#endif
#if LFM_BENCH_HAVE_XENIUM
#include <xenium/reclamation/generic_epoch_based.hpp>
#include <xenium/vyukov_hash_map.hpp>
#endif

namespace bench {

struct MapConfig {
  std::uint64_t capacity = 1024;  // initial size handed to the map
  // Keys of the workload lie in [0, key_space). 0 means keys span the whole
  // int range; the limit then needs to know how many distinct keys can ever
  // be inserted (max_distinct) to size its hashed array.
  std::uint64_t key_space = 0;
  std::uint64_t max_distinct = 0;
};

// Whether M<std::uint64_t, std::uint64_t> is built; specialised to false
// where it is not.
template <template <class, class> class M>
inline constexpr bool kBuiltWide = true;

#if LFM_BENCH_HAVE_OURS
// Our map under the hash `Hash`: "ours" keeps the default std::hash,
// "ours_mixing" takes lfm::mixing_hash.
template <class K, class V, class Hash>
struct OursMapWith {
  using key_type = K;
  using mapped_type = V;
  explicit OursMapWith(const MapConfig& c) : m(c.capacity) {}
  bool insert(K k, V v) { return m.insert(k, v); }
  bool find(K k, V& out) {
    auto r = m.find(k);
    if (!r) return false;
    out = *r;
    return true;
  }
  bool update(K k, V v) { return m.update(k, v); }
  bool erase(K k) { return m.erase(k); }
  lfm::LockFreeMap<K, V, Hash> m;
};
template <class K, class V>
struct OursMap : OursMapWith<K, V, std::hash<K>> {
  static constexpr const char* kName = "ours";
  static constexpr const char* kCollide =
      "one head slot: std::hash<int> is the key, the slot its low bits";
  using OursMapWith<K, V, std::hash<K>>::OursMapWith;
};
template <class K, class V>
struct OursMixingMap : OursMapWith<K, V, lfm::mixing_hash<K>> {
  static constexpr const char* kName = "ours_mixing";
  static constexpr const char* kCollide =
      "not colliding: mixing_hash scatters keys congruent modulo C over the slots";
  using OursMapWith<K, V, lfm::mixing_hash<K>>::OursMapWith;
};
#if !LFM_BENCH_HAVE_OURS64
// These headers refuse std::uint64_t keys and values (a static_assert in the
// class), so the 64-bit instantiation must not even be named.
template <>
inline constexpr bool kBuiltWide<OursMap> = false;
template <>
inline constexpr bool kBuiltWide<OursMixingMap> = false;
#endif
#endif

#if LFM_BENCH_HAVE_TBB
template <class K, class V>
struct TbbMap {
  static constexpr const char* kName = "tbb";
  static constexpr const char* kCollide =
      "one bucket: std::hash<int> masked by the bucket count, which is C for C >= 512";
  using key_type = K;
  using mapped_type = V;
  using Map = tbb::concurrent_hash_map<K, V>;
  explicit TbbMap(const MapConfig& c) : m(static_cast<typename Map::size_type>(c.capacity)) {}
  bool insert(K k, V v) { return m.insert(typename Map::value_type(k, v)); }
  bool find(K k, V& out) {
    typename Map::const_accessor a;
    if (!m.find(a, k)) return false;
    out = a->second;
    return true;
  }
  bool update(K k, V v) {
    typename Map::accessor a;
    if (!m.find(a, k)) return false;
    a->second = v;
    return true;
  }
  bool erase(K k) { return m.erase(k); }
  Map m;
};
#endif

#if LFM_BENCH_HAVE_CUCKOO
template <class K, class V>
struct CuckooMap {
  static constexpr const char* kName = "cuckoo";
  static constexpr const char* kCollide =
      "one primary bucket (C/4 buckets of 4 slots); the alternate bucket varies with the high "
      "bits";
  using key_type = K;
  using mapped_type = V;
  explicit CuckooMap(const MapConfig& c) : m(static_cast<std::size_t>(c.capacity)) {}
  bool insert(K k, V v) { return m.insert(k, v); }
  bool find(K k, V& out) { return m.find(k, out); }
  bool update(K k, V v) { return m.update(k, v); }
  bool erase(K k) { return m.erase(k); }
  libcuckoo::cuckoohash_map<K, V> m;
};
#endif

#if LFM_BENCH_HAVE_XENIUM
// vyukov_hash_map with trivial key and value keeps both in atomics inside its
// buckets; the reclaimer (plain epoch-based reclamation) guards the bucket
// blocks that growth replaces. It has no operation that replaces the value
// of a present key, so update is erase followed by emplace: it reports the
// same result, but a concurrent find may see the key missing in between.
template <class K, class V>
struct XeniumMap {
  static constexpr const char* kName = "xenium";
  static constexpr const char* kCollide =
      "one bucket: std::hash<int> masked by the bucket count, C rounded up to a power of two";
  using key_type = K;
  using mapped_type = V;
  using Map =
      xenium::vyukov_hash_map<K, V, xenium::policy::reclaimer<xenium::reclamation::epoch_based<>>>;
  explicit XeniumMap(const MapConfig& c) : m(static_cast<std::size_t>(c.capacity)) {}
  bool insert(K k, V v) { return m.emplace(k, v); }
  bool find(K k, V& out) {
    typename Map::accessor a;
    if (!m.try_get_value(k, a)) return false;
    out = *a;
    return true;
  }
  bool update(K k, V v) {
    if (!m.erase(k)) return false;
    m.emplace(k, v);
    return true;
  }
  bool erase(K k) { return m.erase(k); }
  Map m;
};
#endif

// std::unordered_map behind one std::shared_mutex: finds share the lock,
// writers take it exclusively.
template <class K, class V>
struct StdLockedMap {
  static constexpr const char* kName = "std_shared_mutex";
  static constexpr const char* kCollide =
      "not colliding: the bucket count is prime (277,261 for 2^18), so keys congruent modulo C "
      "spread";
  using key_type = K;
  using mapped_type = V;
  explicit StdLockedMap(const MapConfig& c) { m.reserve(static_cast<std::size_t>(c.capacity)); }
  bool insert(K k, V v) {
    std::unique_lock lock(mu);
    return m.emplace(k, v).second;
  }
  bool find(K k, V& out) {
    std::shared_lock lock(mu);
    auto it = m.find(k);
    if (it == m.end()) return false;
    out = it->second;
    return true;
  }
  bool update(K k, V v) {
    std::unique_lock lock(mu);
    auto it = m.find(k);
    if (it == m.end()) return false;
    it->second = v;
    return true;
  }
  bool erase(K k) {
    std::unique_lock lock(mu);
    return m.erase(k) != 0;
  }
  std::shared_mutex mu;
  std::unordered_map<K, V> m;
};

// The upper bound for any map on the same operation stream: one atomic
// 64-bit word per key, load for find and one CAS per write.
template <class K, class V>
class LimitMap;

// int -> int. For keys in
// [0, key_space) the word is indexed by the key itself; a word is 0 when the
// key is absent, otherwise kLive | value.
//
// When keys span the whole int range, words live in a linear-probing array
// of at least twice max_distinct words (bench sizes it from the stream).
// A word is claimed for one key forever (kClaimed | key) and never moves, so
// a probe that meets an empty word knows the key was never inserted; erase
// only clears kLive and the value. This is the least work a hashed map can
// do; it has no growth and no reclamation.
template <>
class LimitMap<int, int> {
 public:
  static constexpr const char* kName = "limit";
  static constexpr const char* kCollide =
      "not colliding: one word per key in a mix64-hashed array, no chains";
  using key_type = int;
  using mapped_type = int;
  explicit LimitMap(const MapConfig& c) : direct_(c.key_space != 0) {
    std::uint64_t n = c.key_space;
    if (!direct_) {
      n = 1024;
      while (n < 2 * c.max_distinct) n *= 2;
      mask_ = n - 1;
    }
    words_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);  // value-initialised: all 0
  }

  bool insert(int k, int v) {
    std::atomic<std::uint64_t>& w = word(k, true);
    std::uint64_t cur = w.load();
    const std::uint64_t tag = cur & ~kPayload;  // claim bits and key of this word
    while (!(cur & kLive)) {
      if (w.compare_exchange_weak(cur, tag | kLive | pack(v))) return true;
    }
    return false;
  }
  bool find(int k, int& out) {
    std::atomic<std::uint64_t>* w = lookup(k);
    if (w == nullptr) return false;
    const std::uint64_t cur = w->load();
    if (!(cur & kLive)) return false;
    out = unpack(cur);
    return true;
  }
  bool update(int k, int v) {
    std::atomic<std::uint64_t>* w = lookup(k);
    if (w == nullptr) return false;
    std::uint64_t cur = w->load();
    while (cur & kLive) {
      if (w->compare_exchange_weak(cur, (cur & ~kValueBits) | pack(v))) return true;
    }
    return false;
  }
  bool erase(int k) {
    std::atomic<std::uint64_t>* w = lookup(k);
    if (w == nullptr) return false;
    std::uint64_t cur = w->load();
    while (cur & kLive) {
      if (w->compare_exchange_weak(cur, cur & ~kPayload)) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kLive = 1ULL << 63;
  static constexpr std::uint64_t kClaimed = 1ULL << 62;
  static constexpr int kValueShift = 32;
  static constexpr std::uint64_t kValueBits = Op::kValueMask << kValueShift;
  static constexpr std::uint64_t kPayload = kLive | kValueBits;

  static std::uint64_t pack(int v) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) & Op::kValueMask)
           << kValueShift;
  }
  static int unpack(std::uint64_t w) {
    return static_cast<int>((w >> kValueShift) & Op::kValueMask);
  }

  // Word of key k; with `claim`, a hashed probe claims the first empty word.
  std::atomic<std::uint64_t>& word(int k, bool claim) {
    if (direct_) return words_[static_cast<std::uint32_t>(k)];
    const std::uint64_t want = kClaimed | static_cast<std::uint32_t>(k);
    for (std::uint64_t i = mix64(static_cast<std::uint32_t>(k)) & mask_;; i = (i + 1) & mask_) {
      std::uint64_t cur = words_[i].load();
      if (cur == 0 && claim) {
        if (words_[i].compare_exchange_strong(cur, want)) return words_[i];
      }
      if ((cur & ~kPayload) == want) return words_[i];
      if (cur == 0) return words_[i];  // never claimed: absent (only reached without claim)
    }
  }
  std::atomic<std::uint64_t>* lookup(int k) {
    std::atomic<std::uint64_t>& w = word(k, false);
    if (!direct_ && w.load() == 0) return nullptr;
    return &w;
  }

  bool direct_;
  std::uint64_t mask_ = 0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

// std::uint64_t -> std::uint64_t, for the 64-bit workloads, whose keys are
// wide_key(i) for i in [0, key_space): the word of a key is indexed by
// wide_index(key), the inverse of the mixer that made it (a few shifts and
// two multiplications, less than any hash table's probe), so the word array
// is as dense as the int limit's for keys in a range. A word is 0 when the
// key is absent, otherwise kLive | value; values have 62 bits (WideOp).
template <>
class LimitMap<std::uint64_t, std::uint64_t> {
 public:
  static constexpr const char* kName = "limit";
  static constexpr const char* kCollide =
      "not colliding: one word per key, indexed by the inverse of the key mixer";
  using key_type = std::uint64_t;
  using mapped_type = std::uint64_t;
  explicit LimitMap(const MapConfig& c)
      : words_(std::make_unique<std::atomic<std::uint64_t>[]>(c.key_space)) {}

  bool insert(std::uint64_t k, std::uint64_t v) {
    std::atomic<std::uint64_t>& w = word(k);
    std::uint64_t cur = w.load();
    while (!(cur & kLive)) {
      if (w.compare_exchange_weak(cur, kLive | (v & WideOp::kValueMask))) return true;
    }
    return false;
  }
  bool find(std::uint64_t k, std::uint64_t& out) {
    const std::uint64_t cur = word(k).load();
    if (!(cur & kLive)) return false;
    out = cur & WideOp::kValueMask;
    return true;
  }
  bool update(std::uint64_t k, std::uint64_t v) {
    std::atomic<std::uint64_t>& w = word(k);
    std::uint64_t cur = w.load();
    while (cur & kLive) {
      if (w.compare_exchange_weak(cur, kLive | (v & WideOp::kValueMask))) return true;
    }
    return false;
  }
  bool erase(std::uint64_t k) {
    std::atomic<std::uint64_t>& w = word(k);
    std::uint64_t cur = w.load();
    while (cur & kLive) {
      if (w.compare_exchange_weak(cur, 0)) return true;
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kLive = 1ULL << 63;
  std::atomic<std::uint64_t>& word(std::uint64_t k) { return words_[wide_index(k)]; }
  std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
};

}  // namespace bench
