// Benchmark harness pieces: random numbers, a start latch, timing, resident
// memory sampling and a preallocated latency histogram.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define LFM_BENCH_HAVE_TSC 1
#else
#define LFM_BENCH_HAVE_TSC 0
#endif

#include <fcntl.h>
#include <unistd.h>

namespace bench {

// xoshiro256** seeded through splitmix64: fast, good enough for key streams.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n) by multiply-shift (bias is below 2^-32 for our n).
  std::uint64_t below(std::uint64_t n) {
    __extension__ using U128 = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<U128>(next()) * n) >> 64);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// splitmix64's finalizer: xor-shifts and multiplications by odd constants,
// each a bijection of 64-bit words, so the whole is one.
constexpr std::uint64_t kMixMul1 = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kMixMul2 = 0x94d049bb133111ebULL;

constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * kMixMul1;
  z = (z ^ (z >> 27)) * kMixMul2;
  return z ^ (z >> 31);
}

// The inverse of an odd number modulo 2^64, by Newton's iteration (each step
// doubles the number of correct low bits; c is its own inverse modulo 8).
constexpr std::uint64_t inverse_odd(std::uint64_t c) {
  std::uint64_t x = c;
  for (int i = 0; i < 5; ++i) x *= 2 - c * x;
  return x;
}

// The inverse of z ^= z >> s (for s >= 1): xor in every further shift.
constexpr std::uint64_t unshift_xor(std::uint64_t z, int s) {
  std::uint64_t x = z;
  for (int k = s; k < 64; k += s) x ^= z >> k;
  return x;
}

// mix64's inverse: unmix64(mix64(x)) == x for every x.
constexpr std::uint64_t unmix64(std::uint64_t z) {
  z = unshift_xor(z, 31) * inverse_odd(kMixMul2);
  z = unshift_xor(z, 27) * inverse_odd(kMixMul1);
  return unshift_xor(z, 30);
}

// Keys of the 64-bit workloads: key i is the complement of mix64(i), a
// bijection of 64-bit words, so distinct indices give distinct keys spread
// over the whole range (about half of them have the top bit set, and index 0
// gives the largest key, 2^64 - 1). wide_index recovers the index, which is
// how the limit finds a key's word.
constexpr std::uint64_t wide_key(std::uint64_t i) { return ~mix64(i); }
constexpr std::uint64_t wide_index(std::uint64_t key) { return unmix64(~key); }

namespace detail {
// True if every bit is 1 in some and 0 in another of the keys of indices
// [0, n).
constexpr bool every_bit_varies(std::uint64_t n) {
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (std::uint64_t i = 0; i < n; ++i) {
    any |= wide_key(i);
    all &= wide_key(i);
  }
  return any == ~std::uint64_t{0} && all == 0;
}
constexpr bool wide_index_inverts(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (wide_index(wide_key(i)) != i) return false;
    const std::uint64_t big = ~i * 0x9e3779b97f4a7c15ULL;  // far from the small indices
    if (wide_index(wide_key(big)) != big) return false;
  }
  return true;
}
}  // namespace detail
static_assert(inverse_odd(kMixMul1) * kMixMul1 == 1 && inverse_odd(kMixMul2) * kMixMul2 == 1);
static_assert(detail::wide_index_inverts(256), "wide_index must invert wide_key");
static_assert(wide_key(0) == ~std::uint64_t{0});
static_assert(detail::every_bit_varies(64),
              "the first 64 keys of the 64-bit workloads must already vary in every bit");

// One operation of a pre-generated stream, packed into 64 bits so a stream of
// millions of operations stays compact: low 32 bits key, next 30 bits value,
// top 2 bits the kind.
enum class OpKind : std::uint8_t { kInsert = 0, kFind = 1, kUpdate = 2, kErase = 3 };

struct Op {
  std::uint64_t bits;
  static constexpr std::uint64_t kValueMask = (1ULL << 30) - 1;
  static Op make(OpKind kind, int key, std::uint32_t value) {
    return Op{(static_cast<std::uint64_t>(kind) << 62) |
              ((static_cast<std::uint64_t>(value) & kValueMask) << 32) |
              static_cast<std::uint32_t>(key)};
  }
  OpKind kind() const { return static_cast<OpKind>(bits >> 62); }
  int key() const { return static_cast<int>(static_cast<std::uint32_t>(bits)); }
  int value() const { return static_cast<int>((bits >> 32) & kValueMask); }
};

