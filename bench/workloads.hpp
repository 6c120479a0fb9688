// The workloads: pre-generated operation streams and the timed runners.
// Every runner builds a fresh map, starts its threads on a latch and times
// from the latch release to the last thread's finish.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "harness.hpp"
#include "maps.hpp"

namespace bench {

enum class Kind {
  kMix,
  kRead,
  kReadWide,
  kGrow,
  kChurn,
  kLatencyGrow,
  kDense,          // insert keys 0..n-1
  kStride12,       // insert n keys spaced 2^12 apart
  kStride16,       // insert n keys spaced 2^16 apart
  kCollide,        // insert/erase churn of keys that share one head slot
  kCollideSpread,  // the same churn on keys spread over all slots
  // W-mix, W-read and W-grow on std::uint64_t keys and values: the same
  // streams with every key k replaced by wide_key(k).
  kMix64,
  kRead64,
  kGrow64,
};

// The workloads run on std::uint64_t -> std::uint64_t (the others on int -> int).
constexpr bool is_wide(Kind kind) {
  return kind == Kind::kMix64 || kind == Kind::kRead64 || kind == Kind::kGrow64;
}
// W-grow and W-grow64: insert only from capacity 1024, resident memory sampled.
constexpr bool is_grow(Kind kind) { return kind == Kind::kGrow || kind == Kind::kGrow64; }

struct WorkloadInfo {
  Kind kind;
  // Name on the command line. W-collide and W-collide-spread share theirs:
  // `collide` runs both, so that the ratio of the two comes from one run.
  const char* option;
  const char* title;  // name in tables and CSV
  // Run when --workloads is not given. The 64-bit workloads are not: they
  // would add about as much time to the full run as W-mix, W-read and W-grow
  // take (`--workloads all` selects every workload).
  bool in_default = true;
};

inline const std::vector<WorkloadInfo>& all_workloads() {
  static const std::vector<WorkloadInfo> w = {
      {Kind::kMix, "mix", "W-mix"},
      {Kind::kRead, "read", "W-read"},
      {Kind::kReadWide, "read-wide", "W-read-wide"},
      {Kind::kGrow, "grow", "W-grow"},
      {Kind::kChurn, "churn", "W-churn"},
      {Kind::kLatencyGrow, "lgrow", "L-grow"},
      {Kind::kDense, "dense", "W-dense"},
      {Kind::kStride12, "stride12", "W-stride12"},
      {Kind::kStride16, "stride16", "W-stride16"},
      {Kind::kCollide, "collide", "W-collide"},
      {Kind::kCollideSpread, "collide", "W-collide-spread"},
      {Kind::kMix64, "mix64", "W-mix64", false},
      {Kind::kRead64, "read64", "W-read64", false},
      {Kind::kGrow64, "grow64", "W-grow64", false},
  };
  return w;
}

// The spaced-keys workloads: log2 of the spacing of their keys (0 for
// W-dense), or -1 for the other workloads.
inline int spacing_log2(Kind kind) {
  switch (kind) {
    case Kind::kDense: return 0;
    case Kind::kStride12: return 12;
    case Kind::kStride16: return 16;
    default: return -1;
  }
}

// Key i of a spaced-keys workload: i * 2^s while that fits in 32 bits, in
// general i rotated left by s bits. So the keys are distinct (for i < 2^32),
// and within each run of 2^(32-s) of them spaced 2^s apart: 200,000 keys
// spaced 2^16 apart wrap around the 32-bit range three times, each wrap
// shifted by one.
inline int spaced_key(std::uint64_t i, int s) {
  const auto x = static_cast<std::uint32_t>(i);
  const std::uint32_t rotated = s == 0 ? x : (x << s) | (x >> (32 - s));
  return static_cast<int>(rotated);
}

// W-collide and W-collide-spread. C is the capacity (a power of two), S the
// number of stable keys (0..S-1, so in slots 0..S-1 where the slot is the
// key modulo C, as for ours), n the number of churning threads. Keys are
// 32-bit words cast to int: every key below is < 2^32, so nothing wraps.
constexpr std::uint64_t kCollideBase = 262'144;  // C at scale 1: 2^18 slots
constexpr std::uint64_t kCollideStable = 100'000;
constexpr std::uint64_t kCollidePairs = 100'000;  // insert+erase pairs per thread
constexpr std::uint64_t kKeyWords = std::uint64_t{1} << 32;

// Colliding keys: (C-1) + g*C for g in [0, 2^32/C), all in slot C-1, where
// no stable key lies. Thread t's i-th key has g = (i mod P)*n + t with
// P = (2^32/C) / n: distinct from every other thread's keys, and after P
// pairs the thread starts its sequence again (the keys it reuses were erased
// P pairs earlier). The caller checks that 2^32/C >= n (P >= 1).
inline int colliding_key(std::uint64_t capacity, int n, int t, std::uint64_t i) {
  const std::uint64_t per_slot = kKeyWords / capacity;
  const std::uint64_t per_thread = per_slot / static_cast<std::uint64_t>(n);
  const std::uint64_t g =
      (i % per_thread) * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(t);
  return static_cast<int>(static_cast<std::uint32_t>((capacity - 1) + g * capacity));
}

// Spread keys: r + (1 + g/C)*C, with slot r = (g mod C) * odd mod C (a
// bijection of the slots, so consecutive keys land far apart and every slot
// is used), for g in [0, (2^32/C - 1)*C). The multiple of C is at least 1,
// so no spread key is a stable key. Thread t's i-th key has g = (i mod P)*n
// + t, P the number of such g over n, as for the colliding keys.
inline int spread_key(std::uint64_t capacity, int n, int t, std::uint64_t i) {
  const std::uint64_t total = (kKeyWords / capacity - 1) * capacity;
  const std::uint64_t per_thread = total / static_cast<std::uint64_t>(n);
  const std::uint64_t g =
      (i % per_thread) * static_cast<std::uint64_t>(n) + static_cast<std::uint64_t>(t);
  const std::uint64_t slot = ((g & (capacity - 1)) * 0x9e3779b97f4a7c15ULL) & (capacity - 1);
  return static_cast<int>(static_cast<std::uint32_t>(slot + (1 + g / capacity) * capacity));
}

// C at scale `scale`: the smallest power of two >= 2^18 x scale, at least 64.
inline std::uint64_t collide_capacity(double scale) {
  const double want = static_cast<double>(kCollideBase) * scale;
  std::uint64_t c = 64;
  while (static_cast<double>(c) < want) c *= 2;
  return c;
}

inline std::uint32_t value_for(std::uint64_t x) {
  return static_cast<std::uint32_t>(mix64(x) & Op::kValueMask);
}
inline std::uint64_t wide_value_for(std::uint64_t x) { return mix64(x) & WideOp::kValueMask; }

// The value stored with key k by inserts outside the operation streams
// (prefill, W-grow): value_for of the key's 32 bits for int, wide_value_for
// of the key for std::uint64_t.
template <class V, class K>
V stored_value(K k) {
  static_assert(std::is_same_v<K, V>, "keys and values have the same type in every workload");
  if constexpr (std::is_same_v<V, int>)
    return static_cast<int>(value_for(static_cast<std::uint32_t>(k)));
  else
    return wide_value_for(k);
}

// What a found value adds to a thread's checksum: its bits, zero-extended.
inline std::uint64_t checksum_bits(int v) { return static_cast<std::uint32_t>(v); }
inline std::uint64_t checksum_bits(std::uint64_t v) { return v; }

inline std::uint64_t scaled(double base, double scale, std::uint64_t at_least) {
  return std::max<std::uint64_t>(at_least, static_cast<std::uint64_t>(std::llround(base * scale)));
}

// Everything a workload needs, generated once for the largest thread count
// before any timing; runs with fewer threads use the first streams.
struct WorkloadData {
  Kind kind{};
  MapConfig config;
  std::vector<std::vector<Op>> streams;  // mix, read, read-wide
  std::vector<int> prefill;              // read, read-wide
  std::vector<int> keys;                 // grow, lgrow: distinct keys in random order
  // The same for the 64-bit workloads (mix64, read64; read64; grow64).
  std::vector<std::vector<WideOp>> wide_streams;
  std::vector<std::uint64_t> wide_prefill;
  std::vector<std::uint64_t> wide_keys;
  std::uint64_t churn_keys = 0;      // churn: keys per thread
  std::uint64_t churn_window = 0;    // churn: distance between the inserted and erased key
  std::uint64_t collide_stable = 0;  // collide: stable keys 0..collide_stable-1
  std::uint64_t collide_pairs = 0;   // collide: insert+erase pairs per thread
  std::vector<std::vector<std::uint32_t>> probes;  // lgrow: random fractions for the finders
  int lgrow_finders = 7;
  // Per-run time cap in seconds (0: none). A capped run stops early and its
  // rate is taken over the operations it completed.
  double max_seconds = 0;

