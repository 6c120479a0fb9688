// lfm_bench_bulk: the bulk find against a loop of single finds, and the cost
// of stats(), on a LockFreeMap<int, int> whose table is larger than the
// last-level cache.
//
// Scenario: a map reserved for --entries entries (its table at a load of at
// most 1/2, so 16 * capacity bytes of head slots), filled with keys 0, 2, 4,
// ... (half of the looked-up keys are present), then looked up by every
// thread on a stream of uniform random keys in [0, 2 * entries), generated
// before the timing: once as find(key) per key, once as find(keys, out) per
// batch of --batch keys. Threads start on a latch; one warm-up run of each
// is discarded, then --runs timed runs; each figure is ns per lookup per
// thread (min / avg / max over the runs). The checksum (the sum of the
// values found) must agree between the two ways, or the program fails.
// stats() is timed on the same map, at rest, --runs times.
//
// lfm_bench_bulk [--entries N] [--lookups N] [--batch N] [--threads a,b,..] [--runs N]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

#include "harness.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;

struct Options {
  std::uint64_t entries = std::uint64_t{1} << 22;
  std::uint64_t lookups = std::uint64_t{1} << 22;  // per thread and run
  std::size_t batch = 256;
  std::vector<unsigned> threads;
  unsigned runs = 3;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "lfm_bench_bulk: %s\n"
               "usage: lfm_bench_bulk [--entries N] [--lookups N] [--batch N] "
               "[--threads a,b,..] [--runs N]\n",
               why);
  std::exit(2);
}

