// The conditional operations, the bulk find and erase_if while a same-size
// rebuild is held in the middle of its copy, on keys of chains already
// copied, of the chain being copied and of chains not yet reached; and
// for_each, which allocates nothing.
//
// The rebuild's worker is held at an allocation (alloc_faults.hpp), so every
// run meets the same state of the copy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"
#include "held_rebuild.hpp"
#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
namespace alloc = lfm::test::alloc;

// One step: what it does to the map, what it does to the model, both
// returning the operation's result as text so that one table holds them all.
struct Step {
  std::string what;
  std::function<std::string(Map&)> on_map;
  std::function<std::string(std::map<int, int>&)> on_model;
};

std::string text(bool b) { return b ? "true" : "false"; }
std::string text(const std::optional<int>& v) { return v ? std::to_string(*v) : "empty"; }

// The sequential meaning of each operation, on the model.
std::string model_insert_or_assign(std::map<int, int>& m, int k, int v) {
  const bool added = m.find(k) == m.end();
  m[k] = v;
  return text(added);
}
std::string model_compare_exchange(std::map<int, int>& m, int k, int expected, int desired) {
  auto it = m.find(k);
  if (it == m.end() || it->second != expected) return text(false);
  it->second = desired;
  return text(true);
}
std::string model_erase_if_equal(std::map<int, int>& m, int k, int expected) {
  auto it = m.find(k);
  if (it == m.end() || it->second != expected) return text(false);
  m.erase(it);
  return text(true);
}
std::string model_modify_add(std::map<int, int>& m, int k, int add) {
  auto it = m.find(k);
  if (it == m.end()) return text(std::optional<int>());
  it->second += add;
  return text(std::optional<int>(it->second));
}
std::string model_upsert_add(std::map<int, int>& m, int k, int add, int init) {
  auto it = m.find(k);
  if (it == m.end()) {
    m[k] = init;
    return text(true);
  }
  it->second += add;
  return text(false);
}

// Steps on key k (of some chain of a 16-slot table).
std::vector<Step> steps_on(int k) {
  const auto on_k = [k](const char* op) {
    std::string name(op);
    name += ' ';
    name += std::to_string(k);
    return name;
  };
  return {
      {on_k("contains"), [k](Map& m) { return text(m.contains(k)); },
       [k](std::map<int, int>& m) { return text(m.count(k) != 0); }},
      {on_k("compare_exchange wrong"), [k](Map& m) { return text(m.compare_exchange(k, -7, 1)); },
       [k](std::map<int, int>& m) { return model_compare_exchange(m, k, -7, 1); }},
      {on_k("compare_exchange right"),
       [k](Map& m) { return text(m.compare_exchange(k, k, 200 + k)); },
       [k](std::map<int, int>& m) { return model_compare_exchange(m, k, k, 200 + k); }},
      {on_k("modify"), [k](Map& m) { return text(m.modify(k, [](int v) { return v + 1; })); },
       [k](std::map<int, int>& m) { return model_modify_add(m, k, 1); }},
      {on_k("upsert present"),
       [k](Map& m) {
         return text(m.upsert(
             k, [](int v) { return v + 10; }, 0));
       },
       [k](std::map<int, int>& m) { return model_upsert_add(m, k, 10, 0); }},
      {on_k("erase_if_equal wrong"), [k](Map& m) { return text(m.erase_if_equal(k, -7)); },
       [k](std::map<int, int>& m) { return model_erase_if_equal(m, k, -7); }},
      {on_k("erase_if_equal right"), [k](Map& m) { return text(m.erase_if_equal(k, 211 + k)); },
       [k](std::map<int, int>& m) { return model_erase_if_equal(m, k, 211 + k); }},
      {on_k("modify absent"),
       [k](Map& m) { return text(m.modify(k, [](int v) { return v + 1; })); },
       [k](std::map<int, int>& m) { return model_modify_add(m, k, 1); }},
      {on_k("upsert absent"),
       [k](Map& m) {
         return text(m.upsert(
             k, [](int v) { return v + 10; }, 7));
       },
       [k](std::map<int, int>& m) { return model_upsert_add(m, k, 10, 7); }},
      {on_k("insert_or_assign present"), [k](Map& m) { return text(m.insert_or_assign(k, -k)); },
       [k](std::map<int, int>& m) { return model_insert_or_assign(m, k, -k); }},
      {on_k("insert_or_assign"), [k](Map& m) { return text(m.insert_or_assign(k, 100 + k)); },
       [k](std::map<int, int>& m) { return model_insert_or_assign(m, k, 100 + k); }},
  };
}