  // The streams, prefill and keys for a map with key type K.
  template <class K>
  const auto& streams_of() const {
    return for_key<K>(streams, wide_streams);
  }
  template <class K>
  const auto& prefill_of() const {
    return for_key<K>(prefill, wide_prefill);
  }
  template <class K>
  const auto& keys_of() const {
    return for_key<K>(keys, wide_keys);
  }

 private:
  // `narrow` for int keys, `wide` for the 64-bit ones.
  template <class K, class Narrow, class Wide>
  static const auto& for_key(const Narrow& narrow, const Wide& wide) {
    if constexpr (std::is_same_v<K, int>)
      return narrow;
    else
      return wide;
  }
};

template <class T>
void shuffle(std::vector<T>& v, Rng& rng) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.below(i)]);
}

inline std::vector<std::uint64_t> wide_keys_of(const std::vector<int>& indices) {
  std::vector<std::uint64_t> v;
  v.reserve(indices.size());
  for (const int i : indices) v.push_back(wide_key(static_cast<std::uint64_t>(i)));
  return v;
}

inline WorkloadData make_workload(Kind kind, int max_threads, double scale, std::uint64_t seed,
                                  int lgrow_finders) {
  WorkloadData d;
  d.kind = kind;
  Rng rng(seed);
  switch (kind) {
    case Kind::kMix: {
      const std::uint64_t ops = scaled(2'000'000, scale, 16);
      const std::uint64_t range = 100'000;
      d.config = {1024, range, 0};
      d.streams.resize(static_cast<std::size_t>(max_threads));
      for (int t = 0; t < max_threads; ++t) {
        Rng r(seed * 1000 + static_cast<std::uint64_t>(t) + 1);
        auto& s = d.streams[static_cast<std::size_t>(t)];
        s.reserve(ops);
        for (std::uint64_t i = 0; i < ops; ++i) {
          const auto kindbits = static_cast<OpKind>(r.below(4));
          const auto key = static_cast<int>(r.below(range));
          s.push_back(Op::make(kindbits, key, static_cast<std::uint32_t>(r.next())));
        }
      }
      break;
    }
    case Kind::kRead:
    case Kind::kReadWide: {
      const bool wide = kind == Kind::kReadWide;
      const std::uint64_t ops = scaled(2'000'000, scale, 16);
      const std::uint64_t fill = scaled(1'000'000, scale, 64);
      const std::uint64_t range = 2 * fill;
      if (!wide) {
        // The first `fill` entries of a shuffled [0, range).
        std::vector<int> all(range);
        for (std::uint64_t i = 0; i < range; ++i) all[i] = static_cast<int>(i);
        shuffle(all, rng);
        d.prefill.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(fill));
      } else {
        // Distinct random ints over the whole int range.
        std::vector<int> v;
        while (v.size() < fill) {
          while (v.size() < fill + fill / 8)
            v.push_back(static_cast<int>(static_cast<std::uint32_t>(rng.next())));
          std::sort(v.begin(), v.end());
          v.erase(std::unique(v.begin(), v.end()), v.end());
        }
        shuffle(v, rng);
        v.resize(fill);
        d.prefill = std::move(v);
      }
      // Capacity: the smallest power of two that holds `fill` entries (and
      // the inserts that follow) below our map's 0.75 growth threshold.
      std::uint64_t cap = 1024;
      while (4 * (fill + fill / 4) > 3 * cap) cap *= 2;
      d.streams.resize(static_cast<std::size_t>(max_threads));
      std::uint64_t inserts = 0;
      for (int t = 0; t < max_threads; ++t) {
        Rng r(seed * 1000 + static_cast<std::uint64_t>(t) + 1);
        auto& s = d.streams[static_cast<std::size_t>(t)];
        s.reserve(ops);
        for (std::uint64_t i = 0; i < ops; ++i) {
          const std::uint64_t p = r.below(100);
          const OpKind k = p < 90 ? OpKind::kFind : (p < 95 ? OpKind::kInsert : OpKind::kErase);
          int key;
          if (!wide) {
            key = static_cast<int>(r.below(range));
          } else if (r.next() & 1) {
            key = d.prefill[r.below(d.prefill.size())];
          } else {
            key = static_cast<int>(static_cast<std::uint32_t>(r.next()));
          }
          if (k == OpKind::kInsert) ++inserts;
          s.push_back(Op::make(
              k, key, value_for(static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) + i)));
        }
      }
      d.config = {cap, wide ? 0 : range, wide ? fill + inserts : 0};
      break;
    }
    case Kind::kGrow:
    case Kind::kLatencyGrow: {
      const std::uint64_t n =
          kind == Kind::kGrow ? scaled(16'000'000, scale, 1024) : scaled(8'000'000, scale, 1024);
      d.keys.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) d.keys[i] = static_cast<int>(i);
      shuffle(d.keys, rng);
      d.config = {1024, n, 0};
      if (kind == Kind::kLatencyGrow) {
        d.lgrow_finders = lgrow_finders;
        d.probes.resize(static_cast<std::size_t>(lgrow_finders));
        for (auto& p : d.probes) {
          p.resize(1 << 16);
          for (auto& x : p) x = static_cast<std::uint32_t>(rng.next());
        }
      }
      break;
    }
    case Kind::kDense:
    case Kind::kStride12:
    case Kind::kStride16: {
      // Keys in ascending i, as ids handed out in order; no shuffle.
      const std::uint64_t n = scaled(200'000, scale, 64);
      const int s = spacing_log2(kind);
      d.keys.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) d.keys[i] = spaced_key(i, s);
      // The keys are not in [0, n): the limit takes its hashed array.
      d.config = {1024, 0, n};
      break;
    }
    case Kind::kCollide:
    case Kind::kCollideSpread: {
      const std::uint64_t cap = collide_capacity(scale);
      d.collide_stable = scaled(static_cast<double>(kCollideStable), scale, 16);
      d.collide_pairs = scaled(static_cast<double>(kCollidePairs), scale, 64);
      // Keys span the int range: the limit takes its hashed array, sized
      // for the stable keys and every distinct churn key.
      const std::uint64_t distinct_per_thread = std::min<std::uint64_t>(
          d.collide_pairs, kind == Kind::kCollide ? kKeyWords / cap : (kKeyWords / cap - 1) * cap);
      d.config = {cap, 0,
                  d.collide_stable + distinct_per_thread * static_cast<std::uint64_t>(max_threads)};
      break;
    }
    case Kind::kMix64: {
      // W-mix's draws, each key k replaced by wide_key(k), values of 62 bits.
      const std::uint64_t ops = scaled(2'000'000, scale, 16);
      const std::uint64_t range = 100'000;
      d.config = {1024, range, 0};
      d.wide_streams.resize(static_cast<std::size_t>(max_threads));
      for (int t = 0; t < max_threads; ++t) {
        Rng r(seed * 1000 + static_cast<std::uint64_t>(t) + 1);
        auto& s = d.wide_streams[static_cast<std::size_t>(t)];
        s.reserve(ops);
        for (std::uint64_t i = 0; i < ops; ++i) {
          const auto kindbits = static_cast<OpKind>(r.below(4));
          const std::uint64_t key = wide_key(r.below(range));
          s.push_back(WideOp::make(kindbits, key, r.next()));
        }
      }
      break;
    }
    case Kind::kRead64: {
      // W-read's prefill and draws, each key k replaced by wide_key(k).
      const std::uint64_t ops = scaled(2'000'000, scale, 16);
      const std::uint64_t fill = scaled(1'000'000, scale, 64);
      const std::uint64_t range = 2 * fill;
      std::vector<int> all(range);
      for (std::uint64_t i = 0; i < range; ++i) all[i] = static_cast<int>(i);
      shuffle(all, rng);
      all.resize(fill);
      d.wide_prefill = wide_keys_of(all);
      std::uint64_t cap = 1024;
      while (4 * (fill + fill / 4) > 3 * cap) cap *= 2;
      d.wide_streams.resize(static_cast<std::size_t>(max_threads));
      for (int t = 0; t < max_threads; ++t) {
        Rng r(seed * 1000 + static_cast<std::uint64_t>(t) + 1);
        auto& s = d.wide_streams[static_cast<std::size_t>(t)];
        s.reserve(ops);
        for (std::uint64_t i = 0; i < ops; ++i) {
          const std::uint64_t p = r.below(100);
          const OpKind k = p < 90 ? OpKind::kFind : (p < 95 ? OpKind::kInsert : OpKind::kErase);
          const std::uint64_t key = wide_key(r.below(range));
          s.push_back(WideOp::make(k, key, wide_value_for(key + i)));
        }
      }
      d.config = {cap, range, 0};
      break;
    }
    case Kind::kGrow64: {
      // W-grow's shuffled keys, each key k replaced by wide_key(k).
      const std::uint64_t n = scaled(16'000'000, scale, 1024);
      std::vector<int> idx(n);
      for (std::uint64_t i = 0; i < n; ++i) idx[i] = static_cast<int>(i);
      shuffle(idx, rng);
      d.wide_keys = wide_keys_of(idx);
      d.config = {1024, n, 0};
      break;
    }
    case Kind::kChurn: {
      d.churn_keys = scaled(5'000'000, scale, 64);
      d.churn_window = std::min<std::uint64_t>(1000, d.churn_keys / 2);
      d.config = {1024, d.churn_keys * static_cast<std::uint64_t>(max_threads), 0};
      break;
    }
  }
  return d;
}