std::uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || n == 0) usage("every count must be a positive integer");
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    if (arg == "--entries") {
      o.entries = number(value);
    } else if (arg == "--lookups") {
      o.lookups = number(value);
    } else if (arg == "--batch") {
      o.batch = number(value);
    } else if (arg == "--runs") {
      o.runs = static_cast<unsigned>(number(value));
    } else if (arg == "--threads") {
      std::string list = value;
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        o.threads.push_back(static_cast<unsigned>(number(list.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else {
      usage(("unknown option " + arg).c_str());
    }
  }
  if (o.entries > (std::uint64_t{1} << 30)) usage("--entries: at most 2^30");
  if (o.threads.empty()) o.threads = {1, std::max(1u, std::thread::hardware_concurrency())};
  return o;
}

struct Figures {
  double min = 0, avg = 0, max = 0;
};
Figures summarize(const std::vector<double>& ns) {
  Figures f{ns.front(), 0, ns.front()};
  for (double x : ns) {
    f.min = std::min(f.min, x);
    f.max = std::max(f.max, x);
    f.avg += x / static_cast<double>(ns.size());
  }
  return f;
}

// One timed run of `threads` threads, each looking up its own key stream:
// ns per lookup per thread (the slowest thread's time), and the checksum.
template <class Lookups>
double timed_run(unsigned threads, const std::vector<std::vector<int>>& keys, Lookups lookups,
                 std::uint64_t& checksum) {
  std::latch start(threads + 1);
  struct alignas(64) Result {
    double seconds = 0;
    std::uint64_t sum = 0;
  };
  std::vector<Result> results(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      const auto begin = bench::Clock::now();
      results[t].sum = lookups(keys[t]);
      results[t].seconds = bench::seconds_between(begin, bench::Clock::now());
    });
  }
  start.arrive_and_wait();
  for (std::thread& th : pool) th.join();
  double slowest = 0;
  checksum = 0;
  for (unsigned t = 0; t < threads; ++t) {
    slowest = std::max(slowest, results[t].seconds);
    checksum += results[t].sum;
  }
  return slowest * 1e9 / static_cast<double>(keys[0].size());
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Map map(/*initial_capacity=*/16);
  map.reserve(2 * o.entries);  // load at most 3/8 after the fill: chains stay short
  for (std::uint64_t i = 0; i < o.entries; ++i) {
    map.insert(static_cast<int>(2 * i), static_cast<int>(i));
  }
  const Map::Stats at_rest = map.stats();
  std::printf(
      "map: %llu entries, %llu head slots (%.0f MiB of head slots), %llu overflow nodes, "
      "longest chain %llu\n",
      static_cast<unsigned long long>(at_rest.size),
      static_cast<unsigned long long>(at_rest.capacity),
      static_cast<double>(at_rest.capacity) * 16.0 / (1024.0 * 1024.0),
      static_cast<unsigned long long>(at_rest.overflow_nodes),
      static_cast<unsigned long long>(at_rest.longest_chain));
  std::printf(
      "lookups: %llu per thread and run, uniform over [0, %llu), batches of %zu; "
      "%u timed runs after one warm-up\n",
      static_cast<unsigned long long>(o.lookups), 2 * static_cast<unsigned long long>(o.entries),
      o.batch, o.runs);

  const auto singles = [&map](const std::vector<int>& keys) {
    std::uint64_t sum = 0;
    for (int key : keys) {
      if (const auto v = map.find(key)) sum += static_cast<std::uint64_t>(*v) + 1;
    }
    return sum;
  };
  const std::size_t batch = o.batch;
  const auto bulk = [&map, batch](const std::vector<int>& keys) {
    std::vector<std::optional<int>> out(batch);
    std::uint64_t sum = 0;
    for (std::size_t first = 0; first < keys.size(); first += batch) {
      const std::size_t n = std::min(batch, keys.size() - first);
      map.find(std::span<const int>(keys).subspan(first, n),
               std::span<std::optional<int>>(out).first(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (out[i]) sum += static_cast<std::uint64_t>(*out[i]) + 1;
      }
    }
    return sum;
  };

  std::printf("%8s  %28s  %28s  %8s\n", "threads", "find(key) ns/lookup min/avg/max",
              "find(keys, out) min/avg/max", "speedup");
  bool agree = true;
  for (unsigned threads : o.threads) {
    std::vector<std::vector<int>> keys(threads);
    for (unsigned t = 0; t < threads; ++t) {
      bench::Rng rng(42 + t);
      keys[t].resize(o.lookups);
      for (int& k : keys[t]) k = static_cast<int>(rng.below(2 * o.entries));
    }
    std::vector<double> single_ns;
    std::vector<double> bulk_ns;
    std::uint64_t single_sum = 0;
    std::uint64_t bulk_sum = 0;
    for (unsigned run = 0; run <= o.runs; ++run) {  // run 0 is the warm-up
      const double s = timed_run(threads, keys, singles, single_sum);
      const double b = timed_run(threads, keys, bulk, bulk_sum);
      if (single_sum != bulk_sum) agree = false;
      if (run == 0) continue;
      single_ns.push_back(s);
      bulk_ns.push_back(b);
    }
    const Figures s = summarize(single_ns);
    const Figures b = summarize(bulk_ns);
    std::printf("%8u  %8.1f / %7.1f / %7.1f  %8.1f / %7.1f / %7.1f  %7.2fx\n", threads, s.min,
                s.avg, s.max, b.min, b.avg, b.max, s.avg / b.avg);
  }

  std::vector<double> stats_ms;
  std::uint64_t walked = 0;  // keeps the calls
  for (unsigned run = 0; run <= o.runs; ++run) {
    const auto begin = bench::Clock::now();
    walked += map.stats().capacity;
    if (run > 0) stats_ms.push_back(bench::seconds_between(begin, bench::Clock::now()) * 1e3);
  }
  const Figures st = summarize(stats_ms);
  std::printf("stats(): %.2f / %.2f / %.2f ms min/avg/max, %.2f ns per head slot\n", st.min, st.avg,
              st.max, st.avg * 1e6 * static_cast<double>(o.runs + 1) / static_cast<double>(walked));
  if (!agree) {
    std::fprintf(stderr, "lfm_bench_bulk: bulk and single finds disagree (checksums differ)\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lfm_bench_bulk: %s\n", e.what());
    return 1;
  }
}
