// The checker itself: hand-written histories with a known verdict, generated
// histories far larger than one test round, and the counterexample shrinker.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "history.hpp"
#include "linearizability.hpp"
#include "test_scale.hpp"

namespace lfm::test {
namespace {

// An event of thread t on key k: op with `arg`, returning `ok` (and `value`),
// invoked at ticket inv and returned at resp.
template <class K, class V>
BasicEvent<K, V> event(std::uint32_t t, OpKind op, K k, V arg, bool ok, V value, std::uint64_t inv,
                       std::uint64_t resp) {
  BasicEvent<K, V> e;
  e.thread = t;
  e.op = op;
  e.key = k;
  e.arg = arg;
  e.ok = ok;
  e.value = value;
  e.inv = inv;
  e.resp = resp;
  return e;
}
Event ev(std::uint32_t t, OpKind op, int k, int arg, bool ok, int value, std::uint64_t inv,
         std::uint64_t resp) {
  return event(t, op, k, arg, ok, value, inv, resp);
}
Event ins(std::uint32_t t, int v, bool r, std::uint64_t inv, std::uint64_t resp, int k = 1) {
  return ev(t, OpKind::insert, k, v, r, 0, inv, resp);
}
Event upd(std::uint32_t t, int v, bool r, std::uint64_t inv, std::uint64_t resp, int k = 1) {
  return ev(t, OpKind::update, k, v, r, 0, inv, resp);
}
Event ers(std::uint32_t t, bool r, std::uint64_t inv, std::uint64_t resp, int k = 1) {
  return ev(t, OpKind::erase, k, 0, r, 0, inv, resp);
}
Event fnd(std::uint32_t t, std::optional<int> r, std::uint64_t inv, std::uint64_t resp, int k = 1) {
  return ev(t, OpKind::find, k, 0, r.has_value(), r.value_or(0), inv, resp);
}
Event ioa(std::uint32_t t, int v, bool r, std::uint64_t inv, std::uint64_t resp) {
  return ev(t, OpKind::insert_or_assign, 1, v, r, 0, inv, resp);
}
Event cx(std::uint32_t t, int expected, int desired, bool r, std::uint64_t inv,
         std::uint64_t resp) {
  Event e = ev(t, OpKind::compare_exchange, 1, desired, r, 0, inv, resp);
  e.expected = expected;
  return e;
}
Event eie(std::uint32_t t, int expected, bool r, std::uint64_t inv, std::uint64_t resp) {
  Event e = ev(t, OpKind::erase_if_equal, 1, 0, r, 0, inv, resp);
  e.expected = expected;
  return e;
}
// modify(+amount) returning r.
Event mod(std::uint32_t t, int amount, std::optional<int> r, std::uint64_t inv,
          std::uint64_t resp) {
  return ev(t, OpKind::modify, 1, amount, r.has_value(), r.value_or(0), inv, resp);
}
// upsert(+amount, init) returning r (true: it added).
Event ups(std::uint32_t t, int amount, int init, bool r, std::uint64_t inv, std::uint64_t resp) {
  Event e = ev(t, OpKind::upsert, 1, amount, r, 0, inv, resp);
  e.init = init;
  return e;
}
Event has(std::uint32_t t, bool r, std::uint64_t inv, std::uint64_t resp) {
  return ev(t, OpKind::contains, 1, 0, r, 0, inv, resp);
}
constexpr std::nullopt_t none = std::nullopt;
Event open(Event e) {
  e.open = true;
  return e;
}

struct Case {
  const char* name;
  std::vector<Event> history;  // all on key 1
  bool linearizable;
  SlotState initial = std::nullopt;
};

// Tickets: [inv, resp].  Ops of different threads with overlapping intervals
// are concurrent.
const Case kCases[] = {
    // ---- linearizable ----
    {"sequential_insert_find", {ins(0, 5, true, 1, 2), fnd(0, 5, 3, 4)}, true},
    {"failed_ops_on_absent_key",
     {upd(0, 5, false, 1, 2), ers(1, false, 3, 4), fnd(2, none, 5, 6)},
     true},
    {"concurrent_inserts_one_wins",
     {ins(0, 5, true, 1, 4), ins(1, 6, false, 2, 3), fnd(0, 5, 5, 6)},
     true},
    {"find_overlapping_insert_may_miss",
     {ins(0, 5, true, 1, 4), fnd(1, none, 2, 3), fnd(1, 5, 5, 6)},
     true},
    {"find_overlapping_insert_may_see", {ins(0, 5, true, 1, 4), fnd(1, 5, 2, 3)}, true},
    {"concurrent_updates_later_one_first",
     {ins(0, 1, true, 1, 2), upd(0, 7, true, 3, 8), upd(1, 8, true, 4, 7), fnd(2, 7, 9, 10)},
     true},
    {"read_old_then_new_during_update",
     {ins(0, 1, true, 1, 2), upd(0, 2, true, 3, 8), fnd(1, 1, 4, 5), fnd(1, 2, 6, 7),
      fnd(1, 2, 9, 10)},
     true},
    {"erase_then_reinsert",
     {ins(0, 1, true, 1, 2), ers(1, true, 3, 4), ins(2, 9, true, 5, 6), fnd(0, 9, 7, 8)},
     true},
    {"concurrent_erases_one_wins",
     {ins(0, 1, true, 1, 2), ers(0, true, 3, 6), ers(1, false, 4, 5), fnd(2, none, 7, 8)},
     true},
    {"erase_overlapping_find_either",
     {ins(0, 1, true, 1, 2), ers(0, true, 3, 8), fnd(1, 1, 4, 5), fnd(2, none, 6, 7)},
     true},
    // The first call in ticket order (T0's insert) must go after T2's find:
    // a search without backtracking would reject this.
    {"needs_backtracking",
     {ins(0, 5, true, 1, 10), ins(1, 6, false, 2, 9), fnd(2, none, 3, 4), fnd(2, 5, 11, 12)},
     true},
    // An open op (no usable response) may take effect, or not.
    {"open_insert_taken", {open(ins(0, 5, true, 1, 2)), fnd(1, 5, 3, 4)}, true},
    {"open_insert_left_out", {open(ins(0, 5, true, 1, 2)), fnd(1, none, 3, 4)}, true},
    {"present_initial_state",
     {fnd(0, 3, 1, 2), ins(1, 4, false, 3, 4), upd(0, 5, true, 5, 6), fnd(1, 5, 7, 8)},
     true,
     3},
    {"insert_or_assign_adds_then_replaces",
     {ioa(0, 5, true, 1, 2), ioa(1, 6, false, 3, 4), fnd(0, 6, 5, 6)},
     true},
    {"compare_exchange_only_on_expected",
     {ins(0, 5, true, 1, 2), cx(1, 4, 9, false, 3, 4), cx(1, 5, 9, true, 5, 6), fnd(0, 9, 7, 8),
      cx(0, 5, 7, false, 9, 10)},
     true},
    {"concurrent_compare_exchanges_one_wins",
     {ins(0, 1, true, 1, 2), cx(0, 1, 2, true, 3, 6), cx(1, 1, 3, false, 4, 5), fnd(2, 2, 7, 8)},
     true},
    {"compare_exchange_on_absent_key_fails", {cx(0, 0, 1, false, 1, 2), has(1, false, 3, 4)}, true},
    {"erase_if_equal_only_on_expected",
     {ins(0, 5, true, 1, 2), eie(1, 4, false, 3, 4), fnd(0, 5, 5, 6), eie(1, 5, true, 7, 8),
      has(0, false, 9, 10)},
     true},
    {"modify_returns_the_new_value",
     {mod(0, 3, none, 1, 2), ins(0, 5, true, 3, 4), mod(1, 3, 8, 5, 6), fnd(0, 8, 7, 8)},
     true},
    {"concurrent_modifies_both_add",
     {ins(0, 0, true, 1, 2), mod(0, 1, 2, 3, 6), mod(1, 1, 1, 4, 5), fnd(2, 2, 7, 8)},
     true},
    {"concurrent_upserts_both_count",
     {ups(0, 1, 10, true, 1, 4), ups(1, 1, 10, false, 2, 5), fnd(2, 11, 6, 7)},
     true},
    {"upsert_revives_after_erase",
     {ups(0, 1, 10, true, 1, 2), ers(1, true, 3, 4), ups(0, 1, 20, true, 5, 6), fnd(1, 20, 7, 8)},
     true},
    {"contains_follows_the_state",
     {has(0, false, 1, 2), ins(1, 5, true, 3, 4), has(0, true, 5, 6)},
     true},

    // ---- not linearizable ----
    {"two_successful_inserts_sequential", {ins(0, 5, true, 1, 2), ins(1, 6, true, 3, 4)}, false},
    {"two_successful_inserts_concurrent", {ins(0, 5, true, 1, 4), ins(1, 6, true, 2, 3)}, false},
    {"insert_replaces_value",
     {ins(0, 1, true, 1, 2), ins(1, 2, false, 3, 4), fnd(0, 2, 5, 6)},
     false},
    {"insert_fails_on_absent_key", {ins(0, 1, false, 1, 2)}, false},
    {"lost_update",
     {ins(0, 0, true, 1, 2), upd(0, 1, true, 3, 4), upd(1, 2, true, 5, 6), fnd(2, 1, 7, 8)},
     false},
    {"stale_read_after_completed_write",
     {ins(0, 5, true, 1, 2), upd(1, 7, true, 3, 4), fnd(2, 5, 5, 6)},
     false},
    {"find_misses_present_key", {ins(0, 5, true, 1, 2), fnd(1, none, 3, 4)}, false},
    {"find_misses_key_between_updates",
     {ins(0, 5, true, 1, 2), upd(0, 6, true, 3, 6), fnd(1, none, 4, 5)},
     false},
    {"erase_twice_true_sequential",
     {ins(0, 5, true, 1, 2), ers(0, true, 3, 4), ers(1, true, 5, 6)},
     false},
    {"erase_twice_true_concurrent",
     {ins(0, 5, true, 1, 2), ers(0, true, 3, 6), ers(1, true, 4, 5)},
     false},
    {"update_adds_absent_key", {upd(0, 5, true, 1, 2)}, false},
    {"update_after_erase_succeeds",
     {ins(0, 5, true, 1, 2), ers(1, true, 3, 4), upd(0, 6, true, 5, 6)},
     false},
    {"erased_value_comes_back",
     {ins(0, 5, true, 1, 2), ers(1, true, 3, 4), fnd(2, 5, 5, 6)},
     false},
    {"value_never_written", {ins(0, 5, true, 1, 2), fnd(1, 9, 3, 4)}, false},
    {"read_from_the_future", {fnd(1, 5, 1, 2), ins(0, 5, true, 3, 4)}, false},
    // Two sequential readers during one long update: new value, then old.
    {"new_then_old_read_inversion",
     {ins(0, 1, true, 1, 2), upd(0, 2, true, 3, 10), fnd(1, 2, 4, 5), fnd(2, 1, 6, 7)},
     false},
    {"open_insert_seen_then_gone",
     {open(ins(0, 5, true, 1, 2)), fnd(1, 5, 3, 4), fnd(1, none, 5, 6)},
     false},
    {"present_initial_state_insert_succeeds", {ins(0, 4, true, 1, 2)}, false, 3},
    {"insert_or_assign_adds_a_present_key", {ins(0, 5, true, 1, 2), ioa(1, 6, true, 3, 4)}, false},
    {"insert_or_assign_leaves_old_value",
     {ioa(0, 5, true, 1, 2), ioa(1, 6, false, 3, 4), fnd(0, 5, 5, 6)},
     false},
    {"compare_exchanges_both_win",
     {ins(0, 1, true, 1, 2), cx(0, 1, 2, true, 3, 6), cx(1, 1, 3, true, 4, 5)},
     false},
    {"compare_exchange_fails_on_a_match", {ins(0, 5, true, 1, 2), cx(0, 5, 6, false, 3, 4)}, false},
    {"compare_exchange_succeeds_on_other_value",
     {ins(0, 5, true, 1, 2), cx(0, 4, 6, true, 3, 4)},
     false},
    {"erase_if_equal_erases_other_value", {ins(0, 5, true, 1, 2), eie(0, 4, true, 3, 4)}, false},
    {"erase_if_equal_keeps_a_match",
     {ins(0, 5, true, 1, 2), eie(0, 5, false, 3, 4), has(1, true, 5, 6)},
     false},
    {"modifies_lose_an_addition",
     {ins(0, 0, true, 1, 2), mod(0, 1, 1, 3, 6), mod(1, 1, 1, 4, 5)},
     false},
    {"modify_finds_an_absent_key", {mod(0, 1, 1, 1, 2)}, false},
    {"upserts_lose_an_addition",
     {ups(0, 1, 10, true, 1, 2), ups(0, 1, 10, false, 3, 6), ups(1, 1, 10, false, 4, 5),
      fnd(2, 11, 7, 8)},
     false},
    {"upserts_both_add", {ups(0, 1, 10, true, 1, 2), ups(1, 1, 10, true, 3, 4)}, false},
    {"upsert_misses_a_present_key", {ins(0, 5, true, 1, 2), ups(1, 1, 7, true, 3, 4)}, false},
    {"contains_misses_a_present_key", {ins(0, 5, true, 1, 2), has(1, false, 3, 4)}, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HandWritten : public ::testing::TestWithParam<Case> {};

TEST_P(HandWritten, Verdict) {
  const Case& c = GetParam();
  const Verdict v = check_key(c.history, c.initial);
  EXPECT_EQ(v, c.linearizable ? Verdict::linearizable : Verdict::not_linearizable);

  // The counterexample of a violating history consists of recorded ops only
  // and fails on its own from every state it names.
  const std::optional<Violation> viol = check_one_key(1, c.history, c.initial);
  ASSERT_EQ(viol.has_value(), !c.linearizable);
  if (!viol) return;
  EXPECT_FALSE(viol->ops.empty());
  EXPECT_LE(viol->ops.size(), c.history.size());
  for (const Event& e : viol->ops) {
    EXPECT_NE(std::find_if(c.history.begin(), c.history.end(),
                           [&](const Event& h) { return h.inv == e.inv && h.resp == e.resp; }),
              c.history.end());
  }
  ASSERT_FALSE(viol->initial_states.empty());
  for (const SlotState& s : viol->initial_states)
    EXPECT_EQ(check_key(viol->ops, s), Verdict::not_linearizable);
  EXPECT_NE(viol->report().find("key 1: not linearizable"), std::string::npos) << viol->report();
}

INSTANTIATE_TEST_SUITE_P(Histories, HandWritten, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

TEST(CheckerInput, RejectsMalformedHistories) {
  // One thread cannot run two ops at once.
  using H = std::vector<Event>;
  EXPECT_THROW(check_key(H{ins(0, 1, true, 1, 4), fnd(0, 1, 2, 3)}), std::invalid_argument);
  EXPECT_THROW(check_key(H{ins(0, 1, true, 3, 3)}), std::invalid_argument);
  EXPECT_THROW(check_key(H{ins(0, 1, true, 1, 2), fnd(1, 1, 2, 3)}), std::invalid_argument);
}

TEST(CheckerKeys, EachKeyCheckedOnItsOwn) {
  // Key 1 is fine, key 2 has two successful inserts, key 3 starts present.
  const std::vector<Event> h = {ins(0, 1, true, 1, 2, 1), ins(1, 2, true, 3, 4, 2),
                                ins(0, 3, true, 5, 6, 2), fnd(1, 1, 7, 8, 1),
                                ins(2, 9, false, 9, 10, 3)};
  const CheckResult r =
      check_history(h, [](int k) -> SlotState { return k == 3 ? SlotState(4) : std::nullopt; });
  EXPECT_EQ(r.keys, 3u);
  EXPECT_EQ(r.ops, h.size());
  EXPECT_EQ(r.violating_keys, 1u);
  ASSERT_EQ(r.violations.size(), 1u);
  EXPECT_EQ(r.violations[0].key, 2);
  EXPECT_FALSE(r.ok());
}

// Histories of 64-bit keys and values: the model keeps every bit, so values
// that agree in their low half are different values, and keys that agree in
// their low half are different keys.
using WideEvent = BasicEvent<std::uint64_t, std::uint64_t>;
constexpr std::uint64_t kWideA = 0x0000000100000005;  // A and B share the low half
constexpr std::uint64_t kWideB = 0x0000000200000005;
constexpr std::uint64_t kWideC = 0xFFFFFFFF00000005;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

WideEvent wide(std::uint32_t t, OpKind op, std::uint64_t arg, bool ok, std::uint64_t value,
               std::uint64_t inv, std::uint64_t resp, std::uint64_t key = kWideA) {
  return event(t, op, key, arg, ok, value, inv, resp);
}
WideEvent wide_expecting(WideEvent e, std::uint64_t expected) {
  e.expected = expected;
  return e;
}
WideEvent wide_init(WideEvent e, std::uint64_t init) {
  e.init = init;
  return e;
}

struct WideCase {
  const char* name;
  std::vector<WideEvent> history;  // all on key kWideA
  bool linearizable;
};

const WideCase kWideCases[] = {
    {"find_returns_every_bit",
     {wide(0, OpKind::insert, kWideA, true, 0, 1, 2), wide(1, OpKind::find, 0, true, kWideA, 3, 4)},
     true},
    {"find_returns_a_value_that_differs_in_the_high_half",
     {wide(0, OpKind::insert, kWideA, true, 0, 1, 2), wide(1, OpKind::find, 0, true, kWideB, 3, 4)},
     false},
    {"find_returns_the_low_half_only",
     {wide(0, OpKind::insert, kWideC, true, 0, 1, 2), wide(1, OpKind::find, 0, true, 5, 3, 4)},
     false},
    {"zero_and_all_ones_are_values",
     {wide(0, OpKind::insert, 0, true, 0, 1, 2), wide(1, OpKind::find, 0, true, 0, 3, 4),
      wide(0, OpKind::update, kAllOnes, true, 0, 5, 6),
      wide(1, OpKind::find, 0, true, kAllOnes, 7, 8)},
     true},
    {"compare_exchange_fails_on_a_value_that_differs_in_the_high_half",
     {wide(0, OpKind::insert, kWideA, true, 0, 1, 2),
      wide_expecting(wide(1, OpKind::compare_exchange, kWideC, false, 0, 3, 4), kWideB),
      wide(0, OpKind::find, 0, true, kWideA, 5, 6)},
     true},
    {"compare_exchange_succeeds_on_a_value_that_differs_in_the_high_half",
     {wide(0, OpKind::insert, kWideA, true, 0, 1, 2),
      wide_expecting(wide(1, OpKind::compare_exchange, kWideC, true, 0, 3, 4), kWideB)},
     false},
    {"erase_if_equal_succeeds_on_a_value_that_differs_in_the_high_half",
     {wide(0, OpKind::insert, kWideA, true, 0, 1, 2),
      wide_expecting(wide(1, OpKind::erase_if_equal, 0, true, 0, 3, 4), kWideB)},
     false},
    {"modify_wraps_at_64_bits",
     {wide(0, OpKind::insert, kAllOnes, true, 0, 1, 2),
      wide(1, OpKind::modify, std::uint64_t{1} << 62, true, 0x3FFFFFFFFFFFFFFF, 3, 4)},
     true},
    {"modify_returns_its_sum_cut_to_the_low_half",
     {wide(0, OpKind::insert, kAllOnes, true, 0, 1, 2),
      wide(1, OpKind::modify, std::uint64_t{1} << 62, true, 0xFFFFFFFF, 3, 4)},
     false},
    {"upserts_add_in_the_high_half",
     {wide_init(wide(0, OpKind::upsert, std::uint64_t{1} << 32, true, 0, 1, 2), kWideA),
      wide_init(wide(1, OpKind::upsert, std::uint64_t{1} << 32, false, 0, 3, 4), kWideA),
      wide(0, OpKind::find, 0, true, kWideB, 5, 6)},
     true},
    {"upsert_loses_its_high_half_addition",
     {wide_init(wide(0, OpKind::upsert, std::uint64_t{1} << 32, true, 0, 1, 2), kWideA),
      wide_init(wide(1, OpKind::upsert, std::uint64_t{1} << 32, false, 0, 3, 4), kWideA),
      wide(0, OpKind::find, 0, true, kWideA, 5, 6)},
     false},
};

class WideHandWritten : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideHandWritten, Verdict) {
  const WideCase& c = GetParam();
  EXPECT_EQ(check_key(c.history),
            c.linearizable ? Verdict::linearizable : Verdict::not_linearizable);
  const auto viol = check_one_key(kWideA, c.history);
  ASSERT_EQ(viol.has_value(), !c.linearizable);
  // Reports show a wide key as its bit pattern.
  if (viol) {
    EXPECT_NE(viol->report().find("key 0x0000000100000005: not linearizable"), std::string::npos)
        << viol->report();
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, WideHandWritten, ::testing::ValuesIn(kWideCases),
                         [](const ::testing::TestParamInfo<WideCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(CheckerKeys, KeysThatDifferInTheHighHalfOnlyAreCheckedApart) {
  // 0 and the sign bit, A and B: each pair shares the low half. Every key
  // gets one successful insert, which is only linearizable key by key.
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  std::vector<WideEvent> h = {wide(0, OpKind::insert, 1, true, 0, 1, 2, kWideA),
                              wide(1, OpKind::insert, 2, true, 0, 3, 4, kWideB),
                              wide(0, OpKind::insert, 3, true, 0, 5, 6, 0),
                              wide(1, OpKind::find, 0, false, 0, 7, 8, kSign),
                              wide(0, OpKind::find, 0, true, 1, 9, 10, kWideA),
                              wide(1, OpKind::find, 0, true, 2, 11, 12, kWideB)};
  const BasicCheckResult<std::uint64_t, std::uint64_t> fine = check_history(h);
  EXPECT_EQ(fine.keys, 4u);
  EXPECT_TRUE(fine.ok()) << fine.report();
  // The sign bit's key sees key 0's value: a violation of that key alone.
  h.push_back(wide(0, OpKind::find, 0, true, 3, 13, 14, kSign));
  const BasicCheckResult<std::uint64_t, std::uint64_t> bad = check_history(h);
  EXPECT_EQ(bad.violating_keys, 1u);
  ASSERT_EQ(bad.violations.size(), 1u);
  EXPECT_EQ(bad.violations[0].key, kSign);
  EXPECT_NE(bad.report().find("key 0x8000000000000000: not linearizable"), std::string::npos)
      << bad.report();
}

// Reference verdict by trying every order of the ops.
template <class K, class V>
bool brute_force_linearizable(const std::vector<BasicEvent<K, V>>& h,
                              std::type_identity_t<BasicSlotState<V>> initial) {
  std::vector<std::size_t> perm(h.size());
  for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  do {
    bool ok = true;
    detail::Packed s = detail::pack(initial);
    for (std::size_t i = 0; i < perm.size() && ok; ++i) {
      const BasicEvent<K, V>& e = h[perm[i]];
      // Nothing placed later may have returned before e was invoked.
      for (std::size_t j = i + 1; j < perm.size() && ok; ++j) ok = !(h[perm[j]].resp < e.inv);
      ok = ok && detail::step(s, e);
    }
    if (ok) return true;
  } while (std::next_permutation(perm.begin(), perm.end()));
  return false;
}

// Random histories of one key, compared with the brute-force verdict: once
// over the four first operations (insert, find, update, erase), once over
// all ten. Every value is value_of(1 .. 6).
template <class K, class V, class ValueOf>
void agrees_with_brute_force(ValueOf value_of) {
  using Ev = BasicEvent<K, V>;
  for (const unsigned kinds : {4u, 10u}) {
    SCOPED_TRACE(testing::Message() << kinds << " kinds of operation");
    std::mt19937_64 rng(2026);
    unsigned linearizable = 0, violating = 0;
    for (int round = 0; round < 4000; ++round) {
      const unsigned threads = 1 + rng() % 3;
      const std::size_t n = 1 + rng() % 7;
      // Random interleaving of each thread's alternating invocations and
      // responses gives random overlap; results are random too, so about half
      // the histories are impossible.
      std::vector<std::size_t> per_thread(threads, 0);
      for (std::size_t i = 0; i < n; ++i) ++per_thread[rng() % threads];
      std::vector<Ev> h;
      std::vector<int> open(threads, -1);
      std::vector<std::size_t> done(threads, 0);
      std::uint64_t ticket = 1;
      while (h.size() < n || std::any_of(open.begin(), open.end(), [](int x) { return x >= 0; })) {
        const unsigned t = static_cast<unsigned>(rng() % threads);
        if (open[t] >= 0) {
          h[static_cast<std::size_t>(open[t])].resp = ticket++;
          open[t] = -1;
        } else if (done[t] < per_thread[t]) {
          Ev e;
          e.thread = t;
          e.key = 1;
          e.op = static_cast<OpKind>(rng() % kinds);
          e.arg = value_of(1 + static_cast<int>(rng() % 3));
          e.ok = rng() % 2 == 0;
          const bool returns_value = e.op == OpKind::find || e.op == OpKind::modify;
          e.value = value_of(
              returns_value && e.ok ? 1 + static_cast<int>(rng() % (kinds == 4 ? 3 : 6)) : 0);
          if (kinds > 4) {
            e.expected = value_of(1 + static_cast<int>(rng() % 3));
            e.init = value_of(1 + static_cast<int>(rng() % 3));
          }
          e.inv = ticket++;
          open[t] = static_cast<int>(h.size());
          h.push_back(e);
          ++done[t];
        }
      }
      const BasicSlotState<V> initial =
          rng() % 3 == 0 ? BasicSlotState<V>(value_of(1)) : std::nullopt;
      const bool expected = brute_force_linearizable(h, initial);
      (expected ? linearizable : violating) += 1;
      ASSERT_EQ(check_key(h, initial) == Verdict::linearizable, expected) << "round " << round;
      if (!expected) {
        const auto v = check_one_key(K{1}, h, initial);
        ASSERT_TRUE(v.has_value());
        for (const BasicSlotState<V>& s : v->initial_states)
          ASSERT_FALSE(brute_force_linearizable(v->ops, s)) << "round " << round << "\n"
                                                            << v->report();
      }
    }
    // Both verdicts must be well represented for the comparison to mean much.
    EXPECT_GT(linearizable, 500u);
    EXPECT_GT(violating, 500u);
  }
}

TEST(CheckerOracle, AgreesWithBruteForceOnSmallRandomHistories) {
  agrees_with_brute_force<int, int>([](int v) { return v; });
}

// The same with 64-bit values that all agree in their low half (zero): the
// search's memo must tell states apart by every bit, or it prunes a path
// that works. The sums modify and upsert form stay in the high half (for
// int64_t wrapping past the sign bit).
TEST(CheckerOracle, AgreesWithBruteForceOnValuesThatDifferInTheHighHalfOnly) {
  agrees_with_brute_force<std::uint64_t, std::uint64_t>(
      [](int v) { return static_cast<std::uint64_t>(v) << 32; });
  agrees_with_brute_force<std::int64_t, std::int64_t>(
      [](int v) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 61); });
}

// Histories of a correct atomic slot: a random sequence of ops executed on
// the model, each op given a random [inv, resp] interval around its
// linearization point (within its thread's gaps).  Linearizable by
// construction, with much overlap between threads.
std::vector<Event> generated(unsigned threads, std::size_t n, std::uint64_t seed,
                             SlotState initial = std::nullopt) {
  std::mt19937_64 rng(seed);
  std::vector<Event> ops(n);
  detail::Packed state = detail::pack(initial);
  std::vector<std::vector<std::size_t>> of_thread(threads);
  for (std::size_t i = 0; i < n; ++i) {
    Event& e = ops[i];
    e.key = 1;
    e.thread = static_cast<std::uint32_t>(rng() % threads);
    e.op = static_cast<OpKind>(rng() % 4);
    e.arg = static_cast<int>(i + 100);
    const bool present = state.present;
    // The result the model gives: only insert succeeds on an absent key.
    e.ok = e.op == OpKind::insert ? !present : present;
    if (e.op == OpKind::find && present) e.value = detail::from_bits<int>(state.bits);
    if (!detail::step(state, e)) throw std::logic_error("generator produced an impossible op");
    of_thread[e.thread].push_back(i);
  }
  // Linearization point of op i is 1000 * (i + 1).  Between two consecutive
  // ops of a thread at points a < b, the earlier returns in (a, m] and the
  // later is invoked in (m, b) for a random split m.
  for (unsigned t = 0; t < threads; ++t) {
    const auto& idx = of_thread[t];
    std::uint64_t floor = 0;  // the previous op of this thread returned at or before this
    for (std::size_t j = 0; j < idx.size(); ++j) {
      const std::uint64_t p = 1000 * (idx[j] + 1);
      const std::uint64_t lo = floor + 1;
      const std::uint64_t inv = lo + rng() % (p - lo + 1);
      std::uint64_t resp;
      if (j + 1 < idx.size()) {
        const std::uint64_t q = 1000 * (idx[j + 1] + 1);
        const std::uint64_t m = p + 1 + rng() % (q - p - 1);
        resp = p + 1 + rng() % (m - p);
        floor = m;
      } else {
        resp = p + 1 + rng() % 50000;
      }
      // Spread tickets so that threads never share one.
      ops[idx[j]].inv = inv * 64 + t;
      ops[idx[j]].resp = resp * 64 + t;
    }
  }
  return ops;
}

TEST(CheckerScale, LargeLinearizableHistoriesPass) {
  // Sanitizer builds try fewer seeds: this only exercises single-threaded code.
  const int seeds = scaled(3);
  for (unsigned threads : {2u, 8u, 32u}) {
    for (std::uint64_t seed = 1; seed <= static_cast<std::uint64_t>(seeds); ++seed) {
      const std::vector<Event> h = generated(threads, 4000, seed);
      EXPECT_EQ(check_key(h), Verdict::linearizable) << threads << " threads, seed " << seed;
    }
  }
}

TEST(CheckerScale, OneBadReadInALargeHistoryIsFoundAndIsolated) {
  for (unsigned threads : {4u, 16u}) {
    std::vector<Event> h = generated(threads, 4000, 7 + threads);
    // Make one find in the middle report a value nobody wrote.
    auto it = std::find_if(h.begin() + 2000, h.end(),
                           [](const Event& e) { return e.op == OpKind::find; });
    ASSERT_NE(it, h.end());
    it->ok = true;
    it->value = -12345;
    const Event bad = *it;
    const std::optional<Violation> v = check_one_key(1, h);
    ASSERT_TRUE(v.has_value());
    // The witness keeps the bad find and at most the writes it overlaps (a
    // successful write cannot be dropped soundly), not the 4000-op history.
    EXPECT_LE(v->ops.size(), threads + 1u) << v->report();
    EXPECT_TRUE(std::any_of(v->ops.begin(), v->ops.end(), [&](const Event& e) {
      return e.inv == bad.inv;
    })) << v->report();
    for (const Event& e : v->ops) EXPECT_TRUE(e.inv == bad.inv || changes_state(e)) << v->report();
    for (const SlotState& s : v->initial_states)
      EXPECT_EQ(check_key(v->ops, s), Verdict::not_linearizable);
    EXPECT_EQ(v->recorded_ops, h.size());
  }
}

TEST(CheckerScale, LostUpdateAfterALongHistoryShrinksToTheStaleRead) {
  std::vector<Event> h = generated(6, 3000, 99);
  std::uint64_t last = 0;
  for (const Event& e : h) last = std::max(last, e.resp);
  // After everything: a sequential lost update.  Whatever state the long
  // prefix leaves, these three ops cannot all be right.
  const std::vector<Event> tail = {upd(0, 1, true, last + 1, last + 2),
                                   upd(1, 2, true, last + 3, last + 4),
                                   fnd(2, 1, last + 5, last + 6)};
  h.insert(h.end(), tail.begin(), tail.end());
  const std::optional<Violation> v = check_one_key(1, h);
  ASSERT_TRUE(v.has_value());
  // Everything before the stale find is quiescent-cut away: the key can only
  // hold 2 there, and the report names the write that left it.
  ASSERT_EQ(v->ops.size(), 1u) << v->report();
  EXPECT_EQ(v->ops[0].inv, tail[2].inv);
  ASSERT_EQ(v->initial_states.size(), 1u);
  EXPECT_EQ(v->initial_states[0], SlotState(2));
  ASSERT_EQ(v->left_by.size(), 1u);
  EXPECT_EQ(v->left_by[0].inv, tail[1].inv);
}

TEST(CheckerShrink, KeepsTheWriteAReadDependsOn) {
  // T1 sees 5 while T0's insert is in flight, then misses the key.  Without
  // the insert, "find -> 5" alone would fail and blame the wrong op; the
  // shrinker must keep it and drop only the unrelated finds.
  const std::vector<Event> h = {ins(0, 5, true, 1, 20), fnd(1, 5, 2, 3),   fnd(1, none, 4, 5),
                                fnd(2, 5, 12, 13),      fnd(3, 5, 14, 15), fnd(2, 5, 21, 22)};
  const std::optional<Violation> v = check_one_key(1, h);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->ops.size(), 3u) << v->report();
  EXPECT_EQ(v->ops[0].op, OpKind::insert);
  EXPECT_EQ(v->ops[1].inv, 2u);
  EXPECT_EQ(v->ops[2].inv, 4u);
  ASSERT_EQ(v->initial_states.size(), 1u);
  EXPECT_FALSE(v->initial_states[0].has_value());
}

TEST(CheckerShrink, ReplacesAQuiescentPrefixByItsStates) {
  // The miss comes after a quiescent point; before it, the key can only be
  // present with 5.
  const std::vector<Event> h = {ins(0, 5, true, 1, 2), fnd(3, 5, 3, 4), fnd(1, 5, 5, 6),
                                fnd(2, none, 9, 10), fnd(3, 5, 11, 12)};
  const std::optional<Violation> v = check_one_key(1, h);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->ops.size(), 1u) << v->report();
  EXPECT_EQ(v->ops[0].inv, 9u);
  ASSERT_EQ(v->initial_states.size(), 1u);
  EXPECT_EQ(v->initial_states[0], SlotState(5));
}

}  // namespace
}  // namespace lfm::test
