// Recorded rounds against lfm::LockFreeMap<int, int>, each checked for
// linearizability key by key.  Every round builds a fresh map, so with a
// small initial capacity the first operations of each round start a growth
// and most of the round runs while chains are being migrated (with 64 keys
// from capacity 1: seven doublings per round).  Capacity 1024 is the
// control without growth.
//
// The same rounds, fewer of them, run against the wide layout:
// LockFreeMap<uint64_t, uint64_t> and <int64_t, int64_t>, on the keys and
// values of wide_patterns.hpp (0, all ones, the signed extremes, keys and
// values that differ in one half only; the keys of a pair share a chain at
// every capacity).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "round_runner.hpp"

namespace lfm::test {
namespace {

using Map = lfm::LockFreeMap<int, int>;
using U64Map = lfm::LockFreeMap<std::uint64_t, std::uint64_t>;
using I64Map = lfm::LockFreeMap<std::int64_t, std::int64_t>;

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

// The wide layout reads a bucket a word at a time, and a re-key changes a
// tail's key pair and then its value pair: the wide rounds add a mix of
// inserts and erases (re-keyed tails) with finds racing them.
constexpr Mix kWideMixes[] = {{30, 30, 20, 20},
                              {45, 10, 0, 45},
                              {15, 35, 40, 10},
                              {10, 15, 5, 5, 10, 15, 10, 10, 15, 5},
                              {5, 5, 0, 10, 5, 20, 10, 20, 25, 0},
                              {35, 30, 0, 35}};

#ifndef LFM_LIN_BASE_ROUNDS
#define LFM_LIN_BASE_ROUNDS 60
#endif

using Param = std::tuple<unsigned, int, std::uint64_t>;  // threads, keys, capacity

// Runs the campaign of one configuration: `base_rounds` (scaled) divided as
// for the int map, fewer for the big configurations, which check more ops
// per round.
template <class M, class Domain>
void check_rounds(const Param& param, unsigned base_rounds, std::span<const Mix> mixes) {
  const auto [threads, keys, capacity] = param;
  const unsigned base = base_rounds * 8 / (threads * (keys >= 16 ? 2 : 1));
  const unsigned rounds = scaled_rounds(base);
  const std::uint64_t seed =
      1000003ull * threads + 1009ull * static_cast<std::uint64_t>(keys) + capacity;
  RoundConfig cfg;
  cfg.threads = threads;
  cfg.keys = keys;
  cfg.capacity = capacity;
  cfg.ops_per_thread = keys >= 16 ? 400 : 150;
  const Campaign c = run_rounds<M, Domain>(cfg, rounds, seed, mixes);
  ASSERT_FALSE(c.failed_round.has_value())
      << "round " << c.failed_round.value_or(0) << " of " << rounds << ", seed " << c.failed_seed
      << ", " << describe(c.failed_config) << "\n"
      << c.report;
}

class RealMap : public ::testing::TestWithParam<Param> {};

TEST_P(RealMap, RoundsAreLinearizable) {
  check_rounds<Map, IntRounds>(GetParam(), LFM_LIN_BASE_ROUNDS, kMixes);
}

// A quarter of the int map's rounds each: the protocol is the same, and
// these rounds are there for what the wide layout adds (pairs of words
// changed by one double-width CAS, read a word at a time).
class RealMapU64 : public ::testing::TestWithParam<Param> {};
class RealMapI64 : public ::testing::TestWithParam<Param> {};

TEST_P(RealMapU64, RoundsAreLinearizable) {
  check_rounds<U64Map, WideRounds<std::uint64_t, std::uint64_t>>(
      GetParam(), LFM_LIN_BASE_ROUNDS / 4, kWideMixes);
}
TEST_P(RealMapI64, RoundsAreLinearizable) {
  check_rounds<I64Map, WideRounds<std::int64_t, std::int64_t>>(GetParam(), LFM_LIN_BASE_ROUNDS / 4,
                                                               kWideMixes);
}

// Inserts and erases racing on keys that share chains at every small
// capacity, where the int rounds' keys 0..3 would each get a slot of their
// own: under std::hash, 0 and INT_MIN share a chain, and so do -1 and
// INT_MAX (their 64-bit partners the same in the wide map). Tails are taken
// by the other key of the chain and given back, over and over; two inserts
// of one key that both won, the fault this churn once exposed (an append
// behind a tail re-keyed away and back), show as a non-linearizable round
// in about one round of a few thousand.
struct CollidingIntRounds {
  using Key = int;
  using Value = int;
  static Key key(int index) {
    constexpr std::array<int, 4> kKeys = {0, -1, std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max()};
    return kKeys[static_cast<std::size_t>(index)];
  }
  static Value value(unsigned t, unsigned i) { return IntRounds::value(t, i); }
  static constexpr Value kModifyAmount = IntRounds::kModifyAmount;
};
constexpr Mix kChurnMix[] = {{45, 10, 0, 45}};

class CollidingKeys : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CollidingKeys, InsertEraseChurnOnSharedChainsIsLinearizable) {
  const std::uint64_t capacity = GetParam();
  const Param param{4u, 4, capacity};
  // Rounds of 4 threads on 4 keys: base 60 gives 120 rounds per map in
  // check_rounds, so this many times as many.
  constexpr unsigned kBase = 60 * 25;
  {
    SCOPED_TRACE("LockFreeMap<int, int>");
    check_rounds<Map, CollidingIntRounds>(param, kBase, kChurnMix);
  }
  {
    SCOPED_TRACE("LockFreeMap<std::int64_t, std::int64_t>");
    check_rounds<I64Map, WideRounds<std::int64_t, std::int64_t>>(param, kBase, kChurnMix);
  }
}

// The whole-map operations racing the point operations and growths: the
// whole-map erase_if (of the values of one parity) and the bulk find, each
// call recorded as an event on each key it judged or looked up, over the
// whole call. Mixes: everything, erase_if against inserts and erases
// (tombstones, rebuilds, keys erased and back during one call), and bulk
// finds against writers.
constexpr Mix kWholeMapMixes[] = {{25, 10, 10, 10, 5, 0, 0, 5, 5, 0, 15, 15},
                                  {40, 0, 0, 20, 10, 0, 0, 0, 0, 0, 30, 0},
                                  {40, 10, 20, 10, 0, 0, 0, 0, 0, 0, 0, 20}};

class WholeMap : public ::testing::TestWithParam<Param> {};

TEST_P(WholeMap, EraseIfAndBulkFindAreLinearizableKeyByKey) {
  {
    SCOPED_TRACE("LockFreeMap<int, int>");
    check_rounds<Map, IntRounds>(GetParam(), LFM_LIN_BASE_ROUNDS / 2, kWholeMapMixes);
  }
  {
    SCOPED_TRACE("LockFreeMap<std::uint64_t, std::uint64_t>");
    check_rounds<U64Map, WideRounds<std::uint64_t, std::uint64_t>>(
        GetParam(), LFM_LIN_BASE_ROUNDS / 4, kWholeMapMixes);
  }
}

// Waves of 100 ops per thread, mostly inserts, then mostly erases, over 64
// keys from capacity 1: each insert wave grows the table to 128 slots, each
// erase wave takes it under 1/8 and so halves it, and the shrinks race the
// inserts of the next wave, which grow it again; finds, updates and the
// read-modify-write operations run beside them. The campaign must see
// shrinks complete, or it checked none.
constexpr Mix kShrinkWaves[] = {{70, 10, 5, 0, 5, 5, 0, 5, 0, 0}, {2, 8, 2, 70, 0, 2, 14, 2, 0, 0}};

class ShrinkingMap : public ::testing::TestWithParam<unsigned> {};

TEST_P(ShrinkingMap, InsertAndEraseWavesAcrossBothThresholdsAreLinearizable) {
  const unsigned threads = GetParam();
  RoundConfig cfg;
  cfg.threads = threads;
  cfg.keys = 64;
  cfg.capacity = 1;
  cfg.ops_per_thread = 400;
  const Waves waves{kShrinkWaves, /*length=*/100};
  const unsigned rounds = scaled_rounds(LFM_LIN_BASE_ROUNDS * 8 / threads);
  const auto check = [&]<class M, class Domain>(const char* name) {
    SCOPED_TRACE(name);
    const Campaign c = run_rounds<M, Domain>(cfg, rounds, 7919ull * threads, {}, waves);
    ASSERT_FALSE(c.failed_round.has_value())
        << "round " << c.failed_round.value_or(0) << " of " << rounds << ", seed " << c.failed_seed
        << ", " << describe(c.failed_config) << "\n"
        << c.report;
    std::printf("%s: %llu shrinks completed in %u rounds\n", name,
                static_cast<unsigned long long>(c.shrinks), c.rounds_run);
    EXPECT_GT(c.shrinks, 0u) << "no round shrank its map";
  };
  check.template operator()<Map, IntRounds>("LockFreeMap<int, int>");
  check.template operator()<I64Map, WideRounds<std::int64_t, std::int64_t>>(
      "LockFreeMap<std::int64_t, std::int64_t>");
}

// The long build gets its own test names, so that CTest keeps both sets apart.
#ifdef LFM_LIN_LONG
#define LFM_LIN_CONFIGS LongConfigs
#else
#define LFM_LIN_CONFIGS Configs
#endif

std::string param_name(const ::testing::TestParamInfo<Param>& i) {
  std::ostringstream os;
  os << std::get<0>(i.param) << "threads_" << std::get<1>(i.param) << "keys_cap"
     << std::get<2>(i.param);
  return os.str();
}

INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, RealMap,
                         ::testing::Combine(::testing::Values(2u, 4u, 8u),
                                            ::testing::Values(1, 4, 16, 64),
                                            ::testing::Values(std::uint64_t{1}, std::uint64_t{2},
                                                              std::uint64_t{4},
                                                              std::uint64_t{1024})),
                         param_name);

// At least the four keys 0, all ones, 0x8000000000000000 and
// 0x7FFFFFFFFFFFFFFF (two pairs that differ in the high half only).
const auto kWideConfigs =
    ::testing::Combine(::testing::Values(2u, 4u, 8u), ::testing::Values(4, 16, 64),
                       ::testing::Values(std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{1024}));
INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, RealMapU64, kWideConfigs, param_name);
INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, RealMapI64, kWideConfigs, param_name);

INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, WholeMap,
                         ::testing::Combine(::testing::Values(2u, 4u), ::testing::Values(4, 16),
                                            ::testing::Values(std::uint64_t{1},
                                                              std::uint64_t{1024})),
                         param_name);
INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, ShrinkingMap, ::testing::Values(2u, 4u, 8u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                           return std::to_string(i.param) + "threads_64keys_cap1";
                         });

INSTANTIATE_TEST_SUITE_P(LFM_LIN_CONFIGS, CollidingKeys,
                         ::testing::Values(std::uint64_t{2}, std::uint64_t{4}),
                         [](const ::testing::TestParamInfo<std::uint64_t>& i) {
                           return "4threads_4keys_cap" + std::to_string(i.param);
                         });

}  // namespace
}  // namespace lfm::test
