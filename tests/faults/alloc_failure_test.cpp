// Allocation failure at every allocation point of a scripted workload.
//
// The workload covers overflow nodes (colliding keys), a growth (its table,
// bucket array and thread start), copies made by helping inserts and by the
// gates of insert, update and erase, a same-size rebuild, and the result
// vectors of keys() and entries(). It is run once for each n = 1, 2, ...
// with the n-th allocation of the test thread failing, until a run passes
// without reaching n. Each run checks that std::bad_alloc comes out of the
// operation that allocated, and that this operation changed nothing; that
// every other result matches a shadow map of the acknowledged operations;
// that the map at rest holds exactly the shadow's entries with a sound chain
// structure; that it keeps working afterwards; and that every bucket and
// table is freed.
//
// Repeatability. Only the test thread fails; the worker never does. The
// worker is held at its first allocation (see alloc_faults.hpp),
// and the test thread, before allocating during a growth, waits until the
// worker is held there (or the growth is over). So the copying
// that needs memory is done by the test thread, in the same order in every
// run, up to the injected failure. The one race left is which of the two
// strides of the 256-slot table the worker takes first; both halves of the
// key layout are mirror images (key + one stride, kStride = 128 chains), and
// operations during that growth address the held half first, then the
// other, so the allocation sequence is the same either way. (This leans on
// the map handing out old chains in strides of kStride; the sweeps check
// that every run saw the same number of allocations.) A rebuild is asked for
// at the end of an insert, which does not help, and the test waits before
// its next operation, so the worker always takes the first stride.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"
#include "deadline.hpp"
#include "leak_guard.hpp"
#include "map_checks.hpp"
#include "test_access.hpp"

namespace {

using Map = lfm::LockFreeMap<int, int>;
using lfm::TestAccess;
using lfm::test::ExpectNoTableOrBucketLeft;
using lfm::test::wait_until;
namespace alloc = lfm::test::alloc;

// The old chains one copier takes at a time: the workload's table of 256
// slots is two strides, one half of its key layout in each.
constexpr int kStride = static_cast<int>(TestAccess::kStride);

// Head-slot arrays of 2 MiB or more are mapped from the system as zero pages,
// which the replacement operators do not see (smaller ones come from a
// cache-line-aligned operator new). Through the map's allocation seam each
// mapped array first makes such a request of its own, so it
// is an allocation point like any other: a failure injected there fails the
// array.
[[maybe_unused]] const bool kArraysAreAllocationPoints = [] {
  lfm::detail::array_allocation_hook.store([] {
    constexpr std::align_val_t kAlignment{64};
    ::operator delete(::operator new(2 * sizeof(lfm::detail::NarrowBucket), kAlignment),
                      kAlignment);
  });
  return true;
}();

// ---------------------------------------------------------------------------
// The harness itself: every form of operator new honours arm().

TEST(AllocFaults, EveryFormOfNewFailsExactlyTheArmedAllocation) {
  struct Form {
    const char* name;
    void* (*allocate)();
    void (*release)(void*);
    bool nothrow;
    std::size_t alignment;
  };
  const Form forms[] = {
      {"new", [] { return ::operator new(24); }, [](void* p) { ::operator delete(p); }, false, 0},
      {"new[]", [] { return ::operator new[](24); }, [](void* p) { ::operator delete[](p); }, false,
       0},
      {"new nothrow", [] { return ::operator new(24, std::nothrow); },
       [](void* p) { ::operator delete(p); }, true, 0},
      {"new[] nothrow", [] { return ::operator new[](24, std::nothrow); },
       [](void* p) { ::operator delete[](p); }, true, 0},
      {"aligned new", [] { return ::operator new (32, std::align_val_t{64}); },
       [](void* p) { ::operator delete (p, std::align_val_t{64}); }, false, 64},
      {"aligned new[]", [] { return ::operator new[](32, std::align_val_t{64}); },
       [](void* p) { ::operator delete[](p, std::align_val_t{64}); }, false, 64},
      {"aligned new nothrow",
       [] { return ::operator new (32, std::align_val_t{64}, std::nothrow); },
       [](void* p) { ::operator delete (p, std::align_val_t{64}, std::nothrow); }, true, 64},
      {"aligned new[] nothrow",
       [] { return ::operator new[](32, std::align_val_t{64}, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t{64}, std::nothrow); }, true, 64},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::int64_t live_before = alloc::live_aligned();
    alloc::arm(3);
    void* first = nullptr;
    void* second = nullptr;
    void* third = nullptr;
    void* fourth = nullptr;
    bool fired_early = false;
    bool threw = false;
    {
      const alloc::Counted counted;
      first = form.allocate();
      second = form.allocate();
      fired_early = alloc::fired();
      try {
        third = form.allocate();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      fourth = form.allocate();  // one-shot: later allocations succeed
    }
    alloc::disarm();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(fourth, nullptr);
    EXPECT_FALSE(fired_early);
    EXPECT_EQ(threw, !form.nothrow);
    EXPECT_EQ(third, nullptr);
    EXPECT_TRUE(alloc::fired());
    EXPECT_EQ(alloc::failed_request().alignment, form.alignment);
    EXPECT_EQ(alloc::allocations_since_arm(), 4u);
    if (form.alignment != 0) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % form.alignment, 0u);
      EXPECT_EQ(alloc::live_aligned(), live_before + 3);
    }
    for (void* p : {first, second, fourth}) form.release(p);
    EXPECT_EQ(alloc::live_aligned(), live_before);
  }
}

