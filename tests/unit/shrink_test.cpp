// Shrinking, observed from one thread: a table halves in the background once
// erases leave it under 1/8 full, down to the floor (the capacity the map
// was made or reserved with) and no further; shrink_to_fit() asks for the
// fitting capacity at once; a shrink asked for while a growth runs is
// carried out after it; and a map near either threshold never flips back
// and forth. Each test runs on both layouts (typed_maps.hpp).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "test_access.hpp"
#include "typed_maps.hpp"

namespace {

using lfm::TestAccess;

template <class Map>
class Shrink : public lfm::test::TypedMapTest<Map> {
 public:
  // Inserts keys first .. last - 1, each with its own value.
  static void insert_range(Map& map, int first, int last) {
    for (int k = first; k < last; ++k) ASSERT_TRUE(map.insert(Shrink::key(k), Shrink::value(k)));
  }
  // Every key first .. last - 1 holds its own value.
  static void expect_range(const Map& map, int first, int last) {
    for (int k = first; k < last; ++k) ASSERT_EQ(map.find(Shrink::key(k)), Shrink::value(k)) << k;
  }
};
TYPED_TEST_SUITE(Shrink, lfm::test::NarrowAndWideMaps, lfm::test::MapTypeNames);

// 1000 entries grow the table, erases (one at a time, by value, or all at
// once by clear) take it back under 1/8; it halves, one halving after the
// other, to the floor and stops there. The floor is the constructed
// capacity, or what reserve() asked for, but not the capacity reserve()
// found when it asked for less.
TYPED_TEST(Shrink, HalvesInTheBackgroundDownToTheFloorAndNoFurther) {
  using T = TestFixture;
  enum class Erase { kOneByOne, kIfEqual, kClear };
  struct Case {
    const char* name;
    std::uint64_t initial_capacity;
    std::uint64_t reserve_before = 0;  // reserve(n) before the inserts, if not 0
    std::uint64_t reserve_after = 0;   // reserve(n) after the inserts, if not 0
    Erase erase = Erase::kOneByOne;
    int kept = 1;            // keys left in the map
    std::uint64_t grown_to;  // the capacity 1000 entries leave
    std::uint64_t floor;     // the capacity the erases leave
    std::uint64_t halvings;  // shrinks completed
  };
  const Case cases[] = {
      {"made with 16", 16, 0, 0, Erase::kOneByOne, 1, 2048, 16, 7},
      {"made with 16, erase_if_equal", 16, 0, 0, Erase::kIfEqual, 1, 2048, 16, 7},
      {"made with 16, clear", 16, 0, 0, Erase::kClear, 0, 2048, 16, 7},
      {"made with 100", 100, 0, 0, Erase::kOneByOne, 1, 1600, 100, 4},
      {"reserved for 1000", 16, 1000, 0, Erase::kOneByOne, 1, 2048, 2048, 0},
      {"reserved for 200 after growing", 16, 0, 200, Erase::kOneByOne, 1, 2048, 512, 2},
      {"made with 2048", 2048, 0, 0, Erase::kClear, 0, 2048, 2048, 0},
      // Down to 4 slots and no further (0 < 4 / 8 rounded down is false):
      // halved, a table of 2 or 1 slots would grow at the next insert.
      {"made with 1, clear", 1, 0, 0, Erase::kClear, 0, 2048, 4, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam map(c.initial_capacity);
    if (c.reserve_before != 0) map.reserve(c.reserve_before);
    T::insert_range(map, 0, 1000);
    if (c.reserve_after != 0) map.reserve(c.reserve_after);
    TestAccess::wait_for_growth(map);
    ASSERT_EQ(TestAccess::capacity(map), c.grown_to);
    const auto grown = TestAccess::completed(map);
    ASSERT_EQ(grown.shrinks, 0u);
    switch (c.erase) {
      case Erase::kOneByOne:
        for (int k = c.kept; k < 1000; ++k) ASSERT_TRUE(map.erase(T::key(k)));
        break;
      case Erase::kIfEqual:
        for (int k = c.kept; k < 1000; ++k) ASSERT_TRUE(map.erase_if_equal(T::key(k), T::value(k)));
        break;
      case Erase::kClear: map.clear(); break;
    }
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), c.floor);
    const auto after = TestAccess::completed(map);
    EXPECT_EQ(after.shrinks, c.halvings);
    EXPECT_EQ(after.growths, grown.growths) << "a shrink was followed by a growth";
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.kept));
    T::expect_range(map, 0, c.kept);
    EXPECT_FALSE(map.find(T::key(c.kept)).has_value());
    // The map works on after its shrinks: it grows again as before.
    T::insert_range(map, 1000, 2000);
    T::expect_range(map, 1000, 2000);
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.kept) + 1000u);
  }
}

