// The round runner and checker against maps with known behaviour
// (broken_map.hpp): a map that is correct by construction (every operation
// under one mutex) must pass, and maps that split one operation into a check
// and an act, with a yield in the window, must be caught, and so must a map
// whose erase of some keys reports success and removes nothing, and maps of
// 64-bit keys and values that lose or ignore the high half of a key or a
// value.  This is the proof that the real-map rounds can fail.
#include "broken_map.hpp"

#include <cstdint>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "round_runner.hpp"

namespace lfm::test {
namespace {

template <Flaw F>
using IntMap = BrokenMap<int, int, F>;
using U64 = std::uint64_t;
using I64 = std::int64_t;
template <Flaw F>
using U64Map = BrokenMap<U64, U64, F>;
template <Flaw F>
using I64Map = BrokenMap<I64, I64, F>;
using U64Rounds = WideRounds<U64, U64>;

// Every operation, with the read-modify-write ones weighted up.
constexpr Mix kAllOps{10, 15, 5, 5, 10, 15, 10, 10, 15, 5};

TEST(BrokenMaps, CorrectMutexMapPasses) {
  for (const RoundConfig& cfg :
       {RoundConfig{4, 1, 1, 300, {30, 30, 20, 20}}, RoundConfig{8, 4, 1, 200, {25, 25, 25, 25}},
        RoundConfig{3, 64, 1, 300, {40, 20, 20, 20}}, RoundConfig{4, 1, 1, 300, kAllOps},
        RoundConfig{8, 4, 1, 200, kAllOps}}) {
    const Campaign c = run_rounds<IntMap<Flaw::none>>(cfg, scaled_rounds(100), 1);
    EXPECT_FALSE(c.failed_round.has_value()) << describe(cfg) << "\n" << c.report;
  }
  // 64-bit keys and values of either sign, with their special patterns.
  for (const RoundConfig& cfg :
       {RoundConfig{8, 4, 1, 200, {25, 25, 25, 25}}, RoundConfig{4, 16, 1, 300, kAllOps},
        RoundConfig{8, 4, 1, 200, kAllOps}}) {
    const Campaign u = run_rounds<U64Map<Flaw::none>, U64Rounds>(cfg, scaled_rounds(50), 1);
    EXPECT_FALSE(u.failed_round.has_value()) << describe(cfg) << "\n" << u.report;
    const Campaign i =
        run_rounds<I64Map<Flaw::none>, WideRounds<I64, I64>>(cfg, scaled_rounds(50), 1);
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
    ::testing::Values(BrokenCase{"insert_check_then_act",
                                 {4, 1, 1, 200, {45, 10, 0, 45}},
                                 &run_flawed<IntMap<Flaw::insert_check_then_act>>},
                      BrokenCase{"update_check_then_act",
                                 {4, 1, 1, 200, {20, 20, 40, 20}},
                                 &run_flawed<IntMap<Flaw::update_check_then_act>>},
                      BrokenCase{"erase_check_then_act",
                                 {4, 1, 1, 200, {45, 10, 0, 45}},
                                 &run_flawed<IntMap<Flaw::erase_check_then_act>>},
                      BrokenCase{"erase_check_then_act_many_keys",
                                 {2, 16, 1, 400, {45, 10, 0, 45}},
                                 &run_flawed<IntMap<Flaw::erase_check_then_act>>},
                      BrokenCase{"update_erase_then_insert",
                                 {4, 1, 1, 200, {20, 40, 30, 10}},
                                 &run_flawed<IntMap<Flaw::update_erase_then_insert>>},
                      // Key 0 is one of the keys whose erase does nothing.
                      BrokenCase{"erase_reports_without_erasing",
                                 {2, 4, 1, 100, {45, 10, 0, 45}},
                                 &run_flawed<IntMap<Flaw::erase_reports_without_erasing>>},
                      BrokenCase{"compare_exchange_find_then_update",
                                 {4, 1, 1, 200, {10, 20, 0, 10, 0, 60}},
                                 &run_flawed<IntMap<Flaw::compare_exchange_find_then_update>>},
                      BrokenCase{"upsert_insert_then_update",
                                 {4, 1, 1, 200, {0, 30, 0, 10, 0, 0, 0, 0, 60}},
                                 &run_flawed<IntMap<Flaw::upsert_insert_then_update>>},
                      // The 64-bit rounds' keys and values give a lost or
                      // ignored high half away without any race.
                      BrokenCase{"u64_key_low_half",
                                 {2, 4, 1, 100, {45, 10, 0, 45}},
                                 &run_flawed<U64Map<Flaw::key_low_half>, U64Rounds>},
                      BrokenCase{"i64_key_low_half",
                                 {2, 16, 1, 100, kAllOps},
                                 &run_flawed<I64Map<Flaw::key_low_half>, WideRounds<I64, I64>>},
                      BrokenCase{"u64_value_low_half",
                                 {2, 4, 1, 100, {30, 30, 20, 20}},
                                 &run_flawed<U64Map<Flaw::value_low_half>, U64Rounds>},
                      BrokenCase{"u64_value_low_half_counters",
                                 {2, 4, 1, 100, {0, 30, 0, 0, 0, 0, 0, 35, 35}},
                                 &run_flawed<U64Map<Flaw::value_low_half>, U64Rounds>},
                      BrokenCase{"u64_update_value_low_half",
                                 {2, 4, 1, 100, {30, 30, 20, 20}},
                                 &run_flawed<U64Map<Flaw::update_value_low_half>, U64Rounds>},
                      BrokenCase{"u64_compare_low_half",
                                 {4, 4, 1, 200, {10, 20, 0, 0, 10, 30, 30}},
                                 &run_flawed<U64Map<Flaw::compare_low_half>, U64Rounds>}),
    [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lfm::test
