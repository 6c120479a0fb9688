// Re-keying under readers and rebuilds. All keys share one chain, every key
// is stored with itself as its value, and churning threads insert and erase
// distinct keys, so each insert re-keys the chain's dead tail from one key to
// the next (or appends, and tombstones pile up until a rebuild copies the
// chain). Readers must never see a key together with a value word of another
// key's generation (the generation check of read_node): that shows as a key
// found with a value not its own. And once the churn is over only the stable
// key may be left: a late copier of a rebuild that linked a copy of a key
// erased since would bring the key back.

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_scale.hpp"

namespace {

using lfm::test::expect_consistent_at_rest;
using lfm::test::run_together;
using lfm::test::scaled;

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

}  // namespace