// shrink_to_fit() on a table above 1/8 full, which would not shrink by
// itself: one growth to the smallest capacity (the floor doubled) that
// holds the entries within 3/4, however many halvings that is; asked again,
// or at the floor, it does nothing.
TYPED_TEST(Shrink, ShrinkToFitShrinksInOneGrowthToTheFittingCapacity) {
  using T = TestFixture;
  struct Case {
    std::uint64_t initial_capacity;
    int inserted;
    int kept;
    std::uint64_t grown_to;
    std::uint64_t fitted;
    std::uint64_t shrinks;
  };
  const Case cases[] = {
      {16, 3000, 600, 4096, 1024, 1},    // 600 of 4096: above 1/8; 600/1024 <= 3/4
      {16, 3000, 769, 4096, 2048, 1},    // 769/1024 is over 3/4
      {16, 3000, 3000, 4096, 4096, 0},   // fits already
      {4096, 3000, 600, 4096, 4096, 0},  // at the floor
      {96, 3000, 800, 6144, 1536, 1},    // floor 96, doubled four times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.initial_capacity << ", " << c.kept << " of "
                                    << c.inserted << " entries");
    TypeParam map(c.initial_capacity);
    T::insert_range(map, 0, c.inserted);
    for (int k = c.kept; k < c.inserted; ++k) ASSERT_TRUE(map.erase(T::key(k)));
    TestAccess::wait_for_growth(map);
    ASSERT_EQ(TestAccess::capacity(map), c.grown_to) << "shrank by itself";
    map.shrink_to_fit();
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), c.fitted);
    EXPECT_EQ(TestAccess::completed(map).shrinks, c.shrinks);
    map.shrink_to_fit();
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), c.fitted);
    EXPECT_EQ(TestAccess::completed(map).shrinks, c.shrinks) << "shrank twice";
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.kept));
    T::expect_range(map, 0, c.kept);
  }
}

// shrink_to_fit() never waits, so a for_each callback, whose pin holds back
// every grace period, may call it: it returns, the walk goes on over the
// table it took, and the shrink it started completes in the background.
TYPED_TEST(Shrink, ShrinkToFitFromAForEachCallbackReturnsAndShrinksInTheBackground) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/16);
  T::insert_range(map, 0, 3000);
  for (int k = 600; k < 3000; ++k) ASSERT_TRUE(map.erase(T::key(k)));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 4096u);
  int visited = 0;
  map.for_each([&](const typename T::K&, const typename T::V&) {
    if (visited++ == 0) map.shrink_to_fit();
  });
  EXPECT_EQ(visited, 600);
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 1024u);
  EXPECT_EQ(TestAccess::completed(map).shrinks, 1u);
  T::expect_range(map, 0, 600);
}