TEST(AllocFaults, OtherThreadsNeverFailAndCanBeHeld) {
  std::atomic<bool> go{false};
  std::thread unarmed([&] {
    wait_until("the test thread to arm its allocations", [&] { return go.load(); });
    void* p = ::operator new(16);  // not armed on this thread (a call: never elided)
    ::operator delete(p);
  });
  alloc::arm(1);
  go.store(true);
  unarmed.join();
  EXPECT_FALSE(alloc::fired());
  alloc::disarm();

  alloc::hold_other_threads();
  std::atomic<bool> done{false};
  std::thread other([&] {
    void* p = ::operator new(16);
    ::operator delete(p);
    done.store(true);
  });
  wait_until("the other thread to be held at its allocation",
             [] { return alloc::held_threads() != 0; });
  EXPECT_FALSE(done.load());
  alloc::release_other_threads();
  other.join();
  EXPECT_TRUE(done.load());
}

// ---------------------------------------------------------------------------
// Construction: the table and its bucket array.

// What a failed allocation was, judged by its request.
enum class Kind { kNode, kTable, kBucketArray, kPlain };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::kNode: return "node";
    case Kind::kTable: return "table";
    case Kind::kBucketArray: return "bucket array";
    case Kind::kPlain: return "plain";
  }
  return "?";
}

// Tables, bucket arrays and the segments of a node region are all
// cache-line aligned; only a table has a table's size. A node take is the
// stand-in request of its own alignment that every take makes under
// EveryNodeTakeAllocates; a segment, made by the first take of a position in
// it, counts with the arrays.
using NarrowTable = lfm::detail::Table<lfm::detail::NarrowLayout>;
Kind kind_of(alloc::Request r) {
  constexpr std::size_t kCacheLine = 64;
  if (r.alignment == alignof(NarrowTable) && r.size == sizeof(NarrowTable)) return Kind::kTable;
  if (r.alignment == TestAccess::kNodeStandInAlignment) return Kind::kNode;
  if (r.alignment == kCacheLine) return Kind::kBucketArray;
  return Kind::kPlain;
}

TEST(AllocFailure, ConstructionFailsCleanlyAtEveryAllocation) {
  for (std::uint64_t capacity : {std::uint64_t{1}, std::uint64_t{256}, std::uint64_t{1} << 16}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    const ExpectNoTableOrBucketLeft no_leak;
    std::uint64_t n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 100u) << "construction never completed";
      const ExpectNoTableOrBucketLeft no_leak_here("failure at allocation " + std::to_string(n));
      alloc::arm(n);
      try {
        std::optional<alloc::Counted> counted(std::in_place);
        Map map(capacity);
        counted.reset();
        alloc::disarm();
        // No failure left to hit: the map must work.
        EXPECT_FALSE(alloc::fired());
        EXPECT_EQ(TestAccess::capacity(map), capacity);
        EXPECT_TRUE(map.insert(1, 10));
        EXPECT_EQ(map.find(1), 10);
        break;
      } catch (const std::bad_alloc&) {
        alloc::disarm();
        EXPECT_TRUE(alloc::fired());
      }
    }
    EXPECT_GE(n, 3u) << "expected the table and its bucket array to be allocation points";
  }
}

