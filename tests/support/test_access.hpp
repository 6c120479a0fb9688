#pragma once

// Test-only access to the map's internals: table capacity, growth state,
// chain contents, and a seam that makes the start of a migration thread fail.

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

namespace lfm {

struct TestAccess {
  enum class State { kPending, kLive, kDeleted };

  // An insert that walks past this many tombstones asks for a rebuild.
  static constexpr unsigned kTombstoneRebuildThreshold =
      LockFreeMap<int, int>::kTombstoneRebuildThreshold;
  struct Node {
    std::uint32_t key_bits;
    State state;
    bool frozen;
  };

  template <class Map>
  static std::uint64_t capacity(const Map& map) {
    return map.table.load()->capacity;
  }

  // Identifies the current table: changes exactly when a growth or rebuild
  // completes.
  template <class Map>
  static const void* table_identity(const Map& map) {
    return map.table.load();
  }

  template <class Map>
  static bool growth_running(const Map& map) {
    return map.growth_requested.load() || map.new_table.load() != nullptr;
  }

  // Blocks until no migration thread of the map runs (the growth is
  // complete and the old table freed).
  template <class Map>
  static void wait_for_growth(const Map& map) {
    while (map.migration_threads.load() != 0 || map.growth_requested.load()) {
      std::this_thread::yield();
    }
  }

  template <class Map, class Key>
  static std::uint64_t slot_of(const Map& map, const Key& key, std::uint64_t capacity) {
    return map.hash(key, capacity);
  }

  // The claimed nodes of one chain of the current table, head first.
  // Only while the map is quiescent.
  template <class Map>
  static std::vector<Node> chain(const Map& map, std::uint64_t slot) {
    std::vector<Node> nodes;
    const Table* t = map.table.load();
    for (const Bucket* cur = &t->buckets[slot]; cur != nullptr && cur != Bucket::frozen_tail();
         cur = cur->next.load()) {
      const std::uint64_t key_word = cur->key_word.load();
      if ((key_word & detail::kClaimed) == 0) continue;
      const std::uint64_t value_word = cur->value_word.load();
      const std::uint64_t state = detail::state_of(value_word);
      nodes.push_back({detail::payload(key_word),
                       state == detail::kLive      ? State::kLive
                       : state == detail::kDeleted ? State::kDeleted
                                                   : State::kPending,
                       detail::is_frozen(value_word)});
    }
    return nodes;
  }

  // Every claimed bucket of the current table (heads and overflow nodes,
  // tombstones included): the map's memory in entries. Only while quiescent.
  template <class Map>
  static std::uint64_t node_count(const Map& map) {
    std::uint64_t total = 0;
    const std::uint64_t cap = capacity(map);
    for (std::uint64_t slot = 0; slot < cap; ++slot) total += chain(map, slot).size();
    return total;
  }

  // While alive, every overflow node a table makes gets a block (an
  // allocation) of its own, as a node-by-node allocator would.
  class OneNodePerBlock {
   public:
    OneNodePerBlock() { detail::fixed_block_nodes.store(1); }
    ~OneNodePerBlock() { detail::fixed_block_nodes.store(0); }
    OneNodePerBlock(const OneNodePerBlock&) = delete;
    OneNodePerBlock& operator=(const OneNodePerBlock&) = delete;
  };

  // While alive, every attempt to start a migration thread fails with the
  // platform's thread-start error.
  class FailThreadStarts {
   public:
    FailThreadStarts() { detail::thread_start_hook.store(&fail); }
    ~FailThreadStarts() { detail::thread_start_hook.store(nullptr); }
    FailThreadStarts(const FailThreadStarts&) = delete;
    FailThreadStarts& operator=(const FailThreadStarts&) = delete;

   private:
    static void fail() {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused by test");
    }
  };
};

}  // namespace lfm