// A shrink asked for while a growth runs (held by the worker, which has
// taken it but not carried it out): shrink_to_fit() leaves its request, and
// erases that take the table under 1/8 skip their check; either way the
// worker's follow-up shrinks the table once the growth has completed and
// its old table is freed.
TYPED_TEST(Shrink, AShrinkAskedForWhileAGrowthRunsFollowsIt) {
  using T = TestFixture;
  struct Case {
    const char* name;
    bool shrink_to_fit;
    int kept;  // 300 of 2048 is above 1/8, 100 under
  };
  const Case cases[] = {{"shrink_to_fit", true, 300}, {"erases under 1/8", false, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeParam map(/*initial_capacity=*/1024);
    TestAccess::HoldFirstGrowthTaken hold;
    // The 769th insert starts the doubling and copies one stride of it;
    // the worker, held, copies nothing.
    T::insert_range(map, 0, 769);
    lfm::test::wait_until("the worker to take the growth",
                          [] { return TestAccess::HoldFirstGrowthTaken::held(); });
    ASSERT_TRUE(TestAccess::growth_running(map));
    ASSERT_EQ(TestAccess::active_capacity(map), 2048u);
    if (c.shrink_to_fit) map.shrink_to_fit();
    for (int k = c.kept; k < 769; ++k) ASSERT_TRUE(map.erase(T::key(k)));
    EXPECT_EQ(TestAccess::completed(map).shrinks, 0u);
    TestAccess::HoldFirstGrowthTaken::release();
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), 1024u);
    const auto done = TestAccess::completed(map);
    EXPECT_EQ(done.growths, 1u);
    EXPECT_EQ(done.shrinks, 1u);
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(c.kept));
    T::expect_range(map, 0, c.kept);
  }
}

// While a thread stays pinned no old table is freed: two doublings leave two
// old tables waiting, and an erase that takes the table under 1/8 then
// starts no shrink (a shrink, like a rebuild, starts only while at most one
// waits). Once the pin ends the worker frees them and its follow-up halves
// the table, and again after that, down to the floor.
TYPED_TEST(Shrink, NoShrinkStartsWhileTwoOldTablesWaitAndTheWorkerShrinksOnceTheyAreFreed) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/16);
  std::atomic<bool> pinned{false};
  std::atomic<bool> unpin{false};
  std::thread holder([&] {
    lfm::detail::EpochGuard guard;
    pinned.store(true);
    lfm::test::wait_until("the test to end the pin", [&] { return unpin.load(); });
  });
  lfm::test::wait_until("the holder to pin", [&] { return pinned.load(); });
  // 13 entries double 16 to 32, 25 double 32 to 64; each growth is completed
  // by the inserts' strides, and neither old table can be freed.
  T::insert_range(map, 0, 25);
  lfm::test::wait_until("both growths to complete",
                        [&] { return TestAccess::completed(map).growths == 2; });
  for (int k = 1; k < 25; ++k) ASSERT_TRUE(map.erase(T::key(k)));
  EXPECT_EQ(TestAccess::active_capacity(map), 64u) << "a shrink started while two tables wait";
  EXPECT_EQ(TestAccess::completed(map).shrinks, 0u);
  unpin.store(true);
  holder.join();
  TestAccess::wait_for_growth(map);
  EXPECT_EQ(TestAccess::capacity(map), 16u);
  EXPECT_EQ(TestAccess::completed(map).shrinks, 2u);
  T::expect_range(map, 0, 1);
}

// Inserts that run while a shrink copies go to the halved target, and the
// ones that load it past 3/4 grow it again once the shrink has completed:
// nothing inserted during the shrink is lost.
TYPED_TEST(Shrink, InsertsDuringAShrinkAreKeptAndGrowTheTableAgain) {
  using T = TestFixture;
  TypeParam map(/*initial_capacity=*/1024);
  T::insert_range(map, 0, 1600);  // doubles twice
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 4096u);
  const auto grown = TestAccess::completed(map);
  TestAccess::HoldFirstGrowthTaken hold;
  // The erase that leaves 511 entries (under 4096 / 8) starts the halving;
  // the worker holds it.
  for (int k = 511; k < 1600; ++k) ASSERT_TRUE(map.erase(T::key(k)));
  lfm::test::wait_until("the worker to take the shrink",
                        [] { return TestAccess::HoldFirstGrowthTaken::held(); });
  ASSERT_EQ(TestAccess::active_capacity(map), 2048u);
  // Each insert copies a stride of the shrink; 2000 more entries load the
  // target far past 3/4.
  T::insert_range(map, 10000, 12000);
  TestAccess::HoldFirstGrowthTaken::release();
  TestAccess::wait_for_growth(map);
  const auto done = TestAccess::completed(map);
  EXPECT_EQ(done.shrinks, grown.shrinks + 1);
  EXPECT_GT(done.growths, grown.growths) << "the inserts did not grow the table again";
  EXPECT_EQ(TestAccess::capacity(map), 4096u);
  EXPECT_EQ(map.size(), 511u + 2000u);
  T::expect_range(map, 0, 511);
  T::expect_range(map, 10000, 12000);
}