// One operation of a 64-bit workload's stream: the key in a word of its own,
// then the kind in the top 2 bits and the value in the low 62 bits of the
// second word. The same interface as Op.
struct WideOp {
  std::uint64_t key_bits;
  std::uint64_t bits;
  static constexpr std::uint64_t kValueMask = (1ULL << 62) - 1;
  static WideOp make(OpKind kind, std::uint64_t key, std::uint64_t value) {
    return WideOp{key, (static_cast<std::uint64_t>(kind) << 62) | (value & kValueMask)};
  }
  OpKind kind() const { return static_cast<OpKind>(bits >> 62); }
  std::uint64_t key() const { return key_bits; }
  std::uint64_t value() const { return bits & kValueMask; }
};

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Cheap per-operation timestamps. On x86 with an invariant TSC, rdtscp costs a
// few nanoseconds, far less than steady_clock::now(); the tick rate is
// calibrated once against steady_clock.
class Ticker {
 public:
  static Ticker& instance() {
    static Ticker t;
    return t;
  }
  static std::uint64_t now() {
#if LFM_BENCH_HAVE_TSC
    unsigned aux;
    return __rdtscp(&aux);
#else
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
#endif
  }
  double ns_per_tick() const { return ns_per_tick_; }
  const char* source() const { return LFM_BENCH_HAVE_TSC ? "rdtscp" : "steady_clock"; }

 private:
  Ticker() {
#if LFM_BENCH_HAVE_TSC
    const auto c0 = Clock::now();
    const std::uint64_t t0 = now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto c1 = Clock::now();
    const std::uint64_t t1 = now();
    ns_per_tick_ =
        std::chrono::duration<double, std::nano>(c1 - c0).count() / static_cast<double>(t1 - t0);
#endif
  }
  double ns_per_tick_ = 1.0;
};

// Log-linear histogram of tick counts: 64 powers of two, each split into 32
// linear sub-buckets, so any recorded value is known within 1/32 (about 3%).
// Storage is fixed (16 KiB) and allocated before timing starts.
class Histogram {
 public:
  static constexpr int kSubBits = 5;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = 64 * kSub;

  Histogram() : counts_(kBuckets, 0) {}

  void record(std::uint64_t v) {
    ++counts_[index(v)];
    ++total_;
    if (v > max_) max_ = v;
  }
  void merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t max() const { return max_; }

  // Upper bound of the bucket holding the q-quantile (never under-reports).
  std::uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return std::min(upper(i), max_);
    }
    return max_;
  }

 private:
  static int index(std::uint64_t v) {
    if (v < kSub) return static_cast<int>(v);
    const int msb = 63 - __builtin_clzll(v);
    const int shift = msb - kSubBits;
    const auto sub = static_cast<int>((v >> shift) & (kSub - 1));
    return (shift + 1) * kSub + sub;
  }
  static std::uint64_t upper(int i) {
    if (i < kSub) return static_cast<std::uint64_t>(i);
    const int shift = i / kSub - 1;
    const auto sub = static_cast<std::uint64_t>(i % kSub);
    return (((static_cast<std::uint64_t>(kSub) | sub) + 1) << shift) - 1;
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// Resident set size from /proc/self/statm (second field, in pages).
class Rss {
 public:
  Rss() : fd_(::open("/proc/self/statm", O_RDONLY)), page_(::sysconf(_SC_PAGESIZE)) {}
  ~Rss() {
    if (fd_ >= 0) ::close(fd_);
  }
  Rss(const Rss&) = delete;
  Rss& operator=(const Rss&) = delete;

  std::int64_t bytes() const {
    if (fd_ < 0) return 0;
    char buf[128];
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = 0;
    long long size = 0, resident = 0;
    if (std::sscanf(buf, "%lld %lld", &size, &resident) != 2) return 0;
    return resident * page_;
  }

 private:
  int fd_;
  long page_;
};

// Samples RSS every millisecond on its own thread and keeps the peak.
class RssSampler {
 public:
  RssSampler() : peak_(rss_.bytes()), thread_([this] { loop(); }) {}
  ~RssSampler() { stop(); }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  std::int64_t stop() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    peak_.store(std::max(peak_.load(), rss_.bytes()));
    return peak_.load();
  }

 private:
  void loop() {
    while (!stop_.load()) {
      const std::int64_t now = rss_.bytes();
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Rss rss_;
  std::atomic<std::int64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps per-thread counters on separate cache lines.
struct alignas(64) ThreadResult {
  std::uint64_t checksum = 0;
  std::uint64_t successes = 0;
  std::uint64_t errors = 0;
  std::uint64_t done = 0;  // operations completed
  Clock::time_point end{};
};

}  // namespace bench
