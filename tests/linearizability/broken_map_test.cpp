// The round runner and checker against maps with known behaviour: a map that
// is correct by construction (every operation under one mutex) must pass, and
// maps that split one operation into a check and an act, with a yield in the
// window, must be caught, and so must maps of 64-bit keys and values that
// lose or ignore the high half of a key or a value.  This is the proof that
// the real-map rounds can fail.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "round_runner.hpp"

namespace lfm::test {
namespace {

// Which operation, if any, is split into a separate check and act.
enum class Flaw {
  none,
  insert_check_then_act,
  update_check_then_act,
  erase_check_then_act,
  compare_exchange_find_then_update,
  upsert_insert_then_update,
  // Only for 64-bit keys and values: the map keeps a key's low half only (keys
  // that differ in the high half are one), keeps a value's low half only, or
  // compare_exchange and erase_if_equal compare the low halves only.
  key_low_half,
  value_low_half,
  compare_low_half,
};

template <class K, class V, Flaw F>
class MutexMap {
 public:
  explicit MutexMap(std::uint64_t /*capacity*/) {}

  bool insert(K key, V value) {
    const K k = kept_key(key);
    const V v = kept_value(value);
    if constexpr (F == Flaw::insert_check_then_act) {
      if (contains(k)) return false;
      std::this_thread::yield();  // another insert of k can pass the check here
      std::lock_guard<std::mutex> g(mu_);
      m_[k] = v;
      return true;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      return m_.emplace(k, v).second;
    }
  }

  std::optional<V> find(K key) {
    const K k = kept_key(key);
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  bool update(K key, V value) {
    const K k = kept_key(key);
    const V v = kept_value(value);
    if constexpr (F == Flaw::update_check_then_act) {
      if (!contains(k)) return false;
      std::this_thread::yield();  // an erase here is undone: the update re-adds k
      std::lock_guard<std::mutex> g(mu_);
      m_[k] = v;
      return true;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto it = m_.find(k);
      if (it == m_.end()) return false;
      it->second = v;
      return true;
    }
  }

  bool erase(K key) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::erase_check_then_act) {
      if (!contains(k)) return false;
      std::this_thread::yield();  // a second erase of k can pass the check here
      std::lock_guard<std::mutex> g(mu_);
      m_.erase(k);
      return true;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      return m_.erase(k) == 1;
    }
  }

  bool insert_or_assign(K key, V value) {
    const K k = kept_key(key);
    const V v = kept_value(value);
    std::lock_guard<std::mutex> g(mu_);
    return m_.insert_or_assign(k, v).second;
  }

  bool compare_exchange(K key, V expected, V desired) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::compare_exchange_find_then_update) {
      if (find(k) != expected) return false;
      std::this_thread::yield();  // another compare_exchange can see `expected` here too
      return update(k, desired);
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto it = m_.find(k);
      if (it == m_.end() || !same(it->second, expected)) return false;
      it->second = kept_value(desired);
      return true;
    }
  }

  bool erase_if_equal(K key, V expected) {
    const K k = kept_key(key);
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !same(it->second, expected)) return false;
    m_.erase(it);
    return true;
  }

  template <class Fn>
  std::optional<V> modify(K key, Fn f) {
    const K k = kept_key(key);
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second = kept_value(f(it->second));
  }

  template <class Fn>
  bool upsert(K key, Fn f, V init) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::upsert_insert_then_update) {
      if (insert(k, init)) return true;
      const std::optional<V> v = find(k);
      std::this_thread::yield();  // a racing upsert reads the same v: one addition is lost
      if (v) update(k, f(*v));
      return false;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto [it, added] = m_.emplace(k, kept_value(init));
      if (!added) it->second = kept_value(f(it->second));
      return added;
    }
  }

  bool contains(K key) {
    const K k = kept_key(key);
    std::lock_guard<std::mutex> g(mu_);
    return m_.count(k) != 0;
  }

  std::uint64_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return m_.size();
  }

  std::vector<K> keys() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<K> out;
    for (const auto& kv : m_) out.push_back(kv.first);
    return out;
  }

 private:
  template <class T>
  static T low_half(T x) {
    return static_cast<T>(static_cast<std::uint32_t>(x));
  }
  // What the map keeps of a key or a value, and whether two values match.
  static K kept_key(K k) {
    if constexpr (F == Flaw::key_low_half) return low_half(k);
    return k;
  }
  static V kept_value(V v) {
    if constexpr (F == Flaw::value_low_half) return low_half(v);
    return v;
  }
  static bool same(V a, V b) {
    if constexpr (F == Flaw::compare_low_half) return low_half(a) == low_half(b);
    return a == b;
  }

  mutable std::mutex mu_;
  std::unordered_map<K, V> m_;
};

template <Flaw F>
using IntMutexMap = MutexMap<int, int, F>;
using U64 = std::uint64_t;
using I64 = std::int64_t;
template <Flaw F>
using U64MutexMap = MutexMap<U64, U64, F>;
using U64Rounds = WideRounds<U64, U64>;

// Every operation, with the read-modify-write ones weighted up.
constexpr Mix kAllOps{10, 15, 5, 5, 10, 15, 10, 10, 15, 5};

