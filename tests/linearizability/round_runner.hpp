// Runs short recorded rounds of random operations against a map and checks
// each round's history.  A round: a fresh map of the given capacity, `threads`
// threads released together that each run `ops_per_thread` random operations
// on `keys` keys, then (after all joined) a find of every key.  Those final
// finds come after every other op in ticket order, so they pin down the state
// each key was left in.  The round's key and value types, its keys and the
// values it writes come from a domain (IntRounds, WideRounds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "history.hpp"
#include "linearizability.hpp"
#include "operations.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "wide_patterns.hpp"

namespace lfm::test {

// What recorded modify and upsert calls add to a value: far above every
// value a round writes, so a value read names the write and the number of
// additions it went through.
inline constexpr int kModifyAmount = 1 << 28;

// A domain: the key and value types of a round's map, key(index) the key of
// index 0 .. keys - 1 (distinct), value(t, i) the value thread t writes in
// its op i (distinct for every thread and op but for what the domain says),
// and kModifyAmount what modify and upsert add.
//
// LockFreeMap<int, int>: keys 0 .. keys - 1, so that they share slots as
// the capacity says.
struct IntRounds {
  using Key = int;
  using Value = int;
  static Key key(int index) { return index; }
  static Value value(unsigned t, unsigned i) {
    return static_cast<int>(((t + 1) << 20) | (i & 0xFFFFF));
  }
  static constexpr Value kModifyAmount = lfm::test::kModifyAmount;
};

// Maps of 64-bit keys and values (K and V of either sign): the keys and
// values of wide_patterns.hpp, which only a map that keeps and compares
// every bit tells apart.
template <class K, class V>
struct WideRounds {
  using Key = K;
  using Value = V;
  static Key key(int index) {
    return wide_from_bits<K>(wide_key_bits(static_cast<std::uint32_t>(index)));
  }
  static Value value(unsigned t, unsigned i) { return wide_from_bits<V>(wide_value_bits(t, i)); }
  static constexpr Value kModifyAmount = wide_from_bits<V>(kWideModifyAmount);
};

struct RoundConfig {
  unsigned threads = 4;
  int keys = 4;
  std::uint64_t capacity = 1;
  unsigned ops_per_thread = 200;
  Mix mix{30, 30, 20, 20};
};

// Rounds in waves: op i of every thread draws from mixes[(i / length) %
// mixes.size()] in place of the round's mix, so that waves of inserts and of
// erases take the map across its growth and shrink thresholds again and
// again. No waves (the default) keeps the round's mix.
struct Waves {
  std::span<const Mix> mixes;
  unsigned length = 50;
};

struct RoundOutcome {
  bool ok = true;
  std::string report;         // counterexample or quiescent-state mismatch
  std::uint64_t shrinks = 0;  // shrinks the round's LockFreeMap completed
};

// True for the LockFreeMap instantiations (the rounds also run mutex maps).
template <class Map>
struct IsLockFreeMap : std::false_type {};
template <class K, class V, class H>
struct IsLockFreeMap<LockFreeMap<K, V, H>> : std::true_type {};

// Rounds scaled to the build (sanitizer builds run far slower; see
// test_scale.hpp, LFM_TEST_SCALE overrides), times 25 in the "long" build of
// the tests.
inline unsigned scaled_rounds(unsigned base) {
  double r = base * scale();
#ifdef LFM_LIN_LONG
  r *= 25.0;
#endif
  return r < 1.0 ? 1u : static_cast<unsigned>(r);
}

// The operation of op `i` of a round that runs in waves.
inline OpKind wave_op(const Waves& waves, unsigned i, std::mt19937_64& rng) {
  const Mix& mix = waves.mixes[(i / waves.length) % waves.mixes.size()];
  return pick(mix, std::uniform_int_distribution<unsigned>(0, mix.total() - 1)(rng));
}

// Runs one round on a fresh `Map(cfg.capacity)`.  `seed` makes the op
// sequence of each thread reproducible (the interleaving is not).
template <class Map, class Domain = IntRounds>
RoundOutcome run_round(const RoundConfig& cfg, std::uint64_t seed,
                       BasicHistory<typename Domain::Key, typename Domain::Value>& hist,
                       const Waves& waves = {}) {
  using K = typename Domain::Key;
  using V = typename Domain::Value;
  using Recorder = typename BasicHistory<K, V>::Recorder;
  hist.clear();
  Map map(cfg.capacity);
  const unsigned total_w = cfg.mix.total();
  // Each thread's recorder and generator are made before the threads are
  // released, so that the threads' operations start together.
  std::vector<Recorder> recorders;
  std::vector<std::mt19937_64> rngs;
  recorders.reserve(cfg.threads);
  rngs.reserve(cfg.threads);
  for (unsigned t = 0; t < cfg.threads; ++t) {
    recorders.push_back(hist.recorder(t));
    rngs.emplace_back(seed * 0x9E3779B97F4A7C15ull + t);
  }
  run_together(static_cast<int>(cfg.threads), [&](int id) {
    const auto t = static_cast<unsigned>(id);
    std::mt19937_64& rng = rngs[t];
    std::uniform_int_distribution<int> key_d(0, cfg.keys - 1);
    std::uniform_int_distribution<unsigned> op_d(0, total_w - 1);
    // The value this thread last saw or wrote for each key.
    std::vector<V> seen(static_cast<std::size_t>(cfg.keys), V{});
    for (unsigned i = 0; i < cfg.ops_per_thread; ++i) {
      const int index = key_d(rng);
      // Written values are distinct, so a read names the write it saw.
      const V v = Domain::value(t, i);
      const OpKind op = waves.mixes.empty() ? pick(cfg.mix, op_d(rng)) : wave_op(waves, i, rng);
      random_step(map, &recorders[t], op, Domain::key(index), v, Domain::kModifyAmount,
                  seen[static_cast<std::size_t>(index)]);
    }
  });

  // Quiescent: read every key (recorded as ops of an extra thread id).
  Recorder final_rec = hist.recorder(cfg.threads);
  std::set<K> present;
  for (int index = 0; index < cfg.keys; ++index)
    if (final_rec.find(map, Domain::key(index))) present.insert(Domain::key(index));

  RoundOutcome out;
  if constexpr (IsLockFreeMap<Map>::value) {
    TestAccess::wait_for_growth(map);
    out.shrinks = TestAccess::completed(map).shrinks;
  }
  const BasicCheckResult<K, V> r = check_history(hist.events());
  if (!r.ok()) {
    out.ok = false;
    out.report = r.report();
    return out;
  }
  // With no op in flight, size() and keys() must agree with what find saw,
  // and no key may be listed twice.
  const std::uint64_t size = map.size();
  const std::vector<K> keys = map.keys();
  const std::multiset<K> listed(keys.begin(), keys.end());
  if (size != present.size() || listed != std::multiset<K>(present.begin(), present.end())) {
    std::ostringstream os;
    os << "quiescent state mismatch: size()=" << size << ", finds saw " << present.size()
       << " keys, keys() listed";
    for (const K& k : keys) os << ' ' << show(k);
    os << "; finds saw";
    for (const K& k : present) os << ' ' << show(k);
    out.ok = false;
    out.report = os.str();
  }
  return out;
}

// Runs up to `rounds` rounds and stops at the first failing one.
struct Campaign {
  unsigned rounds_run = 0;
  std::optional<unsigned> failed_round;
  std::uint64_t failed_seed = 0;
  RoundConfig failed_config;  // the configuration of the failed round, its mix included
  std::string report;
  std::uint64_t shrinks = 0;  // completed by the rounds' maps, all together
};

// Round r runs with seed base_seed + r and, if `mixes` is not empty, with
// mix mixes[r % mixes.size()] in place of cfg.mix.
template <class Map, class Domain = IntRounds>
Campaign run_rounds(const RoundConfig& cfg, unsigned rounds, std::uint64_t base_seed,
                    std::span<const Mix> mixes = {}, const Waves& waves = {}) {
  BasicHistory<typename Domain::Key, typename Domain::Value> hist(
      cfg.threads + 1,
      std::max<std::size_t>(cfg.ops_per_thread, static_cast<std::size_t>(cfg.keys)));
  Campaign c;
  RoundConfig round_cfg = cfg;
  for (unsigned r = 0; r < rounds; ++r) {
    const std::uint64_t seed = base_seed + r;
    if (!mixes.empty()) round_cfg.mix = mixes[r % mixes.size()];
    RoundOutcome o = run_round<Map, Domain>(round_cfg, seed, hist, waves);
    ++c.rounds_run;
    c.shrinks += o.shrinks;
    if (!o.ok) {
      c.failed_round = r;
      c.failed_seed = seed;
      c.failed_config = round_cfg;
      c.report = std::move(o.report);
      break;
    }
  }
  return c;
}

inline std::string describe(const RoundConfig& cfg) {
  std::ostringstream os;
  os << cfg.threads << " threads, " << cfg.keys << " keys, capacity " << cfg.capacity << ", "
     << cfg.ops_per_thread << " ops/thread, mix i/f/u/e/ia/cx/ee/m/up/c " << cfg.mix.insert << '/'
     << cfg.mix.find << '/' << cfg.mix.update << '/' << cfg.mix.erase << '/'
     << cfg.mix.insert_or_assign << '/' << cfg.mix.compare_exchange << '/' << cfg.mix.erase_if_equal
     << '/' << cfg.mix.modify << '/' << cfg.mix.upsert << '/' << cfg.mix.contains;
  return os.str();
}

}  // namespace lfm::test