// The result of one timed run.
struct RunResult {
  double seconds = 0;
  std::uint64_t ops = 0;      // operations completed
  std::uint64_t planned = 0;  // operations of the complete run
  std::uint64_t checksum = 0;
  std::uint64_t errors = 0;
  std::int64_t rss_base = 0, rss_peak = 0, rss_rest = 0;
  // L-grow only.
  Histogram find_hist, insert_hist;
  std::uint64_t find_ops = 0;
  double insert_seconds = 0;
};

inline void release_memory() { ::malloc_trim(0); }

// Starts n workers on a latch of n + 1 and returns the wall time from the
// release to the last worker's end. Workers get the deadline of the time cap
// (time_point::max() without one); the latch orders its write before them.
template <class Body>
double run_threads(int n, std::vector<ThreadResult>& res, double max_seconds, Body&& body) {
  res.assign(static_cast<std::size_t>(n), ThreadResult{});
  Clock::time_point deadline = Clock::time_point::max();
  std::latch start(n + 1);
  std::vector<std::thread> ts;
  ts.reserve(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) {
    ts.emplace_back([&, t] {
      ThreadResult r;
      start.arrive_and_wait();
      body(t, r, deadline);
      r.end = Clock::now();
      res[static_cast<std::size_t>(t)] = r;
    });
  }
  const auto t0 = Clock::now();
  if (max_seconds > 0)
    deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(max_seconds));
  start.count_down();
  for (auto& th : ts) th.join();
  Clock::time_point last = t0;
  for (const auto& r : res) last = std::max(last, r.end);
  return seconds_between(t0, last);
}

