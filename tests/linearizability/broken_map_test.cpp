// The round runner and checker against maps with known behaviour: a map that
// is correct by construction (every operation under one mutex) must pass, and
// maps that split one operation into a check and an act, with a yield in the
// window, must be caught.  This is the proof that the real-map rounds can fail.
#include <cstdint>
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
};

template <Flaw F>
class MutexMap {
 public:
  explicit MutexMap(std::uint64_t /*capacity*/) {}

  bool insert(int k, int v) {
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

  std::optional<int> find(int k) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  bool update(int k, int v) {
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

  bool erase(int k) {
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

  bool insert_or_assign(int k, int v) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.insert_or_assign(k, v).second;
  }

  bool compare_exchange(int k, int expected, int desired) {
    if constexpr (F == Flaw::compare_exchange_find_then_update) {
      if (find(k) != expected) return false;
      std::this_thread::yield();  // another compare_exchange can see `expected` here too
      return update(k, desired);
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto it = m_.find(k);
      if (it == m_.end() || it->second != expected) return false;
      it->second = desired;
      return true;
    }
  }

  bool erase_if_equal(int k, int expected) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || it->second != expected) return false;
    m_.erase(it);
    return true;
  }

  template <class Fn>
  std::optional<int> modify(int k, Fn f) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second = f(it->second);
  }

  template <class Fn>
  bool upsert(int k, Fn f, int init) {
    if constexpr (F == Flaw::upsert_insert_then_update) {
      if (insert(k, init)) return true;
      const std::optional<int> v = find(k);
      std::this_thread::yield();  // a racing upsert reads the same v: one addition is lost
      if (v) update(k, f(*v));
      return false;
    } else {
      std::lock_guard<std::mutex> g(mu_);
      auto [it, added] = m_.emplace(k, init);
      if (!added) it->second = f(it->second);
      return added;
    }
  }

  bool contains(int k) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.count(k) != 0;
  }

  std::uint64_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return m_.size();
  }

  std::vector<int> keys() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const auto& kv : m_) out.push_back(kv.first);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<int, int> m_;
};

// Every operation, with the read-modify-write ones weighted up.
constexpr Mix kAllOps{10, 15, 5, 5, 10, 15, 10, 10, 15, 5};

TEST(BrokenMaps, CorrectMutexMapPasses) {
  for (const RoundConfig cfg :
       {RoundConfig{4, 1, 1, 300, {30, 30, 20, 20}}, RoundConfig{8, 4, 1, 200, {25, 25, 25, 25}},
        RoundConfig{3, 64, 1, 300, {40, 20, 20, 20}}, RoundConfig{4, 1, 1, 300, kAllOps},
        RoundConfig{8, 4, 1, 200, kAllOps}}) {
    const Campaign c = run_rounds<MutexMap<Flaw::none>>(cfg, scaled_rounds(100), 1);
    EXPECT_FALSE(c.failed_round.has_value()) << describe(cfg) << "\n" << c.report;
  }
}

struct BrokenCase {
  const char* name;
  RoundConfig cfg;
  // Runs the campaign for the map with the flaw.
  Campaign (*run)(const RoundConfig&, unsigned rounds);
};

template <Flaw F>
Campaign run_flawed(const RoundConfig& cfg, unsigned rounds) {
  return run_rounds<MutexMap<F>>(cfg, rounds, 7);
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
    ::testing::Values(BrokenCase{"insert_check_then_act",
                                 {4, 1, 1, 200, {45, 10, 0, 45}},
                                 &run_flawed<Flaw::insert_check_then_act>},
                      BrokenCase{"update_check_then_act",
                                 {4, 1, 1, 200, {20, 20, 40, 20}},
                                 &run_flawed<Flaw::update_check_then_act>},
                      BrokenCase{"erase_check_then_act",
                                 {4, 1, 1, 200, {45, 10, 0, 45}},
                                 &run_flawed<Flaw::erase_check_then_act>},
                      BrokenCase{"erase_check_then_act_many_keys",
                                 {2, 16, 1, 400, {45, 10, 0, 45}},
                                 &run_flawed<Flaw::erase_check_then_act>},
                      BrokenCase{"compare_exchange_find_then_update",
                                 {4, 1, 1, 200, {10, 20, 0, 10, 0, 60}},
                                 &run_flawed<Flaw::compare_exchange_find_then_update>},
                      BrokenCase{"upsert_insert_then_update",
                                 {4, 1, 1, 200, {0, 30, 0, 10, 0, 0, 0, 0, 60}},
                                 &run_flawed<Flaw::upsert_insert_then_update>}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lfm::test