// ---------------------------------------------------------------------------
// The start of a growth, at both sizes of target: one that is allocated and
// written empty, and one so large that it is mapped as zero pages (so a
// failed start unmaps a target that was never touched).

TEST(AllocFailure, GrowthStartFailsCleanlyAtEveryAllocation) {
  for (std::uint64_t capacity : {std::uint64_t{4}, std::uint64_t{1} << 15}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    const ExpectNoTableOrBucketLeft no_leak;
    {
      Map map(capacity);
      // One key per slot up to the growth threshold: copying them needs no
      // node, so the growing insert allocates only for the growth itself.
      int fill = 0;
      while (static_cast<double>(fill + 1) / static_cast<double>(capacity) <= 0.75) {
        ASSERT_TRUE(map.insert(fill, fill));
        ++fill;
      }
      const int key = static_cast<int>(capacity) - 1;  // an empty slot
      ASSERT_GT(key, fill - 1);
      const void* table = TestAccess::table_identity(map);
      std::set<Kind> failed_kinds;
      for (std::uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 100u) << "the growing insert never completed";
        ExpectNoTableOrBucketLeft failed_start_left_nothing(
            "the failed start leaked (failing allocation " + std::to_string(n) + ")");
        alloc::arm(n);
        bool threw = false;
        bool added = false;
        try {
          const alloc::Counted counted;
          added = map.insert(key, -1);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        alloc::disarm();
        if (!threw) {
          failed_start_left_nothing.dismiss();  // the growth keeps its target
          EXPECT_FALSE(alloc::fired()) << "a failure vanished";
          EXPECT_TRUE(added);
          break;
        }
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        ASSERT_TRUE(alloc::fired());
        failed_kinds.insert(kind_of(alloc::failed_request()));
        EXPECT_FALSE(TestAccess::growth_running(map)) << "a failed start left a growth behind";
        EXPECT_EQ(TestAccess::table_identity(map), table);
        EXPECT_EQ(map.find(key), std::nullopt);
        EXPECT_EQ(map.size(), static_cast<std::uint64_t>(fill));
      }
      EXPECT_EQ(failed_kinds, (std::set<Kind>{Kind::kTable, Kind::kBucketArray, Kind::kPlain}))
          << "expected the table, its array and the thread start as allocation points";
      TestAccess::wait_for_growth(map);
      EXPECT_EQ(TestAccess::capacity(map), 2 * capacity);
      EXPECT_EQ(map.size(), static_cast<std::uint64_t>(fill) + 1);
      EXPECT_EQ(map.find(key), -1);
      EXPECT_EQ(map.keys().size(), static_cast<std::size_t>(fill) + 1);
      for (int k = 0; k < fill; ++k) ASSERT_EQ(map.find(k), k);
    }
  }
}

// ---------------------------------------------------------------------------
// The scripted workload.

enum class OpType { kInsert, kFind, kUpdate, kErase, kKeys, kEntries };

const char* name_of(OpType type) {
  switch (type) {
    case OpType::kInsert: return "insert";
    case OpType::kFind: return "find";
    case OpType::kUpdate: return "update";
    case OpType::kErase: return "erase";
    case OpType::kKeys: return "keys";
    case OpType::kEntries: return "entries";
  }
  return "?";
}

// Where one injected failure landed.
struct Landing {
  OpType op;
  Kind kind;
  bool during_growth;  // a growth ran when the operation began
  bool propagated;     // the operation threw (false: the map dropped it)
  bool operator<(const Landing& o) const {
    return std::tie(op, kind, during_growth, propagated) <
           std::tie(o.op, o.kind, o.during_growth, o.propagated);
  }
};

std::string describe(const Landing& l) {
  return std::string(name_of(l.op)) + " / " + name_of(l.kind) +
         (l.during_growth ? " / during growth" : " / no growth") +
         (l.propagated ? " / thrown" : " / dropped");
}

// The test thread's wait before it allocates a node during a growth (a copy,
// or its own node after a gate): until the worker is held
// at an allocation, or the growth is over. The worker copies every
// chain in turn, so it either meets an allocation or finishes the growth:
// this never waits forever. Other requests (a growth's table and thread,
// result vectors) do not wait: the table is allocated while the growth is
// being started, before the worker takes the growth.
void wait_for_held_copier(void* context, alloc::Request request) {
  if (kind_of(request) != Kind::kNode) return;
  const Map& map = *static_cast<const Map*>(context);
  wait_until("the worker to be held at an allocation, or the growth to end",
             [&] { return !TestAccess::growth_running(map) || alloc::held_threads() != 0; });
}