// One operation of a stream (Op for int maps, WideOp for std::uint64_t ones).
template <class M, class O>
inline void apply(M& m, O op, ThreadResult& r) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static_assert(std::is_same_v<decltype(op.key()), K> && std::is_same_v<decltype(op.value()), V>);
  const K k = op.key();
  switch (op.kind()) {
    case OpKind::kInsert: r.successes += m.insert(k, op.value()) ? 1 : 0; break;
    case OpKind::kFind: {
      V out = 0;
      if (m.find(k, out)) {
        ++r.successes;
        r.checksum += checksum_bits(out);
      }
      break;
    }
    case OpKind::kUpdate: r.successes += m.update(k, op.value()) ? 1 : 0; break;
    case OpKind::kErase: r.successes += m.erase(k) ? 1 : 0; break;
  }
}

// True every 1024th iteration once the deadline has passed.
inline bool past(std::uint64_t i, const Clock::time_point& deadline) {
  return (i & 1023) == 0 && Clock::now() >= deadline;
}

inline void sum_results(const std::vector<ThreadResult>& res, RunResult& out) {
  for (const auto& r : res) {
    out.checksum += r.checksum + r.successes;
    out.errors += r.errors;
    out.ops += r.done;
  }
}

template <class M>
RunResult run_streams(const WorkloadData& d, int n) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  RunResult out;
  auto m = std::make_unique<M>(d.config);
  const auto& prefill = d.prefill_of<K>();
  const auto& streams = d.streams_of<K>();
  if (!prefill.empty()) {
    // Prefill is not timed; spread it over up to 8 threads.
    const int pf = std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
    std::vector<ThreadResult> pres;
    run_threads(pf, pres, 0, [&](int t, ThreadResult& r, const Clock::time_point&) {
      for (std::size_t i = static_cast<std::size_t>(t); i < prefill.size();
           i += static_cast<std::size_t>(pf)) {
        const K k = prefill[i];
        if (!m->insert(k, stored_value<V>(k))) ++r.errors;
      }
    });
    for (const auto& r : pres) out.errors += r.errors;
  }
  std::vector<ThreadResult> res;
  out.seconds =
      run_threads(n, res, d.max_seconds, [&](int t, ThreadResult& r, const Clock::time_point& dl) {
        const auto& s = streams[static_cast<std::size_t>(t)];
        std::uint64_t i = 0;
        for (; i < s.size() && !past(i, dl); ++i) apply(*m, s[i], r);
        r.done = i;
      });
  for (int t = 0; t < n; ++t) out.planned += streams[static_cast<std::size_t>(t)].size();
  sum_results(res, out);
  return out;
}

