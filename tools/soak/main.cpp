// lfm_soak: long randomized runs against lfm::LockFreeMap<int, int>, or
// with --types u64 (i64) against LockFreeMap<uint64_t, uint64_t> (int64_t).
//
// The run is a sequence of windows.  In a window every thread runs `window`
// random operations on keys 0..keys-1; then all threads meet at a barrier,
// so the map is quiescent.  With --check, every operation of the window is
// recorded (history.hpp), each thread reads its share of the keys after the
// barrier (recorded too, so those reads come last in ticket order and pin
// down where the window left every key), size()/keys()/entries() are compared
// with those reads, and the window is checked for linearizability key by key
// (linearizability.hpp), the keys spread over the threads.  A key starts a
// window in the state the previous window's reads saw.  Every --fresh-every
// windows the map is replaced by a new one of the initial capacity, so that
// growth from a small table keeps happening.
//
// A final phase runs on a fresh map where each thread owns the keys
// k % threads == its index: with one writer per key every result is known in
// advance from the thread's shadow of its acknowledged operations, and at the
// end size(), keys(), entries() and find() must agree with the shadows.
//
// The keys are named by index 0..keys-1: key k itself for int, for u64 and
// i64 the 64-bit key wide_key_bits(k) (wide_patterns.hpp: 0, all ones, the
// signed extremes, pairs of keys that differ in the high half only and share
// a chain), and the values written are wide_value_bits' (values that agree
// in the low half and differ in the high one, 0, all ones).
//
// Progress goes to stderr once a second, the verdict is one line on stdout.
// Exit status: 0 no violation, 1 violation (details on stderr), 2 bad usage.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

#include "broken_map.hpp"
#include "history.hpp"
#include "linearizability.hpp"
#include "operations.hpp"
#include "options.hpp"
#include "test_access.hpp"
#include "wide_patterns.hpp"

namespace lfm::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The keys and values of a run: Key and Value, key(index) the key of an
// index (distinct for every index below kMaxKeys) and index_of its inverse,
// value(t, i) the i-th value thread t writes (distinct within a window),
// kAmount what modify and upsert add, other(v) a value that is not v.
struct IntKeys {
  using Key = int;
  using Value = int;
  static constexpr const char* kName = "int";
  static Key key(std::uint32_t index) { return static_cast<int>(index); }
  static std::uint32_t index_of(Key key) { return static_cast<std::uint32_t>(key); }
  // The thread in the top bits.
  static Value value(unsigned t, std::uint64_t i) {
    return static_cast<int>(((t + 1u) << 24) | static_cast<unsigned>(i & 0xFFFFFF));
  }
  // Above every value that value() writes with fewer than 64 threads.
  static constexpr Value kAmount = 1 << 30;
  static Value other(Value v) { return test::add_wrapping(v, 1); }
};

template <class K, class V>
struct WideKeys {
  using Key = K;
  using Value = V;
  static constexpr const char* kName = std::is_signed_v<K> ? "i64" : "u64";
  static Key key(std::uint32_t index) {
    return test::wide_from_bits<K>(test::wide_key_bits(index));
  }
  static std::uint32_t index_of(Key key) {
    return test::wide_key_index(static_cast<std::uint64_t>(key));
  }
  static Value value(unsigned t, std::uint64_t i) {
    return test::wide_from_bits<V>(test::wide_value_bits(t, i));
  }
  static constexpr Value kAmount = test::wide_from_bits<V>(test::kWideModifyAmount);
  // The same low half: a map that compared the low halves only would take it
  // for v.
  static Value other(Value v) {
    return test::wide_from_bits<V>(static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 40));
  }
};