// Runs one workload against one map with the n-th allocation failing
// (n == 0: none), checking every step.
class WorkloadRun {
  struct Op {
    OpType type;
    int key;
    int value;
  };

 public:
  explicit WorkloadRun(std::uint64_t n) : map_(kInitialCapacity), n_(n) {
    hold();
    alloc::arm(n_);
  }

  // Never leaves the worker held behind. A growth that does not settle
  // within the wait's deadline leaves nothing sound to return to: stop here.
  ~WorkloadRun() {
    try {
      settle_fully();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "WorkloadRun: %s\n", e.what());
      std::abort();
    }
  }

  WorkloadRun(const WorkloadRun&) = delete;
  WorkloadRun& operator=(const WorkloadRun&) = delete;

  static constexpr std::uint64_t kInitialCapacity = 256;
  static_assert(kInitialCapacity == 2 * TestAccess::kStride,
                "the key layout puts one half in each of the table's two strides");

  bool insert(int k, int v) { return apply({OpType::kInsert, k, v}); }
  bool find(int k) { return apply({OpType::kFind, k, 0}); }
  bool update(int k, int v) { return apply({OpType::kUpdate, k, v}); }
  bool erase(int k) { return apply({OpType::kErase, k, 0}); }
  bool keys() { return apply({OpType::kKeys, 0, 0}); }
  bool entries() { return apply({OpType::kEntries, 0, 0}); }

  // During the first growth: 0 or kStride, the half of the old table whose
  // stride the worker holds (0 when no growth runs).
  int held_half() const {
    if (!TestAccess::growth_running(map_)) return 0;
    for (int half : {0, kStride}) {
      const auto nodes = TestAccess::chain(map_, static_cast<std::uint64_t>(half) + 9);
      if (!nodes.empty() && !nodes.front().frozen) return half;
    }
    return 0;
  }

  Map& map() { return map_; }
  const std::map<int, int>& shadow() const { return shadow_; }
  std::optional<Landing> landing() const { return landing_; }
  bool fired() const { return landing_.has_value(); }

  // Holds the worker at its allocations, and makes the test thread
  // wait for one to be held before it allocates during a growth.
  void hold() {
    alloc::hold_other_threads();
    alloc::set_before_allocation(&wait_for_held_copier, &map_);
  }

  // From now on, the worker runs freely.
  void stop_holding() {
    holding_ = false;
    settle_fully();
  }

  // Lets the worker go and waits until no growth runs.
  void settle_fully() {
    alloc::set_before_allocation(nullptr, nullptr);
    alloc::release_other_threads();
    TestAccess::wait_for_growth(map_);
  }

  // The map at rest equals the shadow, entry for entry and chain by chain.
  void expect_at_rest_equals_shadow() {
    settle_fully();
    ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map_, shadow_));
    // Every key the workload touched, the absent ones too.
    for (int k : universe_) {
      const auto it = shadow_.find(k);
      ASSERT_EQ(map_.find(k), it == shadow_.end() ? std::nullopt : std::optional<int>(it->second))
          << "key " << k;
    }
    // Chains: every node in its key's slot, none pending or frozen in the
    // current table, no key live twice.
    const std::uint64_t capacity = TestAccess::capacity(map_);
    std::uint64_t live_nodes = 0;
    for (std::uint64_t slot = 0; slot < capacity; ++slot) {
      std::set<std::uint32_t> live_keys;
      for (const TestAccess::Node& node : TestAccess::chain(map_, slot)) {
        const int key = static_cast<int>(node.key_bits);
        ASSERT_EQ(TestAccess::slot_of(map_, key, capacity), slot) << "key " << key;
        ASSERT_NE(node.state, TestAccess::State::kPending) << "key " << key;
        ASSERT_FALSE(node.frozen) << "key " << key << " frozen in the current table";
        if (node.state == TestAccess::State::kLive) {
          ASSERT_TRUE(live_keys.insert(node.key_bits).second) << "key " << key << " live twice";
          ++live_nodes;
        }
      }
    }
    EXPECT_EQ(live_nodes, shadow_.size());
  }

 private:
  std::optional<int> expected_find(int k) const {
    const auto it = shadow_.find(k);
    return it == shadow_.end() ? std::nullopt : std::optional<int>(it->second);
  }

  // Runs one operation and checks it; returns the operation's bool result
  // (false if it threw).
  bool apply(const Op& op) {
    universe_.insert(op.key);
    const bool growing = TestAccess::growth_running(map_);
    const bool fired_before = alloc::fired();
    bool threw = false;
    bool result = false;
    std::vector<int> keys;
    std::vector<std::pair<int, int>> entries;
    std::optional<int> found;
    try {
      const alloc::Counted counted;
      switch (op.type) {
        case OpType::kInsert: result = map_.insert(op.key, op.value); break;
        case OpType::kFind: found = map_.find(op.key); break;
        case OpType::kUpdate: result = map_.update(op.key, op.value); break;
        case OpType::kErase: result = map_.erase(op.key); break;
        case OpType::kKeys: keys = map_.keys(); break;
        case OpType::kEntries: entries = map_.entries(); break;
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name_of(op.type) << "(" << op.key << ") threw " << e.what();
    }
    const bool fired_here = !fired_before && alloc::fired();
    if (fired_here) {
      alloc::disarm();  // the rest of the workload runs without failures
      landing_ = Landing{op.type, kind_of(alloc::failed_request()), growing, threw};
    }
    SCOPED_TRACE(testing::Message() << name_of(op.type) << "(" << op.key << ", " << op.value
                                    << "), failing allocation " << n_);
    if (threw) {
      EXPECT_TRUE(fired_here) << "std::bad_alloc without an injected failure";
      EXPECT_NE(op.type, OpType::kFind) << "find allocates nothing";
      // The operation did not take effect: the shadow stays as it is.
    } else {
      if (fired_here) {
        // Only the advisory rebuild request may swallow a failure, and only
        // after its insert took effect.
        EXPECT_EQ(op.type, OpType::kInsert) << "a failed allocation vanished";
        EXPECT_TRUE(op.type == OpType::kInsert && !shadow_.count(op.key))
            << "dropped failure in an insert that did not add";
        EXPECT_NE(kind_of(alloc::failed_request()), Kind::kNode) << "a node allocation vanished";
        EXPECT_FALSE(TestAccess::growth_running(map_)) << "rebuild started though it failed";
      }
      check_result(op, result, found, keys, entries);
    }
    if (op.type != OpType::kKeys && op.type != OpType::kEntries) {
      EXPECT_EQ(map_.find(op.key), expected_find(op.key)) << "find after the operation";
    }
    EXPECT_EQ(map_.size(), shadow_.size());
    settle_step();
    return result;
  }

  void check_result(const Op& op, bool result, const std::optional<int>& found,
                    std::vector<int>& keys, std::vector<std::pair<int, int>>& entries) {
    const bool present = shadow_.count(op.key) != 0;
    switch (op.type) {
      case OpType::kInsert:
        EXPECT_EQ(result, !present);
        if (!present) shadow_[op.key] = op.value;
        break;
      case OpType::kFind: EXPECT_EQ(found, expected_find(op.key)); break;
      case OpType::kUpdate:
        EXPECT_EQ(result, present);
        if (present) shadow_[op.key] = op.value;
        break;
      case OpType::kErase:
        EXPECT_EQ(result, present);
        shadow_.erase(op.key);
        break;
      case OpType::kKeys: {
        std::sort(keys.begin(), keys.end());
        std::vector<int> expected;
        for (const auto& kv : shadow_) expected.push_back(kv.first);
        EXPECT_EQ(keys, expected);
        break;
      }
      case OpType::kEntries: {
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::pair<int, int>>(shadow_.begin(), shadow_.end())));
        break;
      }
    }
  }

  // Between operations: with no growth running, let the worker finish (so
  // the next growth starts from a clean state); with one running, wait until
  // the worker is held, so the next operation finds the same state in every
  // run.
  void settle_step() {
    if (!holding_) return;
    wait_until("the worker to be held at an allocation, or the growth to end",
               [&] { return !TestAccess::growth_running(map_) || alloc::held_threads() > 0; });
    if (!TestAccess::growth_running(map_)) {
      alloc::release_other_threads();
      TestAccess::wait_for_growth(map_);
      alloc::hold_other_threads();
    }
  }

  Map map_;
  std::uint64_t n_;
  std::map<int, int> shadow_;
  std::set<int> universe_;
  std::optional<Landing> landing_;
  bool holding_ = true;
};