// Inserts the keys (d.keys, or d.wide_keys for a 64-bit map) into `m`, split
// into one contiguous slice per thread, each key with its stored_value;
// returns the seconds the threads ran.
template <class M>
double insert_slices(M& m, const WorkloadData& d, int n, std::vector<ThreadResult>& res) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  const auto& keys = d.keys_of<K>();
  const std::size_t total = keys.size();
  return run_threads(
      n, res, d.max_seconds, [&](int t, ThreadResult& r, const Clock::time_point& dl) {
        const std::size_t lo = total * static_cast<std::size_t>(t) / static_cast<std::size_t>(n);
        const std::size_t hi =
            total * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(n);
        std::size_t i = lo;
        for (; i < hi && !past(i - lo, dl); ++i) {
          const K k = keys[i];
          if (m.insert(k, stored_value<V>(k)))
            ++r.successes;
          else
            ++r.errors;
        }
        r.done = i - lo;
      });
}

template <class M>
RunResult run_grow(const WorkloadData& d, int n) {
  RunResult out;
  release_memory();
  Rss rss;
  out.rss_base = rss.bytes();
  RssSampler sampler;
  auto m = std::make_unique<M>(d.config);
  const std::size_t total = d.keys_of<typename M::key_type>().size();
  std::vector<ThreadResult> res;
  out.seconds = insert_slices(*m, d, n, res);
  out.rss_peak = sampler.stop();
  // At rest: a background migration may still be retiring old tables, so
  // wait (at most half a second) until two readings 5 ms apart agree.
  out.rss_rest = rss.bytes();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::int64_t again = rss.bytes();
    if (again == out.rss_rest) break;
    out.rss_rest = again;
  }
  out.rss_peak = std::max(out.rss_peak, out.rss_rest);
  out.planned = total;
  sum_results(res, out);
  m.reset();
  release_memory();
  return out;
}

