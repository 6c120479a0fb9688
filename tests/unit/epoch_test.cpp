// The epoch domain: a pin holds back every grace period that began after it,
// records are reused once their threads are done with them, and a thread can
// still pin, and use the map, from thread_local destructors that run after
// its own epoch slot is gone. Reclamation is per map: one map's callbacks
// never delay another map's destructor, a map called from inside another
// map's callback still holds back its own map's frees, and destroying a map
// from inside its own operation is refused.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"

namespace {

using lfm::TestAccess;
using lfm::detail::EpochDomain;
using lfm::detail::EpochGuard;
using lfm::test::scaled;
using lfm::test::wait_until;
using Record = TestAccess::EpochRecord;
using Map = lfm::LockFreeMap<int, int>;

// One synchronize() raced against one pin. The pinned side calls hold(),
// which parks it until the test lets it go; the test side calls
// run_against_pin(). A synchronize that began after the pin must still be
// waiting when the pin is let go: `returned_while_pinned` records what the
// pinned thread saw just before it unpinned.
struct GraceCheck {
  std::atomic<std::uint64_t> pinned_at{0};
  std::atomic<bool> release{false};
  std::atomic<bool> synchronized{false};
  std::atomic<bool> returned_while_pinned{true};

  // pre: the caller is pinned by `guard`.
  void hold(const EpochGuard& guard) {
    pinned_at.store(TestAccess::record_pin(TestAccess::epoch_record(guard)));
    wait_until("the test to let the pin go", [this] { return release.load(); });
    returned_while_pinned.store(synchronized.load());
  }