#ifndef LFM_SOAK_FAULT
template <class D>
using MapOf = lfm::LockFreeMap<typename D::Key, typename D::Value>;
template <class M>
std::uint64_t capacity_of(const M& m) {
  return TestAccess::capacity(m);
}
template <class M>
void wait_growth(M& m) {
  TestAccess::wait_for_growth(m);
}
#else
// Builds of the tool used only by its own tests: the real map behind a
// flaw of broken_map.hpp, to show that the tool reports it.
//  1: update is an erase followed by an insert (not atomic: a concurrent find
//     misses a present key, a concurrent insert slips in between).
//  2: an erase of a key whose bits are a multiple of 61 reports success but
//     removes nothing (wrong even with a single thread: the final phase must
//     see it).
//  3: an insert of such a key (key 0 among them) never returns (the stall
//     watchdog must see it).
//  4: update keeps the low 32 bits of the value only (nothing to lose for
//     int; with --types u64 a read returns a value nobody wrote).
constexpr test::Flaw kFault = LFM_SOAK_FAULT == 1   ? test::Flaw::update_erase_then_insert
                              : LFM_SOAK_FAULT == 2 ? test::Flaw::erase_reports_without_erasing
                              : LFM_SOAK_FAULT == 3 ? test::Flaw::insert_never_returns
                                                    : test::Flaw::update_value_low_half;
static_assert(LFM_SOAK_FAULT >= 1 && LFM_SOAK_FAULT <= 4, "fault builds 1 to 4");
template <class D>
using MapOf = test::BrokenMap<typename D::Key, typename D::Value, kFault,
                              lfm::LockFreeMap<typename D::Key, typename D::Value>>;
template <class M>
std::uint64_t capacity_of(const M& m) {
  return TestAccess::capacity(m.inner());
}
template <class M>
void wait_growth(M& m) {
  TestAccess::wait_for_growth(m.inner());
}
#endif

unsigned log2_ratio(std::uint64_t to, std::uint64_t from) {
  unsigned n = 0;
  while (from < to) {
    from *= 2;
    ++n;
  }
  return n;
}

template <class D>
class Soak {
  using K = typename D::Key;
  using V = typename D::Value;
  using Map = MapOf<D>;
  using Event = test::BasicEvent<K, V>;
  using History = test::BasicHistory<K, V>;
  using SlotState = test::BasicSlotState<V>;

 public:
  explicit Soak(const Options& o)
      : o_(o),
        hist_(o.threads, o.check ? o.window + o.keys / o.threads + 1 : 0),
        before_(o.keys),
        after_(o.keys),
        shadow_(o.keys),
        bar_(static_cast<std::ptrdiff_t>(o.threads)) {
    for (unsigned t = 0; t < o.threads; ++t) {
      const std::uint64_t share = o.ops / o.threads + (t < o.ops % o.threads ? 1 : 0);
      share_.push_back(share);
    }
    new_map();
  }