// Insert only, of d.keys split into one contiguous slice per thread, from
// capacity 1024: every insert adds a fresh key.
template <class M>
RunResult run_spaced(const WorkloadData& d, int n) {
  RunResult out;
  auto m = std::make_unique<M>(d.config);
  const std::size_t total = d.keys.size();
  std::vector<ThreadResult> res;
  out.seconds = insert_slices(*m, d, n, res);
  out.planned = total;
  sum_results(res, out);
  return out;
}

template <class M>
RunResult run_churn(const WorkloadData& d, int n) {
  RunResult out;
  release_memory();
  Rss rss;
  auto m = std::make_unique<M>(d.config);
  // Growth is measured from after construction: the question is whether
  // churn keeps resident memory flat, not how large the empty map is.
  out.rss_base = rss.bytes();
  RssSampler sampler;
  const std::uint64_t keys = d.churn_keys;
  const std::uint64_t window = d.churn_window;
  std::vector<ThreadResult> res;
  out.seconds =
      run_threads(n, res, d.max_seconds, [&](int t, ThreadResult& r, const Clock::time_point& dl) {
        const std::uint64_t base = keys * static_cast<std::uint64_t>(t);
        std::uint64_t i = 0;
        for (; i < keys && !past(i, dl); ++i) {
          const auto k = static_cast<int>(base + i);
          if (m->insert(k, static_cast<int>(value_for(i))))
            ++r.successes;
          else
            ++r.errors;
          if (i >= window) {
            if (m->erase(static_cast<int>(base + i - window)))
              ++r.successes;
            else
              ++r.errors;
          }
        }
        r.done = i + (i > window ? i - window : 0);
      });
  out.rss_peak = sampler.stop();
  out.rss_rest = rss.bytes();
  out.planned = static_cast<std::uint64_t>(n) * (2 * keys - window);
  sum_results(res, out);
  m.reset();
  release_memory();
  return out;
}

