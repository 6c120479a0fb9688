#pragma once

// Test-only access to the map's internals: table capacity, growth state,
// chain contents, and a seam that makes the start of the worker thread fail.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <lock_free_map/lock_free_map.hpp>

namespace lfm {

struct TestAccess {
  enum class State { kPending, kLive, kDeleted, kRekeying, kFree };

  // An insert that walks past this many tombstones asks for a rebuild.
  static constexpr unsigned kTombstoneRebuildThreshold =
      LockFreeMap<int, int>::kTombstoneRebuildThreshold;
  // Old chains an inserter copies, in one stride, when it finds a growth
  // running; the worker takes strides of the same length.
  static constexpr std::uint64_t kStride = decltype(LockFreeMap<int, int>::growth)::kStride;
  struct Node {
    std::uint64_t key_bits;  // the key's bits, zero-extended
    State state;
    bool frozen;
  };

  // True if the map keeps an entry in two 64-bit words (keys and values of
  // up to 32 bits), false if in two pairs of them.
  template <class Map>
  static constexpr bool narrow() {
    return Map::kNarrow;
  }

  // Head slots of the current table. Pinned for the map, so that it may run
  // beside operations (the soak tool reads it while they run): the worker
  // may free the table it loads otherwise.
  template <class Map>
  static std::uint64_t capacity(const Map& map) {
    detail::EpochGuard guard(&map.growth);
    return map.growth.table.load()->capacity;
  }

  // Head slots of the table that takes new entries: a running growth's
  // target, else the current table.
  template <class Map>
  static std::uint64_t active_capacity(const Map& map) {
    detail::EpochGuard guard(&map.growth);  // the table stays allocated while it is read
    return map.growth.active_table()->capacity;
  }

  // Identifies the current table: changes exactly when a growth or rebuild
  // completes.
  template <class Map>
  static const void* table_identity(const Map& map) {
    return map.growth.table.load();
  }

  // Growths completed since construction, by kind (doublings, same-size
  // rebuilds, halvings).
  template <class Map>
  static auto completed(const Map& map) {
    return map.growth.completed();
  }

  // The whole-map erase_if, also calling on_erased(key, value) for each entry
  // it erased, with the value it erased: what a recorded round needs to
  // know, key by key.
  template <class Map, class Pred, class OnErased>
  static std::uint64_t erase_if_reporting(Map& map, Pred pred, OnErased on_erased) {
    return map.erase_each_if(pred, on_erased);
  }

  template <class Map>
  static bool growth_running(const Map& map) {
    return map.growth.growth_running.load() || map.growth.new_table.load() != nullptr;
  }

  // True while the map's worker thread runs or a growth is queued for it.
  template <class Map>
  static bool worker_busy(Map& map) {
    std::lock_guard<std::mutex> lock(map.growth.resize_mutex);
    return map.growth.worker_running || !map.growth.queued_growths.empty();
  }

