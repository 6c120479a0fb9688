// A growth that throws on the map's worker: a failed allocation while it
// copies, or a hash that throws on it. The process goes on, the map keeps
// exactly its entries, the error reaches the next insert that needs the
// growth, and once the fault is gone the growth completes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"
#include "deadline.hpp"
#include "held_rebuild.hpp"
#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using lfm::TestAccess;
using lfm::test::wait_until;
namespace alloc = lfm::test::alloc;

struct HashFailure : std::runtime_error {
  HashFailure() : std::runtime_error("test hash refused a key") {}
};

// While armed, throws for kRefusedKey on every thread but the one that armed
// it (the test's), so that only the worker meets the failure.
struct RefusingHash {
  static constexpr int kRefusedKey = 9;
  static std::atomic<bool>& armed() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<std::thread::id>& sparing() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  static void arm() {
    sparing().store(std::this_thread::get_id());
    armed().store(true);
  }
  static void disarm() { armed().store(false); }
  // The failures thrown so far.
  static std::atomic<int>& refusals() {
    static std::atomic<int> count{0};
    return count;
  }
  std::size_t operator()(int key) const {
    if (key == kRefusedKey && armed().load() && std::this_thread::get_id() != sparing().load()) {
      refusals().fetch_add(1);
      throw HashFailure();
    }
    return std::hash<int>{}(key);
  }
};

using Map = lfm::LockFreeMap<int, int, RefusingHash>;

struct DisarmOnExit {
  DisarmOnExit() = default;
  ~DisarmOnExit() { RefusingHash::disarm(); }
  DisarmOnExit(const DisarmOnExit&) = delete;
  DisarmOnExit& operator=(const DisarmOnExit&) = delete;
};

// Every expected entry is found with its value, and size() agrees; checked
// by find alone, which helps no growth along.
void expect_found(const Map& map, const std::map<int, int>& expected) {
  for (const auto& [k, v] : expected) EXPECT_EQ(map.find(k), v) << "key " << k;
  EXPECT_EQ(map.size(), expected.size());
}

// The error the worker met reaches exactly one insert, which adds nothing;
// the next one adds its key, and the growth it retried completes.
template <class Error>
void expect_reported_then_recovered(Map& map, std::map<int, int>& expected, int new_key) {
  EXPECT_THROW(map.insert(new_key, new_key), Error) << "the worker's error reached no insert";
  EXPECT_FALSE(map.contains(new_key)) << "the insert that threw added its key";
  EXPECT_TRUE(map.insert(new_key, new_key));
  expected[new_key] = new_key;
  TestAccess::wait_for_growth(map);
  EXPECT_FALSE(TestAccess::worker_failed(map));
  lfm::test::expect_holds_exactly(map, expected);
}

enum class Fault { kAllocation, kHash };