// Stable keys 0..S-1 inserted first (not timed), then each thread inserts
// and at once erases its own fresh keys: colliding ones (all in one head
// slot) for W-collide, spread ones for W-collide-spread. Every insert and
// erase must succeed; afterwards every stable key must still be found with
// its value.
template <class M>
RunResult run_collide(const WorkloadData& d, int n) {
  RunResult out;
  auto m = std::make_unique<M>(d.config);
  const std::uint64_t cap = d.config.capacity;
  for (std::uint64_t k = 0; k < d.collide_stable; ++k)
    if (!m->insert(static_cast<int>(k), static_cast<int>(value_for(k)))) ++out.errors;
  const bool colliding = d.kind == Kind::kCollide;
  const std::uint64_t pairs = d.collide_pairs;
  std::vector<ThreadResult> res;
  out.seconds =
      run_threads(n, res, d.max_seconds, [&](int t, ThreadResult& r, const Clock::time_point& dl) {
        std::uint64_t i = 0;
        for (; i < pairs && !past(i, dl); ++i) {
          const int k = colliding ? colliding_key(cap, n, t, i) : spread_key(cap, n, t, i);
          if (m->insert(k, static_cast<int>(value_for(i))))
            ++r.successes;
          else
            ++r.errors;
          if (m->erase(k))
            ++r.successes;
          else
            ++r.errors;
        }
        r.done = 2 * i;
      });
  for (std::uint64_t k = 0; k < d.collide_stable; ++k) {
    int v = 0;
    if (!m->find(static_cast<int>(k), v) || static_cast<std::uint32_t>(v) != value_for(k))
      ++out.errors;
  }
  out.planned = 2 * pairs * static_cast<std::uint64_t>(n);
  sum_results(res, out);
  return out;
}