TEST(HeldRebuild, ConditionalOperationsAgreeWithASequentialMapMidCopy) {
  // 16 slots, as in the held-copier test: chains 0 to 4 hold one key each,
  // chain 5 holds 5 and 21, whose copy appends a node, where the worker is
  // held; chains 6 and up are not copied yet.
  Map map(/*initial_capacity=*/16);
  const lfm::test::ReleaseHeldThreadsOnExit release_on_exit;
  std::map<int, int> expected{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {21, 21}, {3, 3}, {8, 8}};
  for (const auto& [k, v] : expected) ASSERT_TRUE(map.insert(k, v));
  ASSERT_NO_FATAL_FAILURE(lfm::test::start_held_rebuild(map, expected, /*first_key=*/3,
                                                        /*key_stride=*/16));
  // Key 1: a chain the worker copied. Key 21: the chain it is held in. Key
  // 8: present in a chain nobody copied yet; key 7: absent there. Each key
  // meets the value-changing operations before an insert of it would pass
  // the gate (and copy its chain) for them.
  for (int k : {1, 21, 8, 7}) {
    for (const Step& step : steps_on(k)) {
      SCOPED_TRACE(step.what);
      const std::string got = step.on_map(map);
      const std::string want = step.on_model(expected);
      EXPECT_EQ(got, want);
      EXPECT_EQ(map.find(k), expected.count(k) ? std::optional<int>(expected[k]) : std::nullopt);
    }
  }
  EXPECT_EQ(alloc::held_threads(), 1) << "the worker was let go before the operations ran";
  alloc::release_other_threads();
  lfm::test::expect_holds_exactly(map, expected);
}

// Mid-copy, a bulk find reads each key where find() reads it: the old chain
// until it is migrated (keys 8 and 3 here), the new one after (key 1); then
// erase_if, which first helps the rebuild finish, judges every entry once.
TEST(HeldRebuild, BulkFindAndEraseIfAgreeWithASequentialMapMidCopy) {
  Map map(/*initial_capacity=*/16);
  const lfm::test::ReleaseHeldThreadsOnExit release_on_exit;
  std::map<int, int> expected{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {21, 21}, {3, 3}, {8, 8}};
  for (const auto& [k, v] : expected) ASSERT_TRUE(map.insert(k, v));
  ASSERT_NO_FATAL_FAILURE(lfm::test::start_held_rebuild(map, expected, /*first_key=*/3,
                                                        /*key_stride=*/16));
  std::vector<int> keys;
  keys.reserve(202);
  for (int k = -2; k < 200; ++k) keys.push_back(k);
  std::vector<std::optional<int>> out(keys.size());
  const std::size_t found =
      map.find(std::span<const int>(keys), std::span<std::optional<int>>(out));
  EXPECT_EQ(alloc::held_threads(), 1) << "the worker was let go before the bulk find ran";
  EXPECT_EQ(found, expected.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = expected.find(keys[i]);
    EXPECT_EQ(out[i], it == expected.end() ? std::nullopt : std::optional<int>(it->second))
        << "key " << keys[i];
  }
  std::map<int, int> judged;
  const std::uint64_t erased = map.erase_if([&](int k, int v) {
    ++judged[k];
    return v % 2 == 1;
  });
  std::uint64_t want = 0;
  for (auto it = expected.begin(); it != expected.end();) {
    EXPECT_EQ(judged[it->first], 1) << "key " << it->first;
    if (it->second % 2 == 1) {
      it = expected.erase(it);
      ++want;
    } else {
      ++it;
    }
  }
  EXPECT_EQ(erased, want);
  alloc::release_other_threads();
  lfm::test::expect_holds_exactly(map, expected);
}

TEST(ForEach, AllocatesNothing) {
  Map map(/*initial_capacity=*/64);
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(map.insert(k, 2 * k));
  TestAccess::wait_for_growth(map);
  long sum = 0;
  int calls = 0;
  const auto visit = [&](int k, int v) {
    sum += v - 2 * k;
    ++calls;
  };
  alloc::arm(1'000'000);  // counts, and fails nothing this test reaches
  {
    const alloc::Counted counted;
    map.for_each(visit);
  }
  const std::uint64_t allocations = alloc::allocations_since_arm();
  alloc::disarm();
  EXPECT_EQ(allocations, 0u) << "for_each allocated";
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(sum, 0);
}

}  // namespace
