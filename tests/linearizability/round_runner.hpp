// Runs short recorded rounds of random operations against a map and checks
// each round's history.  A round: a fresh map of the given capacity, `threads`
// threads released together that each run `ops_per_thread` random operations
// on `keys` keys, then (after all joined) a find of every key.  Those final
// finds come after every other op in ticket order, so they pin down the state
// each key was left in.  The round's key and value types, its keys and the
// values it writes come from a domain (IntRounds, WideRounds).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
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

// Whether Map is a LockFreeMap: the maps that have the whole-map operations
// (the checker's stand-ins have the point operations only).
template <class Map>
inline constexpr bool kHasWholeMapOps = false;
template <class K, class V, class H>
inline constexpr bool kHasWholeMapOps<LockFreeMap<K, V, H>> = true;

// The most events one whole-map call records on one key: a bulk find's
// batch names each key at most twice, and an erase_if erases a key twice
// only if the key came back in a later node of its chain during the call.
inline constexpr std::size_t kMaxEventsPerKey = 4;
// The n-th event of one key in one whole-map call is recorded as thread
// t + n * kRepeatThreadStride: events of one thread and key must not overlap,
// and these all span the whole call.
inline constexpr std::uint32_t kRepeatThreadStride = 1024;

// One whole-map call by thread `t` on the round's keys 0 .. keys - 1,
// recorded as one event per key it judged or looked up, each over the
// call's whole interval: erase_if (of the values of parity `parity`, one
// event per key: whether this call erased it, once per erasure), or a bulk
// find of a batch of 1 .. 2 keys keys, each at most twice, in random order.
// `batch`, `found` and `erased` are the thread's scratch.
template <class Map, class Domain, class Recorder, class Rng>
void whole_map_step(Map& map, Recorder& rec, OpKind op, int keys, std::uint32_t t,
                    typename Domain::Value parity, Rng& rng,
                    std::vector<typename Domain::Key>& batch,
                    std::vector<std::optional<typename Domain::Value>>& found,
                    std::vector<typename Domain::Key>& erased) {
  using K = typename Domain::Key;
  using V = typename Domain::Value;
  std::array<std::uint64_t, kMaxEventsPerKey> inv{};
  std::array<std::uint64_t, kMaxEventsPerKey> resp{};
  batch.clear();
  found.clear();
  erased.clear();
  for (int index = 0; index < keys; ++index) batch.push_back(Domain::key(index));
  if (op == OpKind::find_many) {
    std::shuffle(batch.begin(), batch.end(), rng);
    const auto size = std::uniform_int_distribution<std::size_t>(1, 2 * batch.size())(rng);
    const std::size_t distinct = batch.size();
    for (std::size_t i = distinct; i < size; ++i) batch.push_back(batch[i - distinct]);
    batch.resize(size);
    found.resize(size);
  }
  for (auto& ticket : inv) ticket = rec.ticket();
  if (op == OpKind::find_many) {
    map.find(std::span<const K>(batch), std::span<std::optional<V>>(found));
  } else {
    const std::uint64_t count = TestAccess::erase_if_reporting(
        map, [parity](const K&, const V& v) { return has_parity(v, parity); },
        [&erased](const K& k, const V&) { erased.push_back(k); });
    if (count != erased.size()) throw std::logic_error("erase_if counted other erasures");
  }
  for (auto& ticket : resp) ticket = rec.ticket();
  const auto record = [&](std::size_t n, const K& k, const OpResult<V>& r) {
    if (n >= kMaxEventsPerKey) throw std::logic_error("more events on one key than recorded");
    rec.record(op, k, parity, r, inv[n], resp[n],
               t + static_cast<std::uint32_t>(n) * kRepeatThreadStride);
  };
  if (op == OpKind::find_many) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto n = static_cast<std::size_t>(
          std::count(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i), batch[i]));
      record(n, batch[i], returned<V>(found[i]));
    }
    return;
  }
  for (int index = 0; index < keys; ++index) {
    const K k = Domain::key(index);
    const auto n = static_cast<std::size_t>(std::count(erased.begin(), erased.end(), k));
    if (n == 0) record(0, k, returned<V>(false));
    for (std::size_t i = 0; i < n; ++i) record(i, k, returned<V>(true));
  }
}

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
    std::vector<K> batch;
    std::vector<std::optional<V>> found;
    std::vector<K> erased;
    batch.reserve(2 * static_cast<std::size_t>(cfg.keys));
    found.reserve(2 * static_cast<std::size_t>(cfg.keys));
    erased.reserve(kMaxEventsPerKey * static_cast<std::size_t>(cfg.keys));
    for (unsigned i = 0; i < cfg.ops_per_thread; ++i) {
      const int index = key_d(rng);
      // Written values are distinct, so a read names the write it saw.
      const V v = Domain::value(t, i);
      const OpKind op = waves.mixes.empty() ? pick(cfg.mix, op_d(rng)) : wave_op(waves, i, rng);
      if constexpr (kHasWholeMapOps<Map>) {
        if (whole_map(op)) {
          whole_map_step<Map, Domain>(map, recorders[t], op, cfg.keys, t, static_cast<V>(i & 1),
                                      rng, batch, found, erased);
          continue;
        }
      }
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
  // A whole-map operation records up to an event per key, and a bulk find
  // up to two.
  bool whole_map_ops = cfg.mix.erase_if + cfg.mix.find_many > 0;
  for (const Mix& m : mixes) whole_map_ops = whole_map_ops || m.erase_if + m.find_many > 0;
  for (const Mix& m : waves.mixes) whole_map_ops = whole_map_ops || m.erase_if + m.find_many > 0;
  const auto keys = static_cast<std::size_t>(cfg.keys);
  const std::size_t per_op = whole_map_ops ? 2 * keys + kMaxEventsPerKey : 1;
  BasicHistory<typename Domain::Key, typename Domain::Value> hist(
      cfg.threads + 1, std::max<std::size_t>(cfg.ops_per_thread * per_op, keys));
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
  if (cfg.mix.erase_if + cfg.mix.find_many > 0) {
    os << ", whole-map erase_if/find_many " << cfg.mix.erase_if << '/' << cfg.mix.find_many;
  }
  return os.str();
}

}  // namespace lfm::test