// One writer inserts the shuffled keys; the finders look up keys the writer
// has already published and time every lookup. Every lookup must hit.
template <class M>
RunResult run_latency_grow(const WorkloadData& d, int /*threads*/) {
  RunResult out;
  auto m = std::make_unique<M>(d.config);
  const int finders = d.lgrow_finders;
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> done{false};
  std::vector<Histogram> hists(static_cast<std::size_t>(finders) + 1);  // allocated before timing
  std::vector<std::uint64_t> find_counts(static_cast<std::size_t>(finders) + 1, 0);
  double insert_seconds = 0;
  std::vector<ThreadResult> res;
  out.seconds = run_threads(
      finders + 1, res, d.max_seconds, [&](int t, ThreadResult& r, const Clock::time_point& dl) {
        Histogram& h = hists[static_cast<std::size_t>(t)];
        if (t == 0) {
          const auto t0 = Clock::now();
          std::size_t i = 0;
          for (; i < d.keys.size() && !past(i, dl); ++i) {
            const int k = d.keys[i];
            const std::uint64_t a = Ticker::now();
            const bool ok =
                m->insert(k, static_cast<int>(value_for(static_cast<std::uint32_t>(k))));
            const std::uint64_t b = Ticker::now();
            h.record(b - a);
            if (ok)
              ++r.successes;
            else
              ++r.errors;
            published.store(i + 1);
          }
          r.done = i;
          insert_seconds = seconds_between(t0, Clock::now());
          done.store(true);
          return;
        }
        const auto& probes = d.probes[static_cast<std::size_t>(t - 1)];
        std::size_t p = 0;
        std::uint64_t count = 0;
        while (!done.load()) {
          const std::uint64_t limit = published.load();
          if (limit == 0) continue;
          const std::uint64_t idx = (static_cast<std::uint64_t>(probes[p]) * limit) >> 32;
          p = (p + 1) & (probes.size() - 1);
          const int k = d.keys[idx];
          int v = 0;
          const std::uint64_t a = Ticker::now();
          const bool ok = m->find(k, v);
          const std::uint64_t b = Ticker::now();
          h.record(b - a);
          ++count;
          if (ok) {
            r.checksum += static_cast<std::uint32_t>(v);
            if (static_cast<std::uint32_t>(v) != value_for(static_cast<std::uint32_t>(k)))
              ++r.errors;
          } else {
            ++r.errors;  // the key was published, so it must be found
          }
        }
        find_counts[static_cast<std::size_t>(t)] = count;
      });
  out.insert_hist = hists[0];
  for (int t = 1; t <= finders; ++t) {
    out.find_hist.merge(hists[static_cast<std::size_t>(t)]);
    out.find_ops += find_counts[static_cast<std::size_t>(t)];
  }
  out.insert_seconds = insert_seconds;
  out.planned = d.keys.size();
  sum_results(res, out);
  return out;
}

// One run of workload d on map M: an int -> int M runs the int workloads, a
// std::uint64_t -> std::uint64_t M the 64-bit ones (the caller picks the
// instantiation by is_wide; the other kinds are not instantiated for it).
template <class M>
RunResult run_once(const WorkloadData& d, int threads) {
  if constexpr (std::is_same_v<typename M::key_type, int>) {
    switch (d.kind) {
      case Kind::kMix:
      case Kind::kRead:
      case Kind::kReadWide: return run_streams<M>(d, threads);
      case Kind::kGrow: return run_grow<M>(d, threads);
      case Kind::kChurn: return run_churn<M>(d, threads);
      case Kind::kLatencyGrow: return run_latency_grow<M>(d, threads);
      case Kind::kDense:
      case Kind::kStride12:
      case Kind::kStride16: return run_spaced<M>(d, threads);
      case Kind::kCollide:
      case Kind::kCollideSpread: return run_collide<M>(d, threads);
      case Kind::kMix64:
      case Kind::kRead64:
      case Kind::kGrow64: break;
    }
  } else {
    static_assert(std::is_same_v<typename M::key_type, std::uint64_t>);
    switch (d.kind) {
      case Kind::kMix64:
      case Kind::kRead64: return run_streams<M>(d, threads);
      case Kind::kGrow64: return run_grow<M>(d, threads);
      default: break;
    }
  }
  // A map of the wrong width for the workload: count it as an error rather
  // than report a run that did nothing.
  RunResult wrong;
  wrong.errors = 1;
  wrong.seconds = 1e-9;
  return wrong;
}

}  // namespace bench
