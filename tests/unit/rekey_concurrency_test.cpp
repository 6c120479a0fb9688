// Re-keying under readers and rebuilds. All keys share one chain, every key
// is stored with itself as its value, and churning threads insert and erase
// distinct keys, so each insert re-keys the chain's dead tail from one key to
// the next (or appends, and tombstones pile up until a rebuild copies the
// chain). Readers must never see a key together with a value word of another
// key's generation (the generation check of read_node): that shows as a key
// found with a value not its own. And once the churn is over only the stable
// key may be left: a late copier of a rebuild that linked a copy of a key
// erased since would bring the key back.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "deadline.hpp"
#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_scale.hpp"

namespace {

using lfm::test::expect_consistent_at_rest;
using lfm::test::run_together;
using lfm::test::scaled;
using lfm::test::wait_until;

// Every key in the chain of slot 0, whatever the capacity: churn over
// distinct keys re-keys the tail of that one chain over and over.
struct OneSlot {
  std::size_t operator()(int) const { return 0; }
};
using OneChainMap = lfm::LockFreeMap<int, int, OneSlot>;

constexpr int kChurners = 3;
constexpr int kReaders = 3;
// Lives in the head all along, so the churned keys live in overflow nodes.
constexpr int kStableKey = -1;

TEST(Rekeying, ChurnInOneChainNeverMixesKeysNorBringsErasedKeysBack) {
  const int rounds = scaled(8, 2);
  const int keys_per_churner = scaled(20000, 2000);
  for (int round = 0; round < rounds; ++round) {
    // 16 heads: the few live entries never start a growth, so every insert
    // takes the re-keying path or appends (and rebuilds drop tombstones).
    OneChainMap map(/*initial_capacity=*/16);
    ASSERT_TRUE(map.insert(kStableKey, kStableKey));
    std::vector<std::atomic<int>> current(kChurners);
    for (int c = 0; c < kChurners; ++c) current[c].store(1 + c * keys_per_churner);
    std::atomic<int> churners_done{0};
    std::atomic<long> failed_owned_ops{0};
    std::atomic<long> wrong_values{0};
    std::atomic<long> stable_missing{0};
    std::atomic<long> wrong_entries{0};
    run_together(kChurners + kReaders, [&](int id) {
      if (id < kChurners) {
        // Keys of its own, each inserted and erased once: every call must
        // succeed, and each insert finds the tail a tombstone of another key.
        for (int i = 0; i < keys_per_churner; ++i) {
          const int key = 1 + id * keys_per_churner + i;
          current[id].store(key);
          if (!map.insert(key, key)) failed_owned_ops.fetch_add(1);
          if (!map.erase(key)) failed_owned_ops.fetch_add(1);
        }
        churners_done.fetch_add(1);
        return;
      }
      for (long pass = 0; churners_done.load() < kChurners; ++pass) {
        for (int c = 0; c < kChurners; ++c) {
          const int key = current[c].load();
          // The churner's key and the one before it: the node it just left.
          for (const int probe : {key, key - 1}) {
            const std::optional<int> found = map.find(probe);
            if (found && *found != probe) wrong_values.fetch_add(1);
          }
        }
        if (map.find(kStableKey) != kStableKey) stable_missing.fetch_add(1);
        if (pass % 64 == 0) {
          for (const auto& [key, value] : map.entries()) {
            if (value != key) wrong_entries.fetch_add(1);
          }
        }
      }
    });
    EXPECT_EQ(wrong_values.load(), 0) << "round " << round << ": find returned another key's value";
    EXPECT_EQ(wrong_entries.load(), 0)
        << "round " << round << ": entries() paired a key with another key's value";
    EXPECT_EQ(stable_missing.load(), 0) << "round " << round << ": the stable key was not found";
    EXPECT_EQ(failed_owned_ops.load(), 0)
        << "round " << round << ": an insert or erase of an owned key failed";
    // Every churned key was erased after its insert: only the stable key is
    // left, and no copy of a growth or rebuild brought an erased key back.
    const std::vector<int> left = map.keys();
    int came_back = kStableKey;
    for (const int key : left) {
      if (key != kStableKey) {
        came_back = key;
        break;
      }
    }
    EXPECT_EQ(left.size(), 1u) << "round " << round << ": " << left.size()
                               << " keys left, not just the stable key (one that came back: "
                               << came_back << ")";
    EXPECT_EQ(map.size(), 1u) << "round " << round;
    if (HasFailure()) return;
    expect_consistent_at_rest(map);
  }
}

// A fixed interleaving of two inserts of one key k, in a chain whose tail is
// k's tombstone. An insert of another key j re-keys that tail and is held
// between the re-key's first two steps (the tail still holds k's bits but
// is j's now); the insert of k (the appender) walks the chain meanwhile,
// meets no node of k, and is held just before it links a node of its own.
// Then j's insert completes, j is erased, and a second insert of k re-keys
// the tail back to k: the tail's key word is again the very word the
// appender read. Released, the appender must find k present, not link a
// second node of k behind the tail (which it did when its CAS compared only
// that word). Both layouts: k and j agree in their low 32 bits in the wide
// one.
enum class Held { kNone, kRekeyer, kAppender };
thread_local Held held_role = Held::kNone;
// 0 nothing held yet; 1 the re-keyer is held; 2 the appender is held too;
// 3 the re-keyer may go on; 4 the appender may go on.
std::atomic<int> stage{0};

void wait_for_stage(int at_least) {
  wait_until("the interleaving's next stage", [at_least] { return stage.load() >= at_least; });
}
void hold_rekeyer() {
  if (held_role != Held::kRekeyer) return;
  held_role = Held::kNone;  // its later re-keys run through
  stage.store(1);
  wait_for_stage(3);
}
void hold_appender() {
  if (held_role != Held::kAppender) return;
  held_role = Held::kNone;
  stage.store(2);
  wait_for_stage(4);
}

template <class K>
struct SlotZero {
  std::size_t operator()(K) const { return 0; }
};

template <class K>
struct AbaKeys {
  K head, k, j;
};

template <class Map, class K>
void two_rekeys_bring_back_the_appenders_word(const AbaKeys<K>& keys) {
  Map map(/*initial_capacity=*/16);  // three keys never start a growth
  ASSERT_TRUE(map.insert(keys.head, 1));
  ASSERT_TRUE(map.insert(keys.k, 2));
  ASSERT_TRUE(map.erase(keys.k));  // the tail: k's tombstone
  stage.store(0);
  lfm::detail::rekey_step_hook.store(&hold_rekeyer);
  lfm::detail::node_take_hook.store(&hold_appender);
  bool rekeyer_added = false;
  bool appender_added = false;
  std::thread rekeyer([&] {
    held_role = Held::kRekeyer;
    rekeyer_added = map.insert(keys.j, 3);
  });
  wait_for_stage(1);
  std::thread appender([&] {
    held_role = Held::kAppender;
    appender_added = map.insert(keys.k, 4);
  });
  wait_for_stage(2);
  stage.store(3);
  rekeyer.join();
  EXPECT_TRUE(rekeyer_added);
  EXPECT_TRUE(map.erase(keys.j));
  const bool second_added = map.insert(keys.k, 5);
  stage.store(4);
  appender.join();
  lfm::detail::rekey_step_hook.store(nullptr);
  lfm::detail::node_take_hook.store(nullptr);

  EXPECT_EQ(int{appender_added} + int{second_added}, 1)
      << "of two inserts of one key, with no erase of it between, exactly one adds it";
  EXPECT_EQ(map.size(), 2u);
  const std::vector<K> listed = map.keys();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), keys.k), 1) << "k has one node";
  EXPECT_TRUE(map.erase(keys.k));
  EXPECT_FALSE(map.find(keys.k).has_value());
  EXPECT_FALSE(map.erase(keys.k)) << "no second node of k is left behind";
  const std::vector<K> left = map.keys();
  EXPECT_EQ(std::count(left.begin(), left.end(), keys.k), 0);
  expect_consistent_at_rest(map);
}

TEST(Rekeying, AnAppendNeverLinksASecondNodeOfItsKeyAfterTheTailIsReKeyedAwayAndBack) {
  {
    SCOPED_TRACE("LockFreeMap<int, int>");
    two_rekeys_bring_back_the_appenders_word<lfm::LockFreeMap<int, int, SlotZero<int>>>(
        AbaKeys<int>{-1, 7, 9});
  }
  {
    SCOPED_TRACE("LockFreeMap<std::uint64_t, std::uint64_t>");
    using K = std::uint64_t;
    two_rekeys_bring_back_the_appenders_word<lfm::LockFreeMap<K, K, SlotZero<K>>>(
        AbaKeys<K>{~K{0}, K{1} << 63 | 5, 5});
  }
}

}  // namespace