// Milestones of the workload, recorded by the run without a failure.
struct Milestones {
  bool grew = false;     // the first growth ran and ended at 512 slots
  bool rebuilt = false;  // the rebuild replaced the 512-slot table by another one
};

// The workload. Layout in the 256-slot table, per half b in {0, kStride}:
//   chain b+0: b, b+512        one copy needs a node at 512 slots
//   chain b+1: b+1, b+257      split over two slots at 512: no node needed
//   chain b+2: b+2, b+514, b+1026        two copies need nodes
//   chain b+3: b+3, erased     a tombstone: not copied
//   chain b+6: b+6, b+518      copied by entries() at the end of the growth
//   chain b+8: b+8, b+520      copied by an erase's gate
//   chains b+9 .. b+93: one key each
// That is 96 live keys per half, 192 in all: the insert of key 4 (an empty
// chain, so its own gate copies nothing) starts the growth to 512 slots.
void workload(WorkloadRun& r, Milestones& m) {
  for (int b : {0, kStride}) {
    for (int k : {b, b + 512, b + 1, b + 257, b + 2, b + 514, b + 1026, b + 3, b + 6, b + 518,
                  b + 8, b + 520}) {
      r.insert(k, k + 1);
    }
    r.insert(b + 512, -1);  // present: no effect
    r.update(b + 514, -(b + 514));
    r.erase(b + 3);
    r.find(b + 3);
    r.update(b + 3, 0);  // absent
    r.erase(b + 3);      // absent
  }
  r.keys();
  r.entries();
  for (int b : {0, kStride}) {
    for (int k = b + 9; k <= b + 93; ++k) r.insert(k, k + 1);
  }
  const void* first_table = TestAccess::table_identity(r.map());

  // The growth to 512 slots.
  r.insert(4, 5);
  const int held = r.held_half();
  for (int b : {held, kStride - held}) {
    r.find(b + 512);        // the old chain still answers
    r.update(b + 2, 77);    // gate copies chain b+2: two nodes
    r.erase(b + 520);       // gate copies chain b+8: one node
    r.erase(b + 257);       // gate copies chain b+1: no node
    r.insert(b + 1538, 1);  // chain b+2 is copied: own node only
    r.insert(b + 1024, 2);  // gate copies chain b+0 (started by the copier), then own node
    r.update(b + 9, 99);    // single-key chain
    r.insert(b + 2, 0);     // present
  }
  r.entries();  // copies what is left, chain b+6 included, and ends the growth
  r.settle_fully();
  m.grew =
      TestAccess::capacity(r.map()) == 512 && TestAccess::table_identity(r.map()) != first_table;
  const void* grown_table = TestAccess::table_identity(r.map());
  r.hold();

  // Keys of chain 7 (7, 519, 1031, ...) leave seven tombstones, each
  // inserted before the one before it is erased (so every insert appends
  // behind a live tail); then an insert walks past them and re-keys the dead
  // tail, eight dead nodes, and asks for a same-size rebuild. The worker
  // takes the first stride and is held in chain 0 (0, 512, 1024: two nodes
  // to copy).
  const auto chain7_key = [](int i) { return 7 + 512 * i; };
  r.insert(chain7_key(0), 700);  // the head of chain 7
  for (int i = 1; i <= 7; ++i) {
    r.insert(chain7_key(i), 700 + i);  // walks past i - 1 tombstones
    r.erase(chain7_key(i - 1));
  }
  r.erase(chain7_key(7));
  r.insert(chain7_key(8), 708);  // eight dead nodes: asks for the rebuild
  r.find(512);                   // old chain 0 still answers
  r.insert(300, 3);              // helps: copies stride 1
  r.update(1024, 4);             // gate copies the rest of chain 0
  r.erase(chain7_key(8));        // gate copies chain 7: only its live node
  r.insert(chain7_key(0), 9);
  r.keys();  // copies what is left and ends the rebuild
  r.settle_fully();
  m.rebuilt =
      TestAccess::capacity(r.map()) == 512 && TestAccess::table_identity(r.map()) != grown_table;
  r.hold();

  // At rest again.
  r.update(chain7_key(0), 10);
  r.erase(300);
  r.keys();
  r.entries();
}