  // Blocks until the map is idle: no growth runs and its worker has finished
  // (every old table freed). Throws, rather than hanging the test, if that
  // takes longer than a minute.
  template <class Map>
  static void wait_for_growth(Map& map) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (growth_running(map) || worker_busy(map)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(
            "wait_for_growth: the map's growth or worker is still busy after a minute");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  template <class Map, class Key>
  static std::uint64_t slot_of(const Map& map, const Key& key, std::uint64_t capacity) {
    return map.head_index(key, capacity);
  }

  // The claimed nodes of one chain of the current table, head first.
  // Only while the map is quiescent.
  template <class Map>
  static std::vector<Node> chain(const Map& map, std::uint64_t slot) {
    std::vector<Node> nodes;
    using Layout = typename Map::Layout;
    const auto* t = map.growth.table.load();
    for (const auto* cur = &t->buckets[slot]; cur != nullptr;) {
      const auto view = detail::Chain<Layout>::read_node(*cur);
      const auto next = Layout::next_of(view.key_word);
      if (Layout::is_claimed(view.key_word)) {
        const auto state = Layout::state_of(view.value_word);
        nodes.push_back({Layout::key_of(view.key_word),
                         state == Layout::kLive       ? State::kLive
                         : state == Layout::kDeleted  ? State::kDeleted
                         : state == Layout::kRekeying ? State::kRekeying
                         : state == Layout::kFree     ? State::kFree
                                                      : State::kPending,
                         Layout::is_frozen(view.value_word)});
      }
      cur = next == Layout::kNoNode || next == Layout::kFrozenTail ? nullptr : &t->node(next);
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

  // While alive, every take of an overflow node first makes an allocation of
  // its own (a stand-in of kNodeStandInAlignment, freed at once), as a
  // node-by-node allocator would: each place that makes a node is then an
  // allocation point where a test can inject a failure.
  static constexpr std::size_t kNodeStandInAlignment = 128;
  class EveryNodeTakeAllocates {
   public:
    EveryNodeTakeAllocates() {
      detail::node_take_hook.store([] {
        constexpr std::align_val_t kAlignment{kNodeStandInAlignment};
        ::operator delete(::operator new(sizeof(detail::NarrowBucket), kAlignment), kAlignment);
      });
    }
    ~EveryNodeTakeAllocates() { detail::node_take_hook.store(nullptr); }
    EveryNodeTakeAllocates(const EveryNodeTakeAllocates&) = delete;
    EveryNodeTakeAllocates& operator=(const EveryNodeTakeAllocates&) = delete;
  };

  // While alive, the first insert that decides on a growth or rebuild runs
  // `action` after deciding and before asking for it; later decisions run
  // nothing.
  class OnFirstGrowthDecision {
   public:
    explicit OnFirstGrowthDecision(std::function<void()> action) {
      action_() = std::move(action);
      fired_().store(false);
      detail::growth_decision_hook.store(&run);
    }
    ~OnFirstGrowthDecision() {
      detail::growth_decision_hook.store(nullptr);
      action_() = nullptr;
    }
    OnFirstGrowthDecision(const OnFirstGrowthDecision&) = delete;
    OnFirstGrowthDecision& operator=(const OnFirstGrowthDecision&) = delete;

    static bool fired() { return fired_().load(); }

   private:
    static std::function<void()>& action_() {
      static std::function<void()> action;
      return action;
    }
    static std::atomic<bool>& fired_() {
      static std::atomic<bool> fired{false};
      return fired;
    }
    static void run() {
      if (!fired_().exchange(true)) action_()();
    }
  };

  // While alive, every attempt to start a worker thread fails with the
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

  // The epoch domain: the record a guard pins, whether a thread owns it, the
  // epoch it is pinned at (0 while quiescent), how many records exist, and
  // the global epoch.
  using EpochRecord = detail::EpochDomain::Record;
  static const EpochRecord& epoch_record(const detail::EpochGuard& guard) { return guard.record_; }
  static bool record_in_use(const EpochRecord& record) { return record.in_use.load(); }
  static std::uint64_t record_pin(const EpochRecord& record) { return record.pinned_epoch.load(); }
  static std::size_t epoch_record_count() {
    std::size_t n = 0;
    for (const EpochRecord* r = detail::EpochDomain::global().records_.load(); r != nullptr;
         r = r->next) {
      ++n;
    }
    return n;
  }
  static std::uint64_t global_epoch() { return detail::EpochDomain::global().epoch_.load(); }
  // True while the calling thread holds a pin on its own record.
  static bool thread_pinned() { return detail::EpochDomain::pinned_here(); }

  // ---- Added for the growth tests (destruction while a growth is held) and
  // the background worker tests, after the functions above. ----

  // While alive, the worker that takes the first growth off its map's queue
  // stops there, before it carries the growth out, until release() (or the
  // end of the scope); later growths pass. A hold not released within a
  // minute gives up, so that a test that forgot to release it does not hang.
  class HoldFirstGrowthTaken {
   public:
    HoldFirstGrowthTaken() {
      held_().store(false);
      released_().store(false);
      detail::worker_take_hook.store(&hold);
    }
    ~HoldFirstGrowthTaken() {
      release();
      detail::worker_take_hook.store(nullptr);
    }
    HoldFirstGrowthTaken(const HoldFirstGrowthTaken&) = delete;
    HoldFirstGrowthTaken& operator=(const HoldFirstGrowthTaken&) = delete;

    // True once a worker stopped at the hold.
    static bool held() { return held_().load(); }
    static void release() { released_().store(true); }

   private:
    static std::atomic<bool>& held_() {
      static std::atomic<bool> held{false};
      return held;
    }
    static std::atomic<bool>& released_() {
      static std::atomic<bool> released{false};
      return released;
    }
    static void hold() {
      if (held_().exchange(true)) return;  // only the first growth taken
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!released_().load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  };

  // ---- Added for the worker-failure and reclamation tests. ----

  // True while the map's worker thread runs (not merely a growth queued).
  template <class Map>
  static bool worker_running(Map& map) {
    std::lock_guard<std::mutex> lock(map.growth.resize_mutex);
    return map.growth.worker_running;
  }

  // True while an error a growth threw on the worker waits to be reported.
  template <class Map>
  static bool worker_failed(const Map& map) {
    return map.growth.worker_failed.load();
  }

  // Replaced tables the worker has not freed yet.
  template <class Map>
  static std::size_t unfreed_old_tables(Map& map) {
    std::lock_guard<std::mutex> lock(map.growth.resize_mutex);
    return map.growth.unfreed_sources;
  }
};

}  // namespace lfm