  int run() {
    start_ = Clock::now();
    std::thread progress([this] { progress_loop(); });
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < o_.threads; ++t) workers.emplace_back([this, t] { worker(t); });
    for (auto& w : workers) w.join();
    {
      std::lock_guard<std::mutex> g(progress_mu_);
      finished_ = true;
    }
    progress_cv_.notify_all();
    progress.join();
    return verdict();
  }

 private:
  // ---- shared bookkeeping -------------------------------------------------

  void new_map() {
    if (map_) {
      wait_growth(*map_);
      doublings_ += log2_ratio(capacity_of(*map_), o_.capacity);
    }
    map_.reset();  // the old map is gone before the new one is made
    map_ = std::make_unique<Map>(o_.capacity);
    ++maps_;
    capacity_now_.store(capacity_of(*map_));
    std::fill(before_.begin(), before_.end(), std::nullopt);
  }

  void fail(std::string what, std::string details) {
    std::lock_guard<std::mutex> g(fail_mu_);
    if (!failed_.exchange(true)) {
      failure_ = std::move(what);
      failure_details_ = std::move(details);
    }
  }

  std::string where() const {
    std::ostringstream os;
    os << "window " << window_.load() << ", map " << maps_ << " (initial capacity " << o_.capacity
       << "), seed " << o_.seed;
    return os.str();
  }

  // Values are distinct within a window, so a read tells which write it saw.
  static V value_for(unsigned t, std::uint64_t i) { return D::value(t, i); }

  // What modify and upsert add: f(v) = v + kAmount.
  static constexpr V kAmount = D::kAmount;

  test::OpKind pick(unsigned pct) const { return test::pick(o_.mix, pct); }

  // ---- the worker ----------------------------------------------------------

  void worker(unsigned t) {
    std::mt19937_64 rng(o_.seed * 0x9E3779B97F4A7C15ull + t);
    std::uniform_int_distribution<std::uint32_t> key_d(0, o_.keys - 1);
    std::uniform_int_distribution<unsigned> pct_d(0, 99);
    typename History::Recorder rec = hist_.recorder(t);
    std::uint64_t done = 0;  // ops of this thread so far
    std::uint64_t seq = 0;   // source of distinct values
    std::vector<V> last(o_.keys, V{});
    for (;;) {
      bar_.arrive_and_wait();  // the map and the flags are settled
      if (stop_.load()) break;
      std::uint64_t n = o_.window;
      if (o_.ops > 0) n = std::min<std::uint64_t>(n, share_[t] - std::min(share_[t], done));
      Map& m = *map_;
      std::uint64_t batch = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t k = key_d(rng);
        const V v = value_for(t, seq++);
        const test::OpKind op = pick(pct_d(rng));
        test::random_step(m, o_.check ? &rec : nullptr, op, D::key(k), v, kAmount, last[k]);
        if (++batch == 1024) {
          ops_done_.fetch_add(batch);
          batch = 0;
          if (t == 0) capacity_now_.store(capacity_of(m));
        }
      }
      ops_done_.fetch_add(batch);
      done += n;
      bar_.arrive_and_wait();  // quiescent
      if (o_.check) check_window(t, rec);
      if (t == 0) end_window();
    }
    final_phase(t);
  }

  void check_window(unsigned t, typename History::Recorder& rec) {
    Map& m = *map_;
    for (std::uint32_t k = t; k < o_.keys; k += o_.threads) after_[k] = rec.find(m, D::key(k));
    bar_.arrive_and_wait();  // all reads done and recorded
    if (t == 0) compare_listing(m, after_, "after window");
    // This thread's keys (by index), from every thread's buffer.
    std::map<std::uint32_t, std::vector<Event>> mine;
    for (unsigned u = 0; u < o_.threads; ++u)
      for (const Event& e : hist_.thread_events(u))
        if (const std::uint32_t k = D::index_of(e.key); k % o_.threads == t) mine[k].push_back(e);
    for (const auto& [k, ev] : mine) {
      if (failed_.load()) break;
      try {
        if (auto v = test::check_one_key(D::key(k), ev, before_[k])) {
          fail("key " + test::show(D::key(k)) + " not linearizable (" + where() + ")", v->report());
          break;
        }
      } catch (const std::exception& e) {
        fail(std::string("checker error: ") + e.what() + " (" + where() + ")", "");
        break;
      }
      keys_checked_.fetch_add(1);
      checked_ops_.fetch_add(ev.size());
    }
    bar_.arrive_and_wait();  // every key checked
  }

  // Only thread 0, while the others wait at the next barrier.
  void end_window() {
    const unsigned window = window_.fetch_add(1) + 1;
    windows_.fetch_add(1);
    if (o_.check) {
      hist_.clear();
      before_.swap(after_);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    bool done = failed_.load();
    if (o_.ops > 0) {
      done = done || static_cast<std::uint64_t>(window) * o_.window >= share_[0];
    } else {
      done = done || elapsed >= o_.seconds;
    }
    if (done) {
      stop_.store(true);
      return;
    }
    if (o_.fresh_every > 0 && window % o_.fresh_every == 0) new_map();
  }

  // Quiescent: size(), keys() and entries() must agree with `state` (one
  // entry per key, nothing else listed).
  void compare_listing(Map& m, const std::vector<SlotState>& state, const char* when) {
    std::uint64_t present = 0;
    for (const SlotState& s : state) present += s ? 1 : 0;
    std::ostringstream os;
    const std::uint64_t size = m.size();
    if (size != present) os << "size() = " << size << " but " << present << " keys are present\n";
    std::vector<K> keys = m.keys();
    std::sort(keys.begin(), keys.end());
    std::vector<std::pair<K, V>> entries = m.entries();
    std::sort(entries.begin(), entries.end());
    std::vector<K> want_keys;
    std::vector<std::pair<K, V>> want_entries;
    for (std::size_t k = 0; k < state.size(); ++k) {
      if (state[k]) {
        want_keys.push_back(D::key(static_cast<std::uint32_t>(k)));
        want_entries.emplace_back(D::key(static_cast<std::uint32_t>(k)), *state[k]);
      }
    }
    std::sort(want_keys.begin(), want_keys.end());
    std::sort(want_entries.begin(), want_entries.end());
    // Lists what is missing and what should not be there (a few of each).
    auto show_diff = [&os](const char* what, const auto& got, const auto& want) {
      if (got == want) return;
      using T = typename std::decay_t<decltype(got)>::value_type;
      std::vector<T> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                          std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                          std::back_inserter(extra));
      auto show = [&os](const T& x) {
        if constexpr (std::is_same_v<T, K>) {
          os << ' ' << test::show(x);
        } else {
          os << " (" << test::show(x.first) << ", " << test::show(x.second) << ')';
        }
      };
      os << what << " lists " << got.size() << ", expected " << want.size() << ";";
      os << " missing:";
      for (std::size_t i = 0; i < missing.size() && i < 8; ++i) show(missing[i]);
      os << (missing.size() > 8 ? " ..." : "") << "; unexpected:";
      for (std::size_t i = 0; i < extra.size() && i < 8; ++i) show(extra[i]);
      os << (extra.size() > 8 ? " ..." : "") << "\n";
    };
    show_diff("keys()", keys, want_keys);
    show_diff("entries()", entries, want_entries);
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
      os << "keys() lists a key twice\n";
    if (!os.str().empty())
      fail(std::string("quiescent listing mismatch ") + when + " (" + where() + ")", os.str());
  }

  // ---- final phase: one writer per key, results known in advance -----------

  void final_phase(unsigned t) {
    // The main map at rest must agree with a fresh read of every key.
    for (std::uint32_t k = t; k < o_.keys; k += o_.threads) after_[k] = map_->find(D::key(k));
    bar_.arrive_and_wait();
    if (t == 0) {
      if (!failed_.load()) compare_listing(*map_, after_, "at the end of the main phase");
      final_phase_running_.store(true);
      new_map();
    }
    bar_.arrive_and_wait();
    if (!failed_.load()) owned_ops(t);
    bar_.arrive_and_wait();
    if (t == 0 && !failed_.load()) {
      Map& m = *map_;
      wait_growth(m);
      for (std::uint32_t k = 0; k < o_.keys; ++k) {
        const SlotState got = m.find(D::key(k));
        if (got != shadow_[k]) {
          fail("final phase: find(" + test::show(D::key(k)) + ") = " + test::describe(got) +
                   ", shadow says " + test::describe(shadow_[k]),
               "");
          break;
        }
      }
      if (!failed_.load()) compare_listing(m, shadow_, "after the final phase");
      doublings_ += log2_ratio(capacity_of(m), o_.capacity);
    }
  }

  void owned_ops(unsigned t) {
    std::mt19937_64 rng(o_.seed * 0xD1B54A32D192ED03ull + t);
    const std::uint32_t owned = o_.keys / o_.threads + (t < o_.keys % o_.threads ? 1 : 0);
    if (owned == 0) return;
    std::uniform_int_distribution<std::uint32_t> idx_d(0, owned - 1);
    std::uniform_int_distribution<unsigned> pct_d(0, 99);
    Map& m = *map_;
    const std::uint64_t n = std::max<std::uint64_t>(4ull * o_.window, 4ull * owned);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t k = t + idx_d(rng) * o_.threads;
      const K key = D::key(k);
      SlotState& s = shadow_[k];
      const V v = value_for(t, i);
      const test::OpKind op = pick(pct_d(rng));
      // What compare_exchange and erase_if_equal expect: the present value
      // half the time, another value otherwise.
      const V expected = (s && i % 2 == 0) ? *s : D::other(s.value_or(V{}));
      const V arg = op == test::OpKind::modify || op == test::OpKind::upsert ? kAmount : v;
      const test::OpResult<V> want = test::sequential(s, op, arg, expected, v);
      const test::OpResult<V> got = test::call(m, op, key, arg, expected, v);
      final_ops_.fetch_add(1);
      if (got != want) {
        fail("final phase: T" + std::to_string(t) + " op " + std::to_string(i) + " " +
                 test::describe_call(op, key, arg, expected, v) + " returned " +
                 test::describe_result(op, got) +
                 ", but this thread is the only writer of the key and expected " +
                 test::describe_result(op, want),
             "");
        return;
      }
      if (failed_.load()) return;
    }
  }

  // ---- progress and verdict -------------------------------------------------

  void progress_loop() {
    std::uint64_t last_progress = 0;
    auto last_change = Clock::now();
    std::unique_lock<std::mutex> lk(progress_mu_);
    while (!progress_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return finished_; })) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
      const std::uint64_t ops = ops_done_.load();
      std::fprintf(stderr,
                   "[%6.1fs] ops %" PRIu64 " (%.2fM/s), windows %" PRIu64 ", keys checked %" PRIu64
                   ", maps %u, capacity %" PRIu64 ", doublings %u%s\n",
                   elapsed, ops, static_cast<double>(ops) / elapsed / 1e6, windows_.load(),
                   keys_checked_.load(), maps_.load(), capacity_now_.load(), doublings_.load(),
                   final_phase_running_.load() ? ", final phase" : "");
      const std::uint64_t progress =
          ops + keys_checked_.load() + windows_.load() + final_ops_.load();
      if (progress != last_progress) {
        last_progress = progress;
        last_change = Clock::now();
      } else if (std::chrono::duration<double>(Clock::now() - last_change).count() >=
                 o_.stall_seconds) {
        std::fprintf(stderr, "lfm_soak: no operation completed for %.0f s: stalled (%s)\n",
                     o_.stall_seconds, where().c_str());
        std::printf("lfm_soak: VIOLATION: stalled for %.0f s (%s)\n", o_.stall_seconds,
                    where().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  int verdict() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    if (failed_.load()) {
      std::fprintf(stderr, "lfm_soak: %s\n%s", failure_.c_str(), failure_details_.c_str());
      std::fflush(stderr);
      std::printf("lfm_soak: VIOLATION: %s\n", failure_.c_str());
      return 1;
    }
    std::ostringstream os;
    os.setf(std::ios::fixed);
    os.precision(1);
    os << "lfm_soak: OK: " << o_.threads << " threads, " << elapsed << " s, " << ops_done_.load()
       << " ops, ";
    if (o_.check)
      os << windows_.load() << " windows checked (" << checked_ops_.load() << " recorded ops), ";
    else
      os << windows_.load() << " windows (unchecked), ";
    os << maps_.load() << " maps, " << doublings_.load() << " doublings, final phase "
       << final_ops_.load() << " owned ops matched; keys " << o_.keys << ", capacity "
       << o_.capacity << ", mix " << o_.mix_name << ", seed " << o_.seed << ", types " << D::kName;
    std::printf("%s\n", os.str().c_str());
    return 0;
  }

  const Options& o_;
  History hist_;
  std::vector<SlotState> before_;  // state of every key at the start of the window
  std::vector<SlotState> after_;   // read after the window
  std::vector<SlotState> shadow_;  // final phase: key k written only by thread k % threads
  std::vector<std::uint64_t> share_;
  std::barrier<> bar_;
  std::unique_ptr<Map> map_;  // replaced only by thread 0 between two barriers
  Clock::time_point start_;
  std::atomic<unsigned> window_{0};  // written by thread 0 between barriers

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> final_phase_running_{false};
  std::atomic<std::uint64_t> ops_done_{0};
  std::atomic<std::uint64_t> final_ops_{0};
  std::atomic<std::uint64_t> windows_{0};
  std::atomic<std::uint64_t> keys_checked_{0};
  std::atomic<std::uint64_t> checked_ops_{0};
  std::atomic<std::uint64_t> capacity_now_{0};
  std::atomic<unsigned> maps_{0};
  std::atomic<unsigned> doublings_{0};

  std::mutex fail_mu_;
  std::string failure_, failure_details_;

  std::mutex progress_mu_;
  std::condition_variable progress_cv_;
  bool finished_ = false;
};

}  // namespace
}  // namespace lfm::soak

int main(int argc, char** argv) {
  using namespace lfm::soak;
  Options o;
  try {
    o = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "lfm_soak: %s\n%s", e.what(), usage_text());
    return 2;
  }
  if (o.help) {
    std::printf("%s", usage_text());
    return 0;
  }
  try {
    if (o.types == "u64") return Soak<WideKeys<std::uint64_t, std::uint64_t>>(o).run();
    if (o.types == "i64") return Soak<WideKeys<std::int64_t, std::int64_t>>(o).run();
    return Soak<IntKeys>(o).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lfm_soak: internal error: %s\n", e.what());
    std::printf("lfm_soak: VIOLATION: internal error: %s\n", e.what());
    return 1;
  }
}