// After the workload, with no failures left: the map still works, through a
// growth to 1024 slots.
void later_operations(WorkloadRun& r) {
  alloc::disarm();
  r.stop_holding();
  // Each insert waits for a growth it started: a growth check that read the
  // old table while a growth was completing would ask for one more doubling
  // (the growth policy allows that), which would make the end capacity vary.
  for (int k = 5000; k < 5250; ++k) {
    r.insert(k, k);
    r.settle_fully();
  }
  for (int k = 5000; k < 5250; k += 3) r.erase(k);
  for (int k = 5001; k < 5250; k += 3) r.update(k, -k);
  r.insert(5001, 0);
  // A growth check against the settled table: with 300+ entries in 512
  // slots, this grows to 1024 unless a growth did so already.
  r.settle_fully();
  r.insert(6000, 6);
  r.settle_fully();
}

TEST(AllocFailure, EveryAllocationPointOfTheWorkloadFailsCleanly) {
  // Each place that makes a node is an allocation point, wherever its
  // position falls in a segment.
  const TestAccess::EveryNodeTakeAllocates every_node_take_allocates;
  std::map<Landing, int> landings;
  constexpr int kSweeps = 2;  // a second sweep sees the other half held first, if it can
  std::uint64_t points = 0;
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 5000u) << "the workload never ran out of allocations";
      Milestones milestones;
      bool fired = false;
      std::optional<Landing> landing;
      {
        const ExpectNoTableOrBucketLeft no_leak("buckets or tables leaked");
        WorkloadRun run(n);
        workload(run, milestones);
        fired = run.fired();
        landing = run.landing();
        if (!fired) {
          // The clean run must really have grown and rebuilt.
          EXPECT_TRUE(milestones.grew) << "the workload did not grow to 512 slots";
          EXPECT_TRUE(milestones.rebuilt) << "the workload did not rebuild";
        } else {
          ++landings[*run.landing()];
        }
        run.expect_at_rest_equals_shadow();
        later_operations(run);
        run.expect_at_rest_equals_shadow();
        EXPECT_EQ(TestAccess::capacity(run.map()), 1024u) << "size " << run.map().size();
      }
      if (testing::Test::HasFailure()) {
        FAIL() << "stopped at failing allocation " << n << " of sweep " << sweep << " ("
               << (landing ? describe(*landing) : std::string("no failure")) << ")";
      }
      if (!fired) {
        if (sweep == 0) points = n - 1;
        EXPECT_EQ(n - 1, points) << "the sweeps saw different numbers of allocations";
        break;
      }
    }
  }
  std::printf("allocation points of the workload: %llu\n", static_cast<unsigned long long>(points));
  for (const auto& [landing, count] : landings) {
    std::printf("  %-50s %d\n", describe(landing).c_str(), count);
  }
  // The workload must reach every kind of allocation point it claims to.
  const Landing required[] = {
      {OpType::kInsert, Kind::kNode, false, true},          // overflow node
      {OpType::kInsert, Kind::kTable, false, true},         // growth: table
      {OpType::kInsert, Kind::kBucketArray, false, true},   // growth: bucket array
      {OpType::kInsert, Kind::kPlain, false, true},         // growth: thread start
      {OpType::kInsert, Kind::kTable, false, false},        // rebuild: table, dropped
      {OpType::kInsert, Kind::kBucketArray, false, false},  // rebuild: bucket array, dropped
      {OpType::kInsert, Kind::kPlain, false, false},        // rebuild: thread start, dropped
      {OpType::kInsert, Kind::kNode, true, true},           // helping, gate or own node
      {OpType::kUpdate, Kind::kNode, true, true},           // update's gate
      {OpType::kErase, Kind::kNode, true, true},            // erase's gate
      {OpType::kKeys, Kind::kNode, true, true},             // keys() finishing a growth
      {OpType::kEntries, Kind::kNode, true, true},          // entries() finishing a growth
      {OpType::kKeys, Kind::kPlain, false, true},           // keys() result
      {OpType::kEntries, Kind::kPlain, false, true},        // entries() result
  };
  for (const Landing& l : required) {
    EXPECT_GT(landings.count(l), 0u) << "no failure landed at " << describe(l);
  }
}

}  // namespace
