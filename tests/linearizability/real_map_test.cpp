// Recorded rounds against lfm::LockFreeMap<int, int>, each checked for
// linearizability key by key.  Every round builds a fresh map, so with a
// small initial capacity the first operations of each round start a growth
// and most of the round runs while chains are being migrated (with 64 keys
// from capacity 1: seven doublings per round).  Capacity 1024 is the
// control without growth.
#include <cstdint>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "round_runner.hpp"

namespace lfm::test {
namespace {

using Map = lfm::LockFreeMap<int, int>;

// Mixes cycled through the rounds: general, insert/erase churn (tombstones
// and rebuilds), update-heavy (replacement racing with migration), every
// operation, and the read-modify-write operations racing each other and
// erases (counters: upsert, modify and compare_exchange on live words that
// a growth freezes under them).
constexpr Mix kMixes[] = {{30, 30, 20, 20},
                          {45, 10, 0, 45},
                          {15, 35, 40, 10},
                          {10, 15, 5, 5, 10, 15, 10, 10, 15, 5},
                          {5, 5, 0, 10, 5, 20, 10, 20, 25, 0}};

#ifndef LFM_LIN_BASE_ROUNDS
#define LFM_LIN_BASE_ROUNDS 60
#endif

using Param = std::tuple<unsigned, int, std::uint64_t>;  // threads, keys, capacity

class RealMap : public ::testing::TestWithParam<Param> {};

TEST_P(RealMap, RoundsAreLinearizable) {
  const auto [threads, keys, capacity] = GetParam();
  // Fewer rounds for the big configurations: they check more ops per round.
  const unsigned base = LFM_LIN_BASE_ROUNDS * 8 / (threads * (keys >= 16 ? 2 : 1));
  const unsigned rounds = scaled_rounds(base);
  const std::uint64_t seed =
      1000003ull * threads + 1009ull * static_cast<std::uint64_t>(keys) + capacity;
  RoundConfig cfg;
  cfg.threads = threads;
  cfg.keys = keys;
  cfg.capacity = capacity;
  cfg.ops_per_thread = keys >= 16 ? 400 : 150;
  const Campaign c = run_rounds<Map>(cfg, rounds, seed, kMixes);
  ASSERT_FALSE(c.failed_round.has_value())
      << "round " << c.failed_round.value_or(0) << " of " << rounds << ", seed " << c.failed_seed
      << ", " << describe(c.failed_config) << "\n"
      << c.report;
}

// The long build gets its own test names, so that CTest keeps both sets apart.
#ifdef LFM_LIN_LONG
#define LFM_LIN_CONFIGS LongConfigs
#else
#define LFM_LIN_CONFIGS Configs
#endif

INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, RealMap,
                         ::testing::Combine(::testing::Values(2u, 4u, 8u),
                                            ::testing::Values(1, 4, 16, 64),
                                            ::testing::Values(std::uint64_t{1}, std::uint64_t{2},
                                                              std::uint64_t{4},
                                                              std::uint64_t{1024})),
                         [](const ::testing::TestParamInfo<Param>& i) {
                           std::ostringstream os;
                           os << std::get<0>(i.param) << "threads_" << std::get<1>(i.param)
                              << "keys_cap" << std::get<2>(i.param);
                           return os.str();
                         });

}  // namespace
}  // namespace lfm::test