// A map kept right at a threshold by one key inserted and erased over and
// over changes its table once, not on every crossing: at the shrink
// threshold (1/8 of 1024) it halves once and stays, and at the growth
// threshold of the halved table (3/4 of 512) it doubles once and stays.
TYPED_TEST(Shrink, AMapAtAThresholdNeverFlipsBetweenGrowingAndShrinking) {
  using T = TestFixture;
  constexpr int kToggles = 2000;
  TypeParam map(/*initial_capacity=*/16);
  T::insert_range(map, 0, 700);  // 1024 slots
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 1024u);
  const auto grown = TestAccess::completed(map);
  // Erases and inserts `key` kToggles times each, in that order or the
  // other, letting every growth or shrink complete in between.
  const auto toggle = [&](int key, bool erase_first) {
    for (int i = 0; i < 2 * kToggles; ++i) {
      if ((i % 2 == 0) == erase_first) {
        ASSERT_TRUE(map.erase(T::key(key)));
      } else {
        ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
      }
      TestAccess::wait_for_growth(map);
    }
  };
  // 128 entries are not under 1/8 of 1024; 127 are.
  for (int k = 128; k < 700; ++k) ASSERT_TRUE(map.erase(T::key(k)));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 1024u);
  toggle(127, /*erase_first=*/true);
  EXPECT_EQ(TestAccess::capacity(map), 512u);
  auto now = TestAccess::completed(map);
  EXPECT_EQ(now.shrinks, 1u);
  EXPECT_EQ(now.growths, grown.growths);
  // 384 entries of 512 are at 3/4; the insert of a 385th doubles.
  T::insert_range(map, 128, 384);
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 512u);
  toggle(384, /*erase_first=*/false);
  EXPECT_EQ(TestAccess::capacity(map), 1024u);
  now = TestAccess::completed(map);
  EXPECT_EQ(now.shrinks, 1u);
  EXPECT_EQ(now.growths, grown.growths + 1);
  EXPECT_EQ(map.size(), 384u);
  T::expect_range(map, 0, 384);
}

// Erases by threads that then stay idle, fewer per thread than the counter's
// fold threshold of a large table, stay unfolded in those threads' cells
// after the table has shrunk and the threshold with it. An emptied table at
// the floor must still take a key without growing: a reading of the count
// that keeps those erases out (high by all of them) would grow it on every
// insert, and the worker's follow-up would halve it again each time.
TYPED_TEST(Shrink, ErasesLeftUnfoldedBeforeAShrinkDoNotGrowTheEmptiedTable) {
  using T = TestFixture;
  constexpr int kEntries = 4096;  // 8192 slots: a fold every 8 changes per cell
  constexpr int kHelpers = 8;
  constexpr int kPerHelper = 7;  // one short of the fold
  TypeParam map(/*initial_capacity=*/16);
  T::insert_range(map, 0, kEntries);
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(TestAccess::capacity(map), 8192u);
  int next = kEntries;
  for (int h = 0; h < kHelpers; ++h) {
    const int first = next - kPerHelper;
    std::thread([&map, first] {
      for (int k = first; k < first + kPerHelper; ++k) ASSERT_TRUE(map.erase(T::key(k)));
    }).join();
    next = first;
  }
  for (int k = 0; k < next; ++k) ASSERT_TRUE(map.erase(T::key(k)));
  TestAccess::wait_for_growth(map);
  ASSERT_EQ(map.size(), 0u);
  ASSERT_EQ(TestAccess::capacity(map), 16u);
  const auto emptied = TestAccess::completed(map);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(map.insert(T::key(i), T::value(i)));
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::capacity(map), 16u) << "after insert " << i;
    ASSERT_TRUE(map.erase(T::key(i)));
    TestAccess::wait_for_growth(map);
  }
  const auto now = TestAccess::completed(map);
  EXPECT_EQ(now.growths, emptied.growths);
  EXPECT_EQ(now.shrinks, emptied.shrinks);
}

}  // namespace