struct FaultCase {
  const char* name;
  Fault fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FailureWhileCopying : public ::testing::TestWithParam<FaultCase> {};

// A same-size rebuild, which the worker copies alone (the insert that asks
// for it does not copy), fails in the middle of its copy: at the target's
// first overflow node (the allocation the worker is held at), or at key 9's
// chain (the hash). The rebuild's target is published, so the growth stays
// running for the others to finish, and is set aside for the next worker.
TEST_P(FailureWhileCopying, MapStaysExactAndTheNextInsertSeesTheError) {
  Map map(/*initial_capacity=*/16);
  const lfm::test::ReleaseHeldThreadsOnExit release_on_exit;
  const DisarmOnExit disarm_on_exit;
  std::map<int, int> expected{{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {21, 21}, {9, 9}, {3, 3}};
  for (const auto& [k, v] : expected) ASSERT_TRUE(map.insert(k, v));
  ASSERT_NO_FATAL_FAILURE(lfm::test::start_held_rebuild(map, expected, /*first_key=*/3,
                                                        /*key_stride=*/16));
  if (GetParam().fault == Fault::kAllocation) {
    alloc::fail_next_of_other_threads();
  } else {
    RefusingHash::arm();
  }
  alloc::release_other_threads();
  wait_until("the worker to fail and end",
             [&] { return TestAccess::worker_failed(map) && !TestAccess::worker_running(map); });
  if (GetParam().fault == Fault::kAllocation) {
    EXPECT_TRUE(alloc::other_thread_failed());
  }
  EXPECT_TRUE(TestAccess::growth_running(map)) << "the published rebuild was abandoned";
  expect_found(map, expected);

  RefusingHash::disarm();
  if (GetParam().fault == Fault::kAllocation) {
    expect_reported_then_recovered<std::bad_alloc>(map, expected, 100);
  } else {
    expect_reported_then_recovered<HashFailure>(map, expected, 100);
  }
  EXPECT_EQ(TestAccess::completed(map).rebuilds, 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailureWhileCopying,
                         ::testing::Values(FaultCase{"Allocation", Fault::kAllocation},
                                           FaultCase{"Hash", Fault::kHash}),
                         [](const auto& info) { return std::string(info.param.name); });

// A doubling of a table of 2 MiB of head slots, whose target the worker
// faults in before it publishes it, hashing every old head's key: the hash
// throws there, so the growth, never published, is abandoned, and the map
// keeps its table (over its load: the inserts go on in it).
TEST(FailureBeforePublishing, GrowthIsAbandonedAndTheNextInsertSeesTheError) {
  constexpr std::uint64_t kCapacity = std::uint64_t{1} << 17;  // 16-byte buckets: 2 MiB
  Map map(kCapacity);
  const DisarmOnExit disarm_on_exit;
  std::map<int, int> expected;
  const int fill = static_cast<int>(kCapacity * 3 / 4);
  for (int k = 0; k < fill; ++k) {
    ASSERT_TRUE(map.insert(k, -k));
    expected[k] = -k;
  }
  ASSERT_EQ(TestAccess::completed(map).growths, 0u);
  RefusingHash::arm();
  ASSERT_TRUE(map.insert(fill, -fill));  // the growth check fires
  expected[fill] = -fill;
  wait_until("the worker to fail and end",
             [&] { return TestAccess::worker_failed(map) && !TestAccess::worker_running(map); });
  EXPECT_FALSE(TestAccess::growth_running(map)) << "the unpublished growth was kept";
  EXPECT_EQ(TestAccess::capacity(map), kCapacity);
  expect_found(map, expected);

  RefusingHash::disarm();
  expect_reported_then_recovered<HashFailure>(map, expected, fill + 1);
  EXPECT_EQ(TestAccess::capacity(map), 2 * kCapacity);
}

// While armed, throws for every key on every thread but the one that armed
// it: the worker fails at the first key it hashes, also while it faults in a
// target (which hashes only the first old key of each page).
struct RefusingEveryKeyHash {
  static std::atomic<bool>& armed() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<std::thread::id>& sparing() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  std::size_t operator()(int key) const {
    if (armed().load() && std::this_thread::get_id() != sparing().load()) throw HashFailure();
    return std::hash<int>{}(key);
  }
};

std::atomic<int> worker_starts{0};

// A halving of a table of 4 MiB of head slots into 2 MiB, whose target the
// worker faults in before publishing it, with a hash that throws on the
// worker for as long as the test runs: the shrink is abandoned. The erases
// after it, each leaving the table under 1/8, must not start it again each
// time (a new table and a new worker thread per erase, the error never
// reported): a lasting fault costs one retry per report, never a loop.
TEST(FailureBeforePublishing, AnAbandonedShrinkIsNotRetriedByEveryErase) {
  using ShrinkMap = lfm::LockFreeMap<int, int, RefusingEveryKeyHash>;
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 17;  // 16-byte buckets: 2 MiB
  ShrinkMap map(kFloor);
  const int fill = static_cast<int>(kFloor * 3 / 4) + 1;
  for (int k = 0; k < fill; ++k) ASSERT_TRUE(map.insert(k, -k));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 2 * kFloor);
  int next = fill - 1;
  while (map.size() > 2 * kFloor / 8) ASSERT_TRUE(map.erase(next--));  // at 1/8, not under
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 2 * kFloor);

  RefusingEveryKeyHash::sparing().store(std::this_thread::get_id());
  RefusingEveryKeyHash::armed().store(true);
  struct Restore {
    Restore() = default;
    ~Restore() {
      RefusingEveryKeyHash::armed().store(false);
      lfm::detail::thread_start_hook.store(nullptr);
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
  } restore;
  worker_starts.store(0);
  lfm::detail::thread_start_hook.store(+[] { worker_starts.fetch_add(1); });

  ASSERT_TRUE(map.erase(next--));  // under 1/8: the shrink starts, and its worker fails
  wait_until("the worker to fail and end",
             [&] { return TestAccess::worker_failed(map) && !TestAccess::worker_running(map); });
  EXPECT_EQ(TestAccess::capacity(map), 2 * kFloor);
  ASSERT_EQ(worker_starts.load(), 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(map.erase(next--));
    wait_until("the worker to end", [&] { return !TestAccess::worker_running(map); });
  }
  EXPECT_EQ(worker_starts.load(), 1) << "erases started the failed shrink again";
  EXPECT_TRUE(TestAccess::worker_failed(map)) << "the error was dropped unreported";
  for (int k = 0; k <= next; ++k) ASSERT_EQ(map.find(k), -k) << k;
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(next + 1));
}

// Walks key 9's neighbour chain at `slot` (of a table of 16 head slots)
// past 8 tombstones, which asks for a same-size rebuild. The test's thread is
// spared by the hash, and only the rebuild's worker meets key 9.
void ask_for_rebuild(Map& map, int slot, int round) {
  const int base = slot + 16 * 100 * round;
  for (int i = 0; i <= 8; ++i) ASSERT_TRUE(map.insert(base + 16 * i, 0));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(map.erase(base + 16 * i));
  ASSERT_TRUE(map.insert(base + 16 * 9, 0));
}

// A failed rebuild's copy is completed by a view, so no insert needs a
// growth and the failure stays pending; then a second rebuild is asked for.
// That request must not start a worker that can fail again and replace the
// first error: every failure the worker met reaches a caller, once.
TEST(FailureWhilePending, EveryFailureReachesOneCaller) {
  Map map(/*initial_capacity=*/16);
  const DisarmOnExit disarm_on_exit;
  ASSERT_TRUE(map.insert(RefusingHash::kRefusedKey, 0));
  const int refused_before = RefusingHash::refusals().load();
  RefusingHash::arm();
  ASSERT_NO_FATAL_FAILURE(ask_for_rebuild(map, 3, 1));
  wait_until("the first failure",
             [&] { return TestAccess::worker_failed(map) && !TestAccess::worker_running(map); });
  map.for_each([](int, int) {});  // completes the set-aside rebuild here
  ASSERT_FALSE(TestAccess::growth_running(map));
  ASSERT_NO_FATAL_FAILURE(ask_for_rebuild(map, 5, 2));
  wait_until("the worker to end", [&] { return !TestAccess::worker_running(map); });

  // Each report restarts the worker, which may fail again while armed; the
  // second report's worker runs disarmed.
  int reported = 0;
  for (int round = 0; round < 3; ++round) {
    if (round == 2) RefusingHash::disarm();
    wait_until("the worker to end", [&] { return !TestAccess::worker_running(map); });
    try {
      map.reserve(64);
    } catch (const HashFailure&) {
      ++reported;
    }
  }
  RefusingHash::disarm();
  TestAccess::wait_for_growth(map);
  try {
    map.reserve(128);
  } catch (const HashFailure&) {
    ++reported;
  }
  const int refused = RefusingHash::refusals().load() - refused_before;
  EXPECT_GE(refused, 2) << "the worker failed only once: the case tested one failure";
  EXPECT_EQ(reported, refused) << "failures thrown on the worker and failures reported differ";
  EXPECT_FALSE(TestAccess::worker_failed(map));
}

}  // namespace