  // Waits for the pin, starts a synchronizer, lets the pin go once the
  // synchronizer is inside its grace period, and joins it.
  void run_against_pin() {
    wait_until("the pinned thread to pin", [this] { return pinned_at.load() != 0; });
    std::thread synchronizer([this] {
      EpochDomain::global().synchronize();
      synchronized.store(true);
    });
    // The synchronizer has begun its grace period once the global epoch has
    // moved past the pin's. A synchronize that wrongly ignored the pin would
    // return soon after; give it the chance (a correct one cannot return
    // here, however long this takes).
    wait_until("the synchronizer to move the global epoch past the pin",
               [this] { return TestAccess::global_epoch() > pinned_at.load(); });
    for (int i = 0; i < 10000 && !synchronized.load(); ++i) std::this_thread::yield();
    release.store(true);
    synchronizer.join();
  }
};

TEST(Epoch, SynchronizeWaitsForAThreadPinnedBeforeIt) {
  GraceCheck check;
  std::thread pinned([&] {
    EpochGuard guard;
    check.hold(guard);
  });
  check.run_against_pin();
  pinned.join();
  EXPECT_FALSE(check.returned_while_pinned.load())
      << "synchronize() returned while a thread pinned before it was still pinned";
  EXPECT_TRUE(check.synchronized.load());
}

TEST(Epoch, ARecordIsReusedAfterItsThreadExits) {
  std::thread([] { EpochGuard guard; }).join();  // leaves at least one free record
  const std::size_t before = TestAccess::epoch_record_count();
  std::atomic<int> not_in_use{0};
  for (int i = 0; i < 100; ++i) {
    std::thread([&] {
      EpochGuard guard;
      if (!TestAccess::record_in_use(TestAccess::epoch_record(guard))) not_in_use.fetch_add(1);
    }).join();
  }
  EXPECT_EQ(not_in_use.load(), 0) << "a pinned thread's record was not marked in use";
  // Each thread took a record that an exited one released.
  EXPECT_EQ(TestAccess::epoch_record_count(), before);
}

// What a pin taken in a thread_local destructor, after the thread's epoch
// slot was destroyed, saw.
struct LatePinReport {
  const Record* slot_record = nullptr;  // the record the thread's slot held
  bool in_use = false;                  // the late pin's record was owned
  bool pinned = false;                  // ... and pinned
  bool other_thread_got_another = false;
  bool pin_survived_other_thread = false;
  bool second_pin_in_use = false;
};

// Pins in its destructor. A thread that constructs one before its first pin
// destroys it after its epoch slot (thread_locals are destroyed in reverse
// order of construction).
struct LatePinProbe {
  LatePinReport* report = nullptr;
  ~LatePinProbe() {
    if (report == nullptr) return;
    {
      EpochGuard guard;
      const Record& held = TestAccess::epoch_record(guard);
      report->in_use = TestAccess::record_in_use(held);
      const std::uint64_t pin = TestAccess::record_pin(held);
      report->pinned = pin != 0;
      // A thread started now takes a record of its own, pins and unpins it.
      // It must neither be handed this thread's record nor end its pin.
      const Record* others = nullptr;
      std::thread([&] {
        EpochGuard other;
        others = &TestAccess::epoch_record(other);
      }).join();
      report->other_thread_got_another = others != &held;
      report->pin_survived_other_thread = TestAccess::record_pin(held) == pin;
    }
    EpochGuard again;
    report->second_pin_in_use = TestAccess::record_in_use(TestAccess::epoch_record(again));
  }
};

TEST(Epoch, APinAfterTheThreadsSlotIsGoneHoldsARecordOfItsOwn) {
  LatePinReport report;
  std::thread([&] {
    thread_local LatePinProbe probe;  // constructed before the first pin
    probe.report = &report;
    EpochGuard guard;
    report.slot_record = &TestAccess::epoch_record(guard);
  }).join();
  ASSERT_NE(report.slot_record, nullptr);
  EXPECT_TRUE(report.in_use) << "the late pin holds a record no thread owns";
  EXPECT_TRUE(report.pinned);
  EXPECT_TRUE(report.other_thread_got_another)
      << "a new thread was handed the record of a pinned thread";
  EXPECT_TRUE(report.pin_survived_other_thread) << "another thread's unpin ended the late pin";
  EXPECT_TRUE(report.second_pin_in_use);
}

// Holds a pin across a grace period from a thread_local destructor that runs
// after the thread's epoch slot is gone.
struct LateHolder {
  GraceCheck* check = nullptr;
  ~LateHolder() {
    if (check == nullptr) return;
    EpochGuard guard;
    check->hold(guard);
  }
};

TEST(Epoch, SynchronizeWaitsForAPinTakenAfterTheThreadsSlotIsGone) {
  GraceCheck check;
  std::thread exiting([&] {
    thread_local LateHolder holder;  // constructed before the first pin
    holder.check = &check;
    EpochGuard guard;
  });
  check.run_against_pin();
  exiting.join();
  EXPECT_FALSE(check.returned_while_pinned.load())
      << "synchronize() returned while a late pin taken before it was still held";
  EXPECT_TRUE(check.synchronized.load());
}

// Pins a few times from its destructor, after the thread's slot is gone.
struct LateRepeater {
  bool armed = false;
  ~LateRepeater() {
    if (!armed) return;
    for (int i = 0; i < 3; ++i) EpochGuard guard;
  }
};

TEST(Epoch, RecordsOfLatePinsAreReused) {
  const auto run_one = [] {
    std::thread([] {
      thread_local LateRepeater repeater;  // constructed before the first pin
      repeater.armed = true;
      EpochGuard guard;
    }).join();
  };
  run_one();  // leaves the records one such thread needs free
  const std::size_t before = TestAccess::epoch_record_count();
  for (int i = 0; i < 100; ++i) run_one();
  EXPECT_EQ(TestAccess::epoch_record_count(), before)
      << "pins after a thread's slot is gone keep records that no thread uses";
}

// The map used from thread_local destructors while another thread makes the
// map replace its table again and again: each table replaced is freed after a
// grace period, which must wait for those destructors' finds.
struct ExitReader {
  Map* map = nullptr;
  int finds = 0;
  int stable_keys = 0;
  std::atomic<long>* wrong = nullptr;
  ~ExitReader() {
    if (map == nullptr) return;
    for (int i = 0; i < finds; ++i) {
      const int k = i % stable_keys;
      if (map->find(-1 - k) != k + 1) wrong->fetch_add(1);
    }
  }
};

TEST(EpochStress, MapFindsFromThreadLocalDestructorsWhileTablesAreReplaced) {
  constexpr int kThreadsPerRound = 6;
  constexpr int kStableKeys = 4;
  const int rounds = scaled(1000, 100);
  const int finds = scaled(20000, 10000);
  Map map(/*initial_capacity=*/16);
  for (int k = 0; k < kStableKeys; ++k) ASSERT_TRUE(map.insert(-1 - k, k + 1));
  const std::size_t records_before = TestAccess::epoch_record_count();

  // Distinct keys of one chain come and go, each inserted before the one
  // before it is erased: the tombstones they leave behind the live tail make
  // inserts ask for same-size rebuilds, each of which replaces (and frees) a
  // table.
  std::atomic<bool> churning{false};
  std::atomic<bool> stop{false};
  std::atomic<long> replacements{0};
  std::thread churn([&] {
    const void* seen = TestAccess::table_identity(map);
    for (int k = 16; !stop.load(); k = (k + 16) & 0x3ffffff0) {
      map.insert(k, k);
      map.erase(k == 16 ? 0x3ffffff0 : k - 16);
      churning.store(true);
      if (const void* now = TestAccess::table_identity(map); now != seen) {
        seen = now;
        replacements.fetch_add(1);
      }
    }
  });
  wait_until("the churn thread's first insert and erase",
             [&] { return churning.load(); });  // it holds its record from now on

  std::atomic<long> wrong{0};
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> pool;
    pool.reserve(kThreadsPerRound);
    for (int t = 0; t < kThreadsPerRound; ++t) {
      pool.emplace_back([&] {
        thread_local ExitReader reader;  // constructed before the first map operation
        reader.map = &map;
        reader.finds = finds;
        reader.stable_keys = kStableKeys;
        reader.wrong = &wrong;
        if (map.find(-1) != 1) wrong.fetch_add(1);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  stop.store(true);
  churn.join();

  EXPECT_EQ(wrong.load(), 0) << "finds from thread_local destructors returned wrong values";
  EXPECT_GT(replacements.load(), 0) << "the churn replaced no table: the fixture tested nothing";
  // Records are reused: at most the threads that ran at once (the round's,
  // the churn's, this one and the map's worker) needed one each.
  EXPECT_LE(TestAccess::epoch_record_count(), records_before + kThreadsPerRound + 3);
}

// A grace period for one map and a thread pinned in one of several ways:
// whether the grace period must wait for that pin. It gives up after a
// number of looks at the pinned record (the stop predicate), so a wait that
// is wrongly skipped returns true and one that is wrongly kept returns false.
struct GraceCase {
  const char* name;
  bool waits;
  // Pins the calling thread for a grace period on `mine` (not on `other`)
  // and calls held() while the pin is in place.
  void (*pin_and_hold)(const void* mine, const void* other, const std::function<void()>& held);
};

void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

const GraceCase kGraceCases[] = {
    {"PinnedForAnotherMap", false,
     [](const void*, const void* other, const std::function<void()>& held) {
       const EpochGuard guard(other);
       held();
     }},
    {"PinnedForThisMap", true,
     [](const void* mine, const void*, const std::function<void()>& held) {
       const EpochGuard guard(mine);
       held();
     }},
    {"PinnedForAnyMap", true,
     [](const void*, const void*, const std::function<void()>& held) {
       const EpochGuard guard;
       held();
     }},
    {"AnotherMapsPinInsideACallToThisMap", true,
     [](const void* mine, const void* other, const std::function<void()>& held) {
       const EpochGuard guard(other);
       const EpochGuard nested(mine);
       held();
     }},
    {"AnotherMapsPinInsideACallToAThirdMapInsideACallToThisMap", true,
     [](const void* mine, const void* other, const std::function<void()>& held) {
       static const int third = 0;
       const EpochGuard guard(other);
       const EpochGuard nested(mine);
       const EpochGuard nested_again(&third);
       held();
     }},
    // The call has returned, and an operation returns nothing that refers
    // into its map's tables: the pin holds nothing of this map.
    {"AnotherMapsPinThatCalledThisMap", false,
     [](const void* mine, const void* other, const std::function<void()>& held) {
       const EpochGuard guard(other);
       { const EpochGuard nested(mine); }
       held();
     }},
    {"AnotherMapsPinThatCalledAThirdMap", false,
     [](const void*, const void* other, const std::function<void()>& held) {
       static const int third = 0;
       const EpochGuard guard(other);
       { const EpochGuard nested(&third); }
       held();
     }},
    {"AnotherMapsPinInsideACallToAThirdMap", false,
     [](const void*, const void* other, const std::function<void()>& held) {
       static const int third = 0;
       const EpochGuard guard(other);
       const EpochGuard nested(&third);
       held();
     }},
    {"ThisMapsPinThatCalledAnotherMap", true,
     [](const void* mine, const void* other, const std::function<void()>& held) {
       const EpochGuard guard(mine);
       { const EpochGuard nested(other); }
       held();
     }},
};

class GracePeriodPerMap : public ::testing::TestWithParam<GraceCase> {};

TEST_P(GracePeriodPerMap, WaitsExactlyForPinsThatMayHoldTheMapsTables) {
  const int mine = 0;
  const int other = 0;
  std::atomic<bool> pinned{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    GetParam().pin_and_hold(&mine, &other, [&] {
      pinned.store(true);
      wait_until("the grace period to end", [&] { return release.load(); });
    });
  });
  wait_until("the pin", [&] { return pinned.load(); });
  int looks = 0;
  const bool passed =
      EpochDomain::global().synchronize_unless(&mine, [&looks] { return ++looks > 100; });
  release.store(true);
  holder.join();
  EXPECT_EQ(passed, !GetParam().waits)
      << (GetParam().waits ? "the grace period did not wait for a pin that may hold its tables"
                           : "the grace period waited for a pin of another map");
}

INSTANTIATE_TEST_SUITE_P(Epoch, GracePeriodPerMap, ::testing::ValuesIn(kGraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reclamation per map ----

// A thread sits in a for_each callback of map `a` until released, or for at
// most `limit`; done() tells whether its call has returned.
class HeldCallback {
 public:
  // `before` runs inside the callback, before it holds.
  HeldCallback(Map& a, std::function<void()> before, std::chrono::seconds limit)
      : thread_([this, &a, before = std::move(before), limit] {
          a.for_each([&](int, int) {
            if (entered_.exchange(true)) return;
            before();
            held_.store(true);
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!released_.load() && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          });
          done_.store(true);
        }) {
    wait_until("the callback to hold", [this] { return held_.load(); });
  }
  ~HeldCallback() {
    released_.store(true);
    thread_.join();
  }
  HeldCallback(const HeldCallback&) = delete;
  HeldCallback& operator=(const HeldCallback&) = delete;

  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct OtherMapCase {
  const char* name;
  bool callback_calls_a_third_map;
};

void PrintTo(const OtherMapCase& c, std::ostream* os) { *os << c.name; }

class MapDestructorBesideAHeldCallback : public ::testing::TestWithParam<OtherMapCase> {};

// Map b is made, grows many times (its worker frees the replaced tables after
// grace periods) and is destroyed while a thread is held in a callback of
// map a, pinned since before b existed. b's destructor must return while
// that callback is still held: nothing of b can be in that pin.
TEST_P(MapDestructorBesideAHeldCallback, ReturnsWhileTheCallbackIsStillHeld) {
  Map a(/*initial_capacity=*/16);
  ASSERT_TRUE(a.insert(1, 1));
  Map third(/*initial_capacity=*/16);
  const bool call_third = GetParam().callback_calls_a_third_map;
  const HeldCallback held(
      a,
      [&] {
        if (call_third) third.insert(2, 2);
      },
      std::chrono::seconds(20));
  const auto start = std::chrono::steady_clock::now();
  {
    Map b(/*initial_capacity=*/1);
    for (int k = 0; k < 10000; ++k) ASSERT_TRUE(b.insert(k, k));
    b.reserve(1 << 16);
  }
  const bool callback_was_held = !held.done();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(callback_was_held) << "b's destructor returned only after a's callback, "
                                 << took.count() << " ms after b was made";
}

INSTANTIATE_TEST_SUITE_P(Reclamation, MapDestructorBesideAHeldCallback,
                         ::testing::Values(OtherMapCase{"PlainCallback", false},
                                           OtherMapCase{"CallbackThatCalledAThirdMap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds one hash call of the thread that asked for it until released: a seam
// inside an operation, after it loaded its table and before it reads it.
struct HoldingHash {
  static std::atomic<std::thread::id>& holding() {
    static std::atomic<std::thread::id> id{};
    return id;
  }
  static std::atomic<bool>& held() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<bool>& released() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  std::size_t operator()(int key) const {
    if (holding().load() == std::this_thread::get_id()) {
      holding().store(std::thread::id{});
      held().store(true);
      wait_until("the hash's hold to be released", [] { return released().load(); });
    }
    return std::hash<int>{}(key);
  }
};

// A find on map b from inside a callback of map a (a nested pin for another
// map) is held after it loaded b's table, while b grows out of that table.
// b's worker must not free it until the find has returned: under
// AddressSanitizer or ThreadSanitizer, and as a wrong value otherwise, the
// find would read freed memory.
TEST(NestedPinOnAnotherMap, HoldsBackThatMapsFrees) {
  using HeldMap = lfm::LockFreeMap<int, int, HoldingHash>;
  Map a(/*initial_capacity=*/16);
  ASSERT_TRUE(a.insert(1, 1));
  HeldMap b(/*initial_capacity=*/16);
  for (int k = 0; k < 12; ++k) ASSERT_TRUE(b.insert(k, k + 100));
  HoldingHash::held().store(false);
  HoldingHash::released().store(false);

  std::optional<int> found;
  std::thread nested([&] {
    a.for_each([&](int, int) {
      HoldingHash::holding().store(std::this_thread::get_id());
      found = b.find(3);
    });
  });
  wait_until("the nested find to be held", [] { return HoldingHash::held().load(); });
  const auto grown = TestAccess::completed(b).growths;
  for (int k = 12; TestAccess::completed(b).growths == grown; ++k)
    ASSERT_TRUE(b.insert(k, k + 100));
  // Without the nested pin's hold the worker frees the old table at once;
  // with it the table must stay. Give the worker time to (wrongly) free it.
  for (int i = 0; i < 200 && TestAccess::unfreed_old_tables(b) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(TestAccess::unfreed_old_tables(b), 0u)
      << "b's worker freed the table a nested find on b still held";
  HoldingHash::released().store(true);
  nested.join();
  EXPECT_EQ(found, 103);
  TestAccess::wait_for_growth(b);
  EXPECT_EQ(TestAccess::unfreed_old_tables(b), 0u) << "the old table was never freed";
}

// A thread is held in a callback of map a after that callback called map b;
// map c, which the thread never touches, grows on this thread. c's worker
// must free its old tables while the callback is still held: nothing of c
// can be in that thread's pins.
TEST(Reclamation, ACallbackThatCalledAnotherMapDoesNotHoldBackAThirdMapsFrees) {
  Map a(/*initial_capacity=*/16);
  ASSERT_TRUE(a.insert(1, 1));
  Map b(/*initial_capacity=*/16);
  ASSERT_TRUE(b.insert(2, 2));
  Map c(/*initial_capacity=*/1);
  const HeldCallback held(
      a, [&] { EXPECT_EQ(b.find(2), 2); }, std::chrono::seconds(120));
  for (int k = 0; k < 10000; ++k) ASSERT_TRUE(c.insert(k, k));
  ASSERT_GT(TestAccess::completed(c).growths, 0u);
  // Bounded by a deadline far past any grace period's length; only a pin
  // that wrongly holds back c's frees makes it run out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (TestAccess::unfreed_old_tables(c) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(TestAccess::unfreed_old_tables(c), 0u)
      << "c's old tables waited for a callback of a that had called b";
  EXPECT_FALSE(held.done()) << "the callback was released before c's tables were freed";
}

// How a map is destroyed from inside a callback, and whether that is
// refused: only destroying a map one of whose operations encloses the
// destruction on this thread is.
struct DestroyCase {
  const char* name;
  bool refused;
  // Destroys `victim` from inside operations of `a` (and `b`).
  void (*run)(Map& a, Map& b, Map*& victim);
};

void destroy_now(Map*& victim) {
  delete victim;
  victim = nullptr;
}

const DestroyCase kDestroyCases[] = {
    {"OwnForEach", true,
     [](Map&, Map&, Map*& victim) {
       Map* self = victim;
       self->for_each([&](int, int) {
         if (victim != nullptr) destroy_now(victim);
       });
     }},
    {"OwnForEachInsideAnotherMapsCallback", true,
     [](Map& a, Map&, Map*& victim) {
       a.for_each([&](int, int) {
         Map* self = victim;
         if (self == nullptr) return;
         self->for_each([&](int, int) {
           if (victim != nullptr) destroy_now(victim);
         });
       });
     }},
    {"EnclosingForEachTwoLevelsOut", true,
     [](Map&, Map& b, Map*& victim) {
       Map* self = victim;
       self->for_each([&](int, int) {
         b.for_each([&](int, int) {
           if (victim != nullptr) destroy_now(victim);
         });
       });
     }},
    // The callback's call to another map has returned: the thread is still
    // inside the victim's for_each.
    {"OwnForEachAfterItsCallbackCalledAnotherMap", true,
     [](Map& a, Map&, Map*& victim) {
       Map* self = victim;
       self->for_each([&](int, int) {
         if (victim == nullptr) return;
         (void)a.find(1);
         destroy_now(victim);
       });
     }},
    {"OwnForEachFromAThirdMapsCallbackAfterCallingAnother", true,
     [](Map& a, Map& b, Map*& victim) {
       Map* self = victim;
       self->for_each([&](int, int) {
         if (victim == nullptr) return;
         (void)a.find(1);
         b.for_each([&](int, int) {
           if (victim != nullptr) destroy_now(victim);
         });
       });
     }},
    {"OwnUpsertFunction", true,
     [](Map&, Map&, Map*& victim) {
       Map* self = victim;
       self->upsert(
           5,
           [&](int v) {
             if (victim != nullptr) destroy_now(victim);
             return v;
           },
           0);
     }},
    {"AnotherMapsForEach", false,
     [](Map& a, Map&, Map*& victim) {
       a.for_each([&](int, int) {
         if (victim != nullptr) destroy_now(victim);
       });
     }},
    {"AnotherMapsForEachAfterCallingTheVictim", false,
     [](Map& a, Map&, Map*& victim) {
       a.for_each([&](int, int) {
         if (victim == nullptr) return;
         victim->insert(1000, 1000);
         destroy_now(victim);
       });
     }},
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class DestroyInsideCallback : public ::testing::TestWithParam<DestroyCase> {};

// The victim has grown (its worker has old tables to free), so a destructor
// that waited for a grace period would hang inside the enclosing pin.
void destroy_grown_victim(const DestroyCase& c) {
  Map a(/*initial_capacity=*/16);
  Map b(/*initial_capacity=*/16);
  a.insert(1, 1);
  b.insert(2, 2);
  Map* victim = new Map(/*initial_capacity=*/1);
  for (int k = 0; k < 100; ++k) victim->insert(k, k);
  c.run(a, b, victim);
  if (victim != nullptr) {
    std::fputs("the case never destroyed the victim\n", stderr);
    std::abort();
  }
}

TEST_P(DestroyInsideCallback, IsRefusedExactlyWhenInsideTheMapsOwnOperation) {
  const DestroyCase& c = GetParam();
  if (c.refused) {
    // "fast": the child forks without re-executing the test binary, which an
    // emulator running a foreign binary could not start again; each test
    // runs in a process of its own, so only this thread exists at the fork.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(destroy_grown_victim(c), "must not be destroyed while any of its operations");
  } else {
    destroy_grown_victim(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Reclamation, DestroyInsideCallback, ::testing::ValuesIn(kDestroyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Maps made, grown and destroyed on several threads, some from inside
// another map's callback, while other threads sit in callbacks of a shared
// map that call a second shared map (nested pins for another map) and a
// churn makes that second map replace its tables; the worker yields at the
// seam where it takes a growth. Every value read must be right, and every
// destructor must return (under ThreadSanitizer and AddressSanitizer this is
// the check that no table is freed under a reader).
TEST(EpochStress, MapsComeAndGoBesideCallbacksAndNestedCalls) {
  const int rounds = scaled(200, 20);
  lfm::detail::worker_take_hook.store([] { std::this_thread::yield(); });
  Map a(/*initial_capacity=*/16);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(a.insert(k, k));
  Map b(/*initial_capacity=*/16);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(b.insert(-1 - k, k));
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};

  std::vector<std::thread> threads;
  threads.reserve(5);
  for (int t = 0; t < 2; ++t) {  // sit in a's callbacks, calling b
    threads.emplace_back([&] {
      while (!stop.load()) {
        a.for_each([&](int k, int v) {
          if (k != v) wrong.fetch_add(1);
          for (int i = 0; i < 8; ++i) {
            if (b.find(-1 - i) != i) wrong.fetch_add(1);
            std::this_thread::yield();
          }
        });
      }
    });
  }
  threads.emplace_back([&] {  // churn on b: its worker replaces and frees tables
    for (int k = 0; !stop.load(); k = (k + 1) % 4096) {
      b.insert(k, k);
      if (k >= 64) b.erase(k - 64);
    }
  });
  std::atomic<int> lifecycles_done{0};
  for (int t = 0; t < 2; ++t) {  // maps made and destroyed, half inside a's callback
    threads.emplace_back([&, t] {
      for (int round = 0; round < rounds; ++round) {
        const auto life = [&] {
          auto c = std::make_unique<Map>(/*initial_capacity=*/1);
          for (int k = 0; k < 300; ++k) c->insert(k, k + t);
          for (int k = 0; k < 300; k += 7) {
            if (c->find(k) != k + t) wrong.fetch_add(1);
          }
          c.reset();
        };
        if (round % 2 == 0) {
          life();
        } else {
          bool once = false;
          a.for_each([&](int, int) {
            if (std::exchange(once, true)) return;
            life();
          });
        }
      }
      lifecycles_done.fetch_add(1);
    });
  }
  wait_until("the map lifecycles to end", [&] { return lifecycles_done.load() == 2; });
  stop.store(true);
  for (std::thread& t : threads) t.join();
  lfm::detail::worker_take_hook.store(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
