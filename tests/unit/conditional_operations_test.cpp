// Single-thread results of insert_or_assign, compare_exchange,
// erase_if_equal, modify, upsert and contains on an absent key, a present
// key and a tombstone, in a quiet map and while a growth runs; the read-only
// interface of a const map.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;

// What the key holds before the operation.
enum class Start { kAbsent, kPresent, kTombstone };
// Where the operation runs: a quiet map, or one whose growth the insert just
// before the operation started.
enum class Context { kQuiet, kGrowing };

constexpr int kKey = 7;
constexpr int kOld = 5;         // the value of a present key
constexpr int kNeighbour = 11;  // in the chain of kKey at capacity 4

using Result = std::variant<bool, std::optional<int>>;

struct Case {
  const char* name;
  Start start;
  std::function<Result(Map&)> run;
  Result returns;
  std::optional<int> after;  // the key's value afterwards, empty if absent
};

int plus_one(int v) { return v + 1; }

const Case kCases[] = {
    {"insert_or_assign_absent", Start::kAbsent,
     [](Map& m) { return Result(m.insert_or_assign(kKey, 9)); }, true, 9},
    {"insert_or_assign_present", Start::kPresent,
     [](Map& m) { return Result(m.insert_or_assign(kKey, 9)); }, false, 9},
    {"insert_or_assign_tombstone", Start::kTombstone,
     [](Map& m) { return Result(m.insert_or_assign(kKey, 9)); }, true, 9},
    {"compare_exchange_absent", Start::kAbsent,
     [](Map& m) { return Result(m.compare_exchange(kKey, kOld, 9)); }, false, std::nullopt},
    {"compare_exchange_present_expected", Start::kPresent,
     [](Map& m) { return Result(m.compare_exchange(kKey, kOld, 9)); }, true, 9},
    {"compare_exchange_present_other", Start::kPresent,
     [](Map& m) { return Result(m.compare_exchange(kKey, kOld + 1, 9)); }, false, kOld},
    {"compare_exchange_tombstone", Start::kTombstone,
     [](Map& m) { return Result(m.compare_exchange(kKey, kOld, 9)); }, false, std::nullopt},
    {"erase_if_equal_absent", Start::kAbsent,
     [](Map& m) { return Result(m.erase_if_equal(kKey, kOld)); }, false, std::nullopt},
    {"erase_if_equal_present_expected", Start::kPresent,
     [](Map& m) { return Result(m.erase_if_equal(kKey, kOld)); }, true, std::nullopt},
    {"erase_if_equal_present_other", Start::kPresent,
     [](Map& m) { return Result(m.erase_if_equal(kKey, kOld + 1)); }, false, kOld},
    {"erase_if_equal_tombstone", Start::kTombstone,
     [](Map& m) { return Result(m.erase_if_equal(kKey, kOld)); }, false, std::nullopt},
    {"modify_absent", Start::kAbsent, [](Map& m) { return Result(m.modify(kKey, plus_one)); },
     std::optional<int>(), std::nullopt},
    {"modify_present", Start::kPresent, [](Map& m) { return Result(m.modify(kKey, plus_one)); },
     std::optional<int>(kOld + 1), kOld + 1},
    {"modify_tombstone", Start::kTombstone, [](Map& m) { return Result(m.modify(kKey, plus_one)); },
     std::optional<int>(), std::nullopt},
    {"upsert_absent", Start::kAbsent, [](Map& m) { return Result(m.upsert(kKey, plus_one, 9)); },
     true, 9},
    {"upsert_present", Start::kPresent, [](Map& m) { return Result(m.upsert(kKey, plus_one, 9)); },
     false, kOld + 1},
    {"upsert_tombstone", Start::kTombstone,
     [](Map& m) { return Result(m.upsert(kKey, plus_one, 9)); }, true, 9},
    {"contains_absent", Start::kAbsent, [](Map& m) { return Result(m.contains(kKey)); }, false,
     std::nullopt},
    {"contains_present", Start::kPresent, [](Map& m) { return Result(m.contains(kKey)); }, true,
     kOld},
    {"contains_tombstone", Start::kTombstone, [](Map& m) { return Result(m.contains(kKey)); },
     false, std::nullopt},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConditionalOperations : public ::testing::TestWithParam<std::tuple<Case, Context>> {};

// The key shares its chain with kNeighbour, so the result also shows that the neighbour is left
// alone; a revived tombstone keeps the chain at one node per key.
TEST_P(ConditionalOperations, ResultAndStateAfter) {
  const auto& [c, context] = GetParam();
  const int rounds = context == Context::kGrowing ? 20 : 1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Map map(/*initial_capacity=*/4);
    std::map<int, int> expected{{kNeighbour, -11}};
    ASSERT_TRUE(map.insert(kNeighbour, -11));
    if (c.start != Start::kAbsent) {
      ASSERT_TRUE(map.insert(kKey, kOld));
    }
    if (c.start == Start::kTombstone) {
      ASSERT_TRUE(map.erase(kKey));
    }
    if (context == Context::kGrowing) {
      // Three entries in four slots: the next insert starts a growth.
      ASSERT_TRUE(map.insert(0, 0));
      expected[0] = 0;
      if (c.start != Start::kPresent) {
        ASSERT_TRUE(map.insert(1, 1));
        expected[1] = 1;
      }
      ASSERT_TRUE(map.insert(2, 2));
      expected[2] = 2;
    } else {
      ASSERT_FALSE(TestAccess::growth_running(map));
    }
    EXPECT_EQ(c.run(map), c.returns);
    EXPECT_EQ(map.find(kKey), c.after);
    if (c.after) expected[kKey] = *c.after;
    ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
    if (context == Context::kQuiet) {
      EXPECT_LE(TestAccess::chain(map, TestAccess::slot_of(map, kKey, 4)).size(), 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, ConditionalOperations,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Context::kQuiet, Context::kGrowing)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Context::kQuiet ? "_quiet"
                                                                              : "_growing");
                         });

TEST(ConditionalOperations, UpsertAndModifyCountAKey) {
  Map map;
  for (int i = 0; i < 5; ++i) map.upsert(3, plus_one, 1);
  EXPECT_EQ(map.find(3), 5);
  EXPECT_EQ(map.modify(3, [](int v) { return v * 10; }), 50);
  EXPECT_EQ(map.size(), 1u);
}

TEST(ConstMap, EveryReadOperationWorksOnAConstMap) {
  Map map(/*initial_capacity=*/4);
  for (int key : {1, 5, 2}) ASSERT_TRUE(map.insert(key, key * 10));
  ASSERT_TRUE(map.insert(3, 30));  // starts a growth: the const reads below may help it
  const Map& view = map;
  EXPECT_EQ(view.find(5), 50);
  EXPECT_TRUE(view.contains(2));
  EXPECT_FALSE(view.contains(4));
  EXPECT_EQ(view.size(), 4u);
  EXPECT_FALSE(view.empty());
  std::vector<std::pair<int, int>> visited;
  view.for_each([&](int k, int v) { visited.emplace_back(k, v); });
  EXPECT_EQ(visited, view.entries());
  EXPECT_EQ(view.keys().size(), 4u);
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(view.capacity(), 8u);
}

// size() and empty() only read the counter; everything that pins may
// allocate the thread's epoch record on its first call.
static_assert(noexcept(std::declval<const Map&>().size()));
static_assert(noexcept(std::declval<const Map&>().empty()));
static_assert(!noexcept(std::declval<const Map&>().find(0)));

}  // namespace