TEST(BrokenMaps, CorrectMutexMapPasses) {
  for (const RoundConfig cfg :
       {RoundConfig{4, 1, 1, 300, {30, 30, 20, 20}}, RoundConfig{8, 4, 1, 200, {25, 25, 25, 25}},
        RoundConfig{3, 64, 1, 300, {40, 20, 20, 20}}, RoundConfig{4, 1, 1, 300, kAllOps},
        RoundConfig{8, 4, 1, 200, kAllOps}}) {
    const Campaign c = run_rounds<IntMutexMap<Flaw::none>>(cfg, scaled_rounds(100), 1);
    EXPECT_FALSE(c.failed_round.has_value()) << describe(cfg) << "\n" << c.report;
  }
  // 64-bit keys and values of either sign, with their special patterns.
  for (const RoundConfig cfg :
       {RoundConfig{8, 4, 1, 200, {25, 25, 25, 25}}, RoundConfig{4, 16, 1, 300, kAllOps},
        RoundConfig{8, 4, 1, 200, kAllOps}}) {
    const Campaign u =
        run_rounds<MutexMap<U64, U64, Flaw::none>, U64Rounds>(cfg, scaled_rounds(50), 1);
    EXPECT_FALSE(u.failed_round.has_value()) << describe(cfg) << "\n" << u.report;
    const Campaign i =
        run_rounds<MutexMap<I64, I64, Flaw::none>, WideRounds<I64, I64>>(cfg, scaled_rounds(50), 1);
    EXPECT_FALSE(i.failed_round.has_value()) << describe(cfg) << "\n" << i.report;
  }
}

struct BrokenCase {
  const char* name;
  RoundConfig cfg;
  // Runs the campaign for the map with the flaw.
  Campaign (*run)(const RoundConfig&, unsigned rounds);
};

template <class Map, class Domain = IntRounds>
Campaign run_flawed(const RoundConfig& cfg, unsigned rounds) {
  return run_rounds<Map, Domain>(cfg, rounds, 7);
}

class Broken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(Broken, IsRejected) {
  const BrokenCase& bc = GetParam();
  // The window is wide (a yield) and hit within a few rounds on any machine;
  // the round cap only bounds a failure of this test, it is not a tuning knob.
  const Campaign c = bc.run(bc.cfg, 2000);
  ASSERT_TRUE(c.failed_round.has_value())
      << bc.name << ": no violation found in " << c.rounds_run << " rounds";
  EXPECT_NE(c.report.find("not linearizable"), std::string::npos) << c.report;
  std::cout << bc.name << ": caught in round " << *c.failed_round << " (seed " << c.failed_seed
            << ")\n"
            << c.report;
}

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Broken,
    ::testing::Values(
        BrokenCase{"insert_check_then_act",
                   {4, 1, 1, 200, {45, 10, 0, 45}},
                   &run_flawed<IntMutexMap<Flaw::insert_check_then_act>>},
        BrokenCase{"update_check_then_act",
                   {4, 1, 1, 200, {20, 20, 40, 20}},
                   &run_flawed<IntMutexMap<Flaw::update_check_then_act>>},
        BrokenCase{"erase_check_then_act",
                   {4, 1, 1, 200, {45, 10, 0, 45}},
                   &run_flawed<IntMutexMap<Flaw::erase_check_then_act>>},
        BrokenCase{"erase_check_then_act_many_keys",
                   {2, 16, 1, 400, {45, 10, 0, 45}},
                   &run_flawed<IntMutexMap<Flaw::erase_check_then_act>>},
        BrokenCase{"compare_exchange_find_then_update",
                   {4, 1, 1, 200, {10, 20, 0, 10, 0, 60}},
                   &run_flawed<IntMutexMap<Flaw::compare_exchange_find_then_update>>},
        BrokenCase{"upsert_insert_then_update",
                   {4, 1, 1, 200, {0, 30, 0, 10, 0, 0, 0, 0, 60}},
                   &run_flawed<IntMutexMap<Flaw::upsert_insert_then_update>>},
        // The 64-bit rounds' keys and values give a lost or
        // ignored high half away without any race.
        BrokenCase{"u64_key_low_half",
                   {2, 4, 1, 100, {45, 10, 0, 45}},
                   &run_flawed<U64MutexMap<Flaw::key_low_half>, U64Rounds>},
        BrokenCase{"i64_key_low_half",
                   {2, 16, 1, 100, kAllOps},
                   &run_flawed<MutexMap<I64, I64, Flaw::key_low_half>, WideRounds<I64, I64>>},
        BrokenCase{"u64_value_low_half",
                   {2, 4, 1, 100, {30, 30, 20, 20}},
                   &run_flawed<U64MutexMap<Flaw::value_low_half>, U64Rounds>},
        BrokenCase{"u64_value_low_half_counters",
                   {2, 4, 1, 100, {0, 30, 0, 0, 0, 0, 0, 35, 35}},
                   &run_flawed<U64MutexMap<Flaw::value_low_half>, U64Rounds>},
        BrokenCase{"u64_compare_low_half",
                   {4, 4, 1, 200, {10, 20, 0, 0, 10, 30, 30}},
                   &run_flawed<U64MutexMap<Flaw::compare_low_half>, U64Rounds>}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lfm::test
