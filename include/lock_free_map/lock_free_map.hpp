#pragma once

// LockFreeMap: a lock-free hash map of small integral keys and values that
// grows its table in the background while its users carry on.
//
// IMPLEMENTATION NOTES
//
// Storage. A table is one contiguous array of head slots; each head slot
// starts a chain of overflow nodes. Head slots and overflow nodes are both
// `Bucket`s. Chains are append-only: a node, once linked, stays linked for the
// life of its table, and nothing ever unlinks it; so overflow nodes come
// from blocks the table owns and frees with itself (node_arena.hpp). A key lives in the chain of
// slot `hash(key, capacity)`, the standard hash of the key modulo the
// capacity.
//
// Bucket states. A bucket is three words, and every state change is one
// compare-and-swap (CAS) or fetch-or on one of them:
//   key_word    empty (0) | claimed with its key, in the same CAS that claims
//               it | frozen-empty (an empty head a growth has frozen: it can
//               never be claimed) ; plus a `migrated` mark on old heads.
//   value_word  value and state: pending (claimed head, value not published;
//               reads as absent) -> live <-> deleted (an insert of the key
//               revives its tombstone); plus a `frozen` bit that makes the
//               word immutable.
//   next        null -> a node | the frozen-tail mark (no append behind it).
// Overflow nodes are built fully filled and live, then linked by CAS on the
// tail's `next`; only a head can be pending. Any inserter of the key may
// complete a pending head (pending -> live), and the winner of that CAS is
// the one whose insert returns true.
//
// Invariant A: a chain never holds two nodes of one key. Inserts append only
// after walking the whole chain without meeting the key, and the CAS on the
// tail fails if anything was appended meanwhile; an insert that meets the
// key's node (pending, live or a tombstone) works on that node. So the first
// node of a key that a reader or writer meets is the key's only one.
//
// Which table. `active_table()` is `new_table` while a growth runs, else
// `table`. An operation takes it once and works on it; if it meets a frozen
// bucket while it wants to write, a newer table has been installed and it
// starts again on that one. A read may answer from a frozen chain: the chain
// was frozen after the read began and is immutable since, so the read takes
// effect at the moment of the freeze.
//
// Growth. `start_resize` (under `resize_mutex`) allocates a target table
// that records its `source` (no pass over its slots, see Table), queues the
// growth for the map's one background worker (starting that thread if none
// runs) and installs the target as `new_table`; a flag keeps a second growth
// from starting until this one completes, and one queued growth at most
// waits for the worker. Migrating one old chain: freeze it (every value
// word, an empty head, the tail), copy its live entries into the target with
// `migrate_entry`, then set `migrated` on its head. Any thread may migrate a
// chain; copying is idempotent because a copier skips a key that already has
// a node in the target, and completes a pending head it finds for that key.
// Invariant B (the gate): before an old chain is marked migrated, only
// copiers write its keys into the target, because every write of key k on
// the target first makes sure the old chain of k is migrated. Reads of k on
// the target read the old chain instead while it is not migrated. Inserts
// that find a growth running also copy a stride of chains, so the copy keeps
// pace with them. Whoever marks the last chain completes the growth: `table`
// becomes the target, `new_table` is emptied, `source` is cleared.
//
// Reclamation. Every operation pins the calling thread in an epoch domain
// (a store to the thread's own cache line). The worker, and only it, frees
// tables: each growth's old table, after the growth completed and an epoch
// grace period passed. It ends once no growth is queued.
//
// Counting. `count` is raised before the CAS that publishes an entry and
// lowered again if that CAS fails, and lowered after the CAS that deletes
// one. So its true sum never falls below the number of live entries, and
// equals it whenever no operation is in flight. It is striped over per-thread
// cells (striped_counter.hpp), so counting writes no shared line per
// operation; the growth check reads the caller's view of it.

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error \
    "lock_free_map needs C++20 (std::atomic_ref, std::span, constinit): compile with -std=c++20 or later"
#else  // the whole header, so that an older standard stops at the one message above

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "atomic_word.hpp"
#include "cpu_hints.hpp"
#include "epoch.hpp"
#include "node_arena.hpp"
#include "striped_counter.hpp"

namespace lfm {

struct TestAccess;

namespace detail {

// key_word layout: low 32 bits hold the key of a claimed bucket.
inline constexpr std::uint64_t kClaimed = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kFrozenEmpty = std::uint64_t{1} << 33;
inline constexpr std::uint64_t kMigrated = std::uint64_t{1} << 34;

// value_word layout: low 32 bits hold the value, then the state, then frozen.
inline constexpr std::uint64_t kPending = 0;
inline constexpr std::uint64_t kLive = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kDeleted = std::uint64_t{2} << 32;
inline constexpr std::uint64_t kStateMask = std::uint64_t{3} << 32;
inline constexpr std::uint64_t kFrozen = std::uint64_t{1} << 34;
inline constexpr std::uint64_t kPayloadMask = 0xFFFF'FFFFu;

inline constexpr bool is_frozen(std::uint64_t value_word) { return (value_word & kFrozen) != 0; }
inline constexpr std::uint64_t state_of(std::uint64_t value_word) {
  return value_word & kStateMask;
}
inline constexpr std::uint32_t payload(std::uint64_t word) {
  return static_cast<std::uint32_t>(word & kPayloadMask);
}

// Test seam: called just before the worker thread is started; a test may
// make it throw to simulate a failed thread start.
inline std::atomic<void (*)()> thread_start_hook{nullptr};

// Test seam: called after an insert has decided on a growth or rebuild from
// the current table, before it asks for one; a test may complete another
// growth meanwhile.
inline std::atomic<void (*)()> growth_decision_hook{nullptr};

// Test seam: called just before a head-slot array is mapped from the system
// (arrays of 2 MiB or more, on Linux); a test may make it throw
// std::bad_alloc to simulate an allocation failure.
inline std::atomic<void (*)()> array_allocation_hook{nullptr};

}  // namespace detail

// One entry slot: a head slot in a table's array, or an overflow node.
// Sized and aligned to half a cache line, so a head slot never straddles two.
//
// An empty head slot is all zero bytes (key_word 0, value_word kPending,
// next null), and Bucket is an implicit-lifetime type (its words are
// AtomicWords), so zero-filled storage already holds empty head slots.
struct alignas(32) Bucket {
  // 0, kClaimed | key (set once, by the CAS that claims the slot), or
  // kFrozenEmpty; kMigrated is or-ed into an old head once its chain is copied.
  detail::AtomicWord<std::uint64_t> key_word;
  // value | state (pending, live, deleted) | kFrozen. Pending only in heads;
  // frozen is final: once set, the word never changes again.
  detail::AtomicWord<std::uint64_t> value_word;
  // Null, the next node (written once, from null, by CAS), or frozen_tail().
  detail::AtomicWord<Bucket*> next;

  // Trivial: zeroed or value-initialized storage makes an empty slot.
  Bucket() = default;
  // An overflow node, filled before it is linked.
  Bucket(std::uint64_t key_word_init, std::uint64_t value_word_init)
      : key_word(key_word_init), value_word(value_word_init), next(nullptr) {}

  // The mark a growth stores into a chain's last `next`: nothing can be
  // appended behind it.
  static Bucket* frozen_tail() noexcept;
};

namespace detail {
inline Bucket frozen_tail_mark{};
}  // namespace detail

inline Bucket* Bucket::frozen_tail() noexcept { return &detail::frozen_tail_mark; }

static_assert(std::is_trivially_default_constructible_v<Bucket> &&
                  std::is_trivially_destructible_v<Bucket>,
              "zeroed storage must hold empty buckets without construction");
static_assert(detail::kPending == 0, "an empty head slot is all zero bytes");

// A fixed-capacity array of head slots, plus the progress of the growth that
// fills it (meaningful only while it is the target of a growth).
//
// Making a table never makes one pass over a large array. An array of a huge
// page or more is mapped from the system as untouched zero pages, which
// already are empty head slots; each page is faulted in by the first thread
// that writes to it. So even a growth to millions of slots allocates its
// target in microseconds, on the caller's path, and installs it at once. A
// smaller array is allocated and its slots written empty, which costs at
// most the few microseconds of writing 2 MiB.
struct Table {
  // Allocates the head-slot array. Throws std::length_error for a capacity
  // no array can hold, std::bad_alloc when memory runs out.
  explicit Table(std::uint64_t capacity_in, Table* source_in = nullptr)
      : capacity(capacity_in),
        storage(allocate_empty(capacity_in)),
        buckets(storage.first, static_cast<std::size_t>(capacity_in)) {
    source.store(source_in);
  }

  // Frees the head slots (trivially destructible); `nodes` frees the
  // overflow nodes.
  ~Table() { release(storage); }

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  struct Storage {
    void* raw;           // what was allocated or mapped, to be released
    std::size_t mapped;  // bytes mapped from the system, or 0 if allocated
    Bucket* first;       // the first head slot
  };

  static Storage allocate_empty(std::uint64_t capacity) {
    if (capacity > (static_cast<std::uint64_t>(PTRDIFF_MAX) - kHugePageBytes) / sizeof(Bucket)) {
      throw std::length_error("LockFreeMap: table capacity exceeds the maximum array size");
    }
    const auto bytes = static_cast<std::size_t>(capacity) * sizeof(Bucket);
#if defined(__linux__)
    if (bytes >= kHugePageBytes) return map_zeroed(bytes);
#endif
    void* raw = ::operator new (bytes, std::align_val_t{alignof(Bucket)});
    auto* first = static_cast<Bucket*>(raw);
    std::uninitialized_value_construct_n(first, static_cast<std::size_t>(capacity));
    return {raw, 0, first};
  }

  static void release(const Storage& s) noexcept {
#if defined(__linux__)
    if (s.mapped != 0) {
      ::munmap(s.raw, s.mapped);
      return;
    }
#endif
    ::operator delete (s.raw, std::align_val_t{alignof(Bucket)});
  }

  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

#if defined(__linux__)
  // Anonymous private pages read as zero until first written, and an empty
  // Bucket is all zero bytes. Bucket is an implicit-lifetime type, so such
  // zero-filled storage from the system holds empty head slots just as
  // calloc's does, with no constructor run. The mapping is one huge page
  // longer than the array so the array can start on a huge-page boundary,
  // and the array is advised as transparent huge pages (advisory: where they
  // are off, normal pages serve): its pages are then faulted in once per
  // 2 MiB rather than once per 4 KiB, and lookups in it miss the TLB far
  // less. The slack around the array is never touched, so never resident.
  static Storage map_zeroed(std::size_t bytes) {
    if (auto hook = detail::array_allocation_hook.load()) hook();
    const std::size_t mapped = bytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t offset = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    void* aligned = static_cast<std::byte*>(raw) + offset;
#if defined(MADV_HUGEPAGE)
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
#endif
    return {raw, mapped, std::launder(static_cast<Bucket*>(aligned))};
  }
#endif

  const std::uint64_t capacity;
  const Storage storage;
  // The head slots, in one contiguous array owned by the table.
  const std::span<Bucket> buckets;
  // Every overflow node of this table's chains (and the few built for an
  // append that lost its race); freed with the table.
  detail::NodeArena<Bucket> nodes;

  // The table this one is being filled from; non-null exactly while that
  // growth runs. Set at construction, cleared once, by the completing thread.
  // Read by every operation on this table: it has a line of its own, apart
  // from the copiers' counters.
  alignas(64) std::atomic<Table*> source{nullptr};
  // Next source chain to hand out in strides; only grows (fetch-add). Every
  // insert during a growth claims a stride here, so it has a line of its own.
  alignas(64) std::atomic<std::uint64_t> next_stride{0};
  // Source chains whose migrated mark has been set and counted; reaching the
  // source's capacity completes the growth. Each chain is counted once, by
  // the thread whose fetch-or set its mark, after the mark, in batches of up
  // to a stride (MarkedChains); so it never runs ahead of the marks.
  alignas(64) std::atomic<std::uint64_t> chains_migrated{0};
  // How far the growth that fills this table has got: kCopying, then
  // kCompleting once one thread has won the right to complete it (a CAS;
  // the count reaching the capacity and a full pass over the source both
  // ask), then kCompleted once that thread has made this table current.
  // Only moves forward; the worker blocks on it (atomic wait) until
  // kCompleted before it retires the source.
  std::atomic<std::uint8_t> completion{kCopying};
  // Set by an insert that walked past many tombstones in this table; read by
  // the worker once the growth into this table has completed, which then
  // rebuilds it. Written at most once by each such insert, never cleared
  // (the rebuild replaces the table).
  std::atomic<bool> rebuild_wanted{false};
  static constexpr std::uint8_t kCopying = 0;
  static constexpr std::uint8_t kCompleting = 1;
  static constexpr std::uint8_t kCompleted = 2;
};

template <class Key, class Value>
class LockFreeMap {
  static_assert(std::is_integral_v<Key> && !std::is_same_v<Key, bool> && sizeof(Key) <= 4,
                "LockFreeMap keeps keys inline in a 64-bit bucket word: Key must be an integral "
                "type (not bool) of at most 32 bits");
  static_assert(std::is_integral_v<Value> && !std::is_same_v<Value, bool> && sizeof(Value) <= 4,
                "LockFreeMap keeps values inline in a 64-bit bucket word: Value must be an "
                "integral type (not bool) of at most 32 bits");

 public:
  // Makes a map with one table of `initial_capacity` head slots (0 is taken
  // as 1). Throws what the allocation of the table throws.
  explicit LockFreeMap(std::uint64_t initial_capacity)
      : table(new Table(initial_capacity == 0 ? 1 : initial_capacity)) {}

  LockFreeMap(const LockFreeMap&) = delete;
  LockFreeMap& operator=(const LockFreeMap&) = delete;

  // Contract: no other thread calls the map any more. Waits until the
  // background worker has finished every growth it was handed (joins it).
  ~LockFreeMap() {
    if (worker.joinable()) worker.join();
    delete table.load();
  }

  // Adds key -> value unless the key is present; never replaces a value.
  // Returns true if this call added the entry. Lock-free, except that the
  // call that starts a growth takes `resize_mutex` briefly.
  bool insert(const Key& key, const Value& value) {
    detail::EpochGuard guard;
    check_growth();
    for (;;) {
      Table* t = active_table();
      if (Table* source = t->source.load()) {
        copy_stride(*source, *t);
        pass_gate(key, *source, *t);
      }
      prefetch_for_read(&t->buckets[hash(key, t->capacity)]);
      unsigned tombstones = 0;
      const Outcome outcome = insert_into(*t, encode(key), encode(value), tombstones);
      if (outcome != Outcome::kRetry) {
        if (tombstones >= kTombstoneRebuildThreshold) request_rebuild(*t);
        return outcome == Outcome::kDone;
      }
      cpu_relax();
    }
  }

  // The value of the key, or empty. Lock-free; writes nothing shared.
  std::optional<Value> find(const Key& key) {
    detail::EpochGuard guard;
    Table* t = active_table();
    if (Table* source = t->source.load()) {
      Bucket& old_head = source->buckets[hash(key, source->capacity)];
      // Until the old chain is migrated it holds the truth for this key.
      if ((old_head.key_word.load() & detail::kMigrated) == 0) return find_in(old_head, key);
    }
    return find_in(t->buckets[hash(key, t->capacity)], key);
  }

  // Replaces the value of a present key; never adds. Returns true if it did.
  bool update(const Key& key, const Value& value) {
    detail::EpochGuard guard;
    return modify(key, [v = encode(value)](std::uint64_t) { return detail::kLive | v; });
  }

  // Removes a present key. Returns true if this call removed it.
  bool erase(const Key& key) {
    detail::EpochGuard guard;  // also keeps the table alive for count_change
    const bool erased = modify(key, [](std::uint64_t live_word) {
      return (live_word & ~detail::kStateMask) | detail::kDeleted;
    });
    if (erased) count_change(-1, *table.load());  // after the delete: count stays >= live entries
    return erased;
  }

  // The number of entries: exact whenever no operation is in flight, never
  // below the number of live entries.
  std::uint64_t size() const { return count.exact(); }

  // The live keys, in slot order and within a slot in chain order. Not a
  // snapshot: lists every entry that is live throughout the call exactly
  // once; others may or may not show. Helps a running growth finish first.
  std::vector<Key> keys() {
    std::vector<Key> result;
    for_each_live([&](std::uint32_t k, std::uint32_t) { result.push_back(decode<Key>(k)); });
    return result;
  }

  // The live entries as (key, value) pairs, in the order of keys().
  std::vector<std::pair<Key, Value>> entries() {
    std::vector<std::pair<Key, Value>> result;
    for_each_live([&](std::uint32_t k, std::uint32_t v) {
      result.emplace_back(decode<Key>(k), decode<Value>(v));
    });
    return result;
  }

 private:
  friend struct TestAccess;

  enum class Outcome { kDone, kNotDone, kRetry };

  // A growth for the worker: copy `source` into `target`, then free `source`.
  struct Growth {
    Table* source;
    Table* target;
  };

  static constexpr float kMaxLoad = 0.75f;
  static constexpr std::uint64_t kGrowthFactor = 2;
  // Old chains an inserter copies when it finds a growth running.
  static constexpr std::uint64_t kStride = 128;
  // Tombstones an insert may walk past before it asks for a same-size
  // rebuild, which drops them.
  static constexpr unsigned kTombstoneRebuildThreshold = 8;

  template <class T>
  static std::uint32_t encode(T x) {
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<T>>(x));
  }
  template <class T>
  static T decode(std::uint32_t bits) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
  }
  static std::uint64_t claimed(std::uint32_t key_bits) { return detail::kClaimed | key_bits; }
  static bool holds_key(std::uint64_t key_word, std::uint32_t key_bits) {
    return (key_word & (detail::kClaimed | detail::kPayloadMask)) == claimed(key_bits);
  }

  // The head-slot index of a key: its standard hash modulo the capacity.
  std::uint64_t hash(const Key& key, std::uint64_t capacity) const {
    const auto h = static_cast<std::uint64_t>(std::hash<Key>{}(key));
    return (capacity & (capacity - 1)) == 0 ? h & (capacity - 1) : h % capacity;
  }
  std::uint64_t hash_bits(std::uint32_t key_bits, std::uint64_t capacity) const {
    return hash(decode<Key>(key_bits), capacity);
  }

  // new_table if a growth runs, else table.
  // Why this order: a finished growth stores `table` before it empties
  // `new_table`, so a caller that sees `new_table` empty and then loads
  // `table` gets the newer table; it never gets the old one once a growth
  // has been installed.
  Table* active_table() const {
    if (Table* growing = new_table.load()) return growing;
    return table.load();
  }

  // Growth check: start a growth once (count + 1) / capacity > 3/4, using the
  // capacity of the current table. An insert that finds a growth running does
  // not touch the mutex.
  // The count is read from the caller's view of the striped counter: exact
  // in a single thread, and under concurrency within the counter's slack of
  // fewer than fold_threshold(capacity) entries per other counting thread
  // (at most 63 * capacity / 1024, i.e. below capacity / 16).
  // pre: the caller is pinned (the table it reads stays allocated).
  void check_growth() {
    if (growth_running.load()) return;
    Table& current = *table.load();
    if (!over_load_limit(count.local_estimate() + 1, current.capacity)) return;
    if (auto hook = detail::growth_decision_hook.load()) hook();
    start_resize(kGrowthFactor * current.capacity, current);
  }
  // True if `entries` entries load `capacity` head slots above 3/4.
  static bool over_load_limit(std::uint64_t entries, std::uint64_t capacity) {
    return static_cast<float>(entries) / static_cast<float>(capacity) > kMaxLoad;
  }

  // Runs on the worker once the growth into `target` has completed. Inserts
  // that ran meanwhile could neither start a growth nor a rebuild, so the
  // target may already be loaded above 3/4 (checked with the exact count of
  // the entries present: no insert is about to add one), or hold the
  // tombstones an insert asked to drop. Either starts the next growth now
  // rather than at some later insert, so at rest neither is left behind.
  // Advisory: a failed allocation is dropped, and the next insert asks again.
  // Unpinned: only the worker frees tables, so `target` stays allocated.
  void follow_up(Table& target) noexcept {
    const bool due_to_grow = over_load_limit(count.exact(), target.capacity);
    // (5) Pairs with (6): this load follows the completion's store of
    // growth_running, so either it sees the request or the requester saw
    // no growth running and asked for the rebuild itself.
    if (!due_to_grow && !target.rebuild_wanted.load()) return;
    try {
      start_resize(due_to_grow ? kGrowthFactor * target.capacity : target.capacity, target);
    } catch (...) {
    }
  }

  // Counter changes fold into the shared total every fold_threshold changes
  // per thread: every change while the table is small, at most every 4096.
  static std::int64_t fold_threshold(std::uint64_t capacity) {
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(capacity >> 10, 1, 4096));
  }
  void count_change(std::int64_t delta, const Table& t) {
    count.add(delta, fold_threshold(t.capacity));
  }

  // Asks for a same-size rebuild of `walked` after an insert that walked
  // past many tombstones in it. Advisory: the insert has already taken
  // effect, so a failure to allocate the table or start the thread is
  // dropped here, and a later insert asks again. While a growth runs the
  // request is left on the table for the worker (follow_up); a request on
  // a table that has been replaced since is moot, its tombstones are gone.
  // A table that is due to grow grows instead: the doubling drops the
  // tombstones too, and a same-size rebuild must not keep starving it.
  // pre: the caller is pinned.
  void request_rebuild(Table& walked) noexcept {
    if (!walked.rebuild_wanted.load()) walked.rebuild_wanted.store(true);
    if (growth_running.load()) return;  // (6) pairs with (5)
    try {
      const bool due_to_grow = over_load_limit(count.local_estimate() + 1, walked.capacity);
      if (auto hook = detail::growth_decision_hook.load()) hook();
      start_resize(due_to_grow ? kGrowthFactor * walked.capacity : walked.capacity, walked);
    } catch (...) {
    }
  }

  // Starts a growth of `expected_source` into a new table of `new_capacity`
  // head slots, unless a growth runs, the worker has not yet taken the last
  // one, or `expected_source` is no longer current (a growth completed since
  // the caller sized its request on it). Never waits for the copying; it may
  // start the worker thread, and join the one that ended before it. Throws
  // (with nothing published) if the table cannot be allocated or the worker
  // cannot be started.
  // Needs no pin of its own: `expected_source` is compared, not read, until
  // it is known to be current, and under the mutex with no growth running
  // the current table cannot be replaced, so it cannot be freed either.
  void start_resize(std::uint64_t new_capacity, const Table& expected_source) {
    std::lock_guard<std::mutex> lock(resize_mutex);
    // One growth queued at most: the worker frees each source in turn, so
    // the tables alive are bounded whatever rate growths complete at.
    if (growth_running.load() || queued_growth.has_value()) return;
    Table* old = table.load();  // stays current until this growth completes
    if (old != &expected_source) return;
    // Ready to use whatever its size, with no pass over a large array.
    auto fresh = std::make_unique<Table>(new_capacity, old);
    // Nothing is published before the worker runs, so a failed start leaves
    // the map as it was.
    if (!worker_running) start_worker();
    queued_growth = Growth{old, fresh.get()};
    growth_running.store(true);
    // From this store on, every operation that starts works on the target.
    new_table.store(fresh.release());  // freed by the worker, or by the destructor
  }

  // Starts the worker thread. The one that ran before has left its loop
  // (worker_running is false), so joining it waits only for its exit.
  // pre: resize_mutex is held and worker_running is false.
  void start_worker() {
    if (worker.joinable()) worker.join();
    if (auto hook = detail::thread_start_hook.load()) hook();
    worker = std::thread(&LockFreeMap::run_worker, this);
    worker_running = true;
  }

  // The background worker: carries out queued growths one after another and
  // ends once none is queued. It takes each growth under the mutex, so it
  // sees the target installed. Its last access to the map is the unlock
  // after it cleared worker_running; the destructor joins it.
  void run_worker() {
    std::unique_lock<std::mutex> lock(resize_mutex);
    while (queued_growth.has_value()) {
      const Growth growth = *std::exchange(queued_growth, std::nullopt);
      lock.unlock();
      carry_out(growth);
      lock.lock();
    }
    worker_running = false;
  }

  // One growth, on the worker: copies every chain not yet copied, waits
  // (blocked, not spinning) until the growth is complete, starts the next
  // growth if the target is already over the load limit, then frees the old
  // table once no operation can still hold it.
  // The worker is the only thread that frees tables, one growth after the
  // other, so neither table of this growth is freed under it; it needs no pin.
  void carry_out(const Growth& growth) {
    help_growth(*growth.source, *growth.target);
    migrate_all(*growth.source, *growth.target);
    // The pass has marked every chain, so the growth is complete or being
    // completed by the thread that won the right to.
    for (auto c = growth.target->completion.load(); c != Table::kCompleted;
         c = growth.target->completion.load()) {
      growth.target->completion.wait(c);
    }
    follow_up(*growth.target);
    // Every operation that may still hold the source pinned before the
    // completion replaced it; once they have all unpinned, none can reach it.
    detail::EpochDomain::global().synchronize();
    delete growth.source;
  }

  // Copies strides of old chains until none is left to hand out.
  void help_growth(Table& source, Table& target) {
    while (copy_stride(source, target)) {
    }
  }

  // Copies the next stride of old chains, if one is left to hand out; an
  // insert copies one per call, so no single insert pays for a whole copy.
  // The copy still outpaces the inserts: the source's capacity/kStride
  // strides are handed out after that many inserts at most, long before the
  // 3/4 * capacity further inserts that would bring a doubled target to its
  // own load limit.
  bool copy_stride(Table& source, Table& target) {
    if (target.next_stride.load() >= source.capacity) return false;
    const std::uint64_t first = target.next_stride.fetch_add(kStride);
    const std::uint64_t last = std::min(first + kStride, source.capacity);
    MarkedChains marked(*this, source, target);
    for (std::uint64_t i = first; i < last; ++i) migrate_chain(source, i, target, marked);
    return first < source.capacity;
  }

  // Copies every old chain not yet marked, in index order, then completes
  // the growth unless another thread does: every chain is marked once the
  // pass ends. Copiers of strides count their chains only at the end of a
  // stride, so one that is descheduled mid-stride holds back the count; this
  // pass does not wait for it. And since the pass counts each chain at once,
  // it never holds back the count for long itself: the growth completes as
  // soon as the pass or the strides have covered every chain.
  // The pass stops early once the growth completes: every chain is marked
  // by then, and the next growth may already be freezing the target.
  void migrate_all(Table& source, Table& target) {
    {
      MarkedChains marked(*this, source, target);
      for (std::uint64_t i = 0; i < source.capacity; ++i) {
        if (i % kStride == 0 && target.completion.load() != Table::kCopying) return;
        migrate_chain(source, i, target, marked);
        marked.flush();
      }
    }
    complete_growth(target);
  }

  // Makes sure the old chain of `key` is migrated before the caller writes
  // the key into the target (invariant B).
  void pass_gate(const Key& key, Table& source, Table& target) {
    MarkedChains marked(*this, source, target);
    migrate_chain(source, hash(key, source.capacity), target, marked);
  }

  // The old chains whose migrated mark the calling thread has set but not yet
  // added to the target's `chains_migrated`. They are added in one fetch-add
  // per stride, so copiers write that shared counter once per stride rather
  // than once per chain; the destructor adds what is left, also when a copy
  // throws, so no marked chain goes uncounted. Completion stays sound: the
  // count reaches the source's capacity only after every chain is marked.
  class MarkedChains {
   public:
    MarkedChains(LockFreeMap& map, Table& source, Table& target)
        : map_(map), source_(source), target_(target) {}
    ~MarkedChains() { flush(); }
    MarkedChains(const MarkedChains&) = delete;
    MarkedChains& operator=(const MarkedChains&) = delete;

    void add_one() { ++pending_; }
    // Whoever brings the count to the source's capacity completes the growth.
    void flush() {
      if (pending_ == 0) return;
      const std::uint64_t added = std::exchange(pending_, 0);
      if (target_.chains_migrated.fetch_add(added) + added == source_.capacity) {
        map_.complete_growth(target_);
      }
    }

   private:
    LockFreeMap& map_;
    Table& source_;
    Table& target_;
    std::uint64_t pending_ = 0;
  };

  // Freezes, copies and marks one old chain, unless it is marked already.
  // Any thread may call it, concurrently with others on the same chain.
  void migrate_chain(Table& source, std::uint64_t index, Table& target, MarkedChains& marked) {
    Bucket& head = source.buckets[index];
    if ((head.key_word.load() & detail::kMigrated) != 0) return;
    freeze_chain(head);
    for (Bucket* node = &head; node != Bucket::frozen_tail(); node = node->next.load()) {
      const std::uint64_t word = node->value_word.load();
      if (detail::state_of(word) == detail::kLive) migrate_entry(*node, target);
    }
    // Every live key of the chain is live in the target now. Only the thread
    // whose fetch-or set the mark counts the chain.
    if ((head.key_word.fetch_or(detail::kMigrated) & detail::kMigrated) == 0) marked.add_one();
  }

  // Makes a chain immutable: no claim, no value change, no append after this.
  static void freeze_chain(Bucket& head) {
    std::uint64_t empty = 0;
    head.key_word.compare_exchange_strong(empty, detail::kFrozenEmpty);
    Bucket* node = &head;
    for (;;) {
      node->value_word.fetch_or(detail::kFrozen);
      Bucket* after = node->next.load();
      if (after == nullptr) {
        if (node->next.compare_exchange_strong(after, Bucket::frozen_tail())) return;
      }
      if (after == Bucket::frozen_tail()) return;
      node = after;  // an append won the race or was there: freeze it too
    }
  }

  // Copies one frozen live node of an old table into the target, unless the
  // key already has a node there; a pending head of the key is completed.
  // pre: `node` is frozen, live, in a chain being migrated into `target`.
  // Allocation failure propagates and leaves the target as it was.
  void migrate_entry(Bucket& node, Table& target) {
    const std::uint32_t key_bits = detail::payload(node.key_word.load());
    const std::uint32_t value_bits = detail::payload(node.value_word.load());
    unsigned tombstones = 0;
    insert_into(target, key_bits, value_bits, tombstones, /*as_copier=*/true);
  }

  // Makes the target current, once: of the threads that find every old
  // chain marked, only the one whose CAS moves `completion` on does it.
  // Store the target as current, then empty new_table: in between both refer
  // to the target, so active_table() never returns the old table again.
  // pre: every chain of the target's source is marked migrated.
  void complete_growth(Table& target) {
    std::uint8_t copying = Table::kCopying;
    if (!target.completion.compare_exchange_strong(copying, Table::kCompleting)) return;
    table.store(&target);
    new_table.store(nullptr);
    target.source.store(nullptr);
    growth_running.store(false);  // the next growth starts from the target
    target.completion.store(Table::kCompleted);
    // The target stays allocated: only the worker frees tables, and it frees
    // this one only after a later growth, so after it has been woken here.
    target.completion.notify_all();
  }

  // Inserts into one table's chain. kDone: added (or, for a copier, the key
  // is present in any state); kNotDone: present; kRetry: the chain is frozen,
  // start again on a newer table (a copier just stops: a frozen target means
  // its growth completed, so this chain was copied long ago).
  Outcome insert_into(Table& t, std::uint32_t key_bits, std::uint32_t value_bits,
                      unsigned& tombstones, bool as_copier = false) {
    const std::uint64_t live_word = detail::kLive | value_bits;
    Bucket* cur = &t.buckets[hash_bits(key_bits, t.capacity)];
    std::uint64_t key_word = cur->key_word.load();
    if (key_word == 0) {
      // Claim the empty head with the key in one CAS: nobody ever sees a
      // claimed head without its key.
      if (cur->key_word.compare_exchange_strong(key_word, claimed(key_bits))) {
        key_word = claimed(key_bits);
      }
    }
    if ((key_word & detail::kFrozenEmpty) != 0) return as_copier ? Outcome::kDone : Outcome::kRetry;

    Bucket* spare = nullptr;  // a node built for appending, reused across lost races
    for (;;) {
      if (holds_key(cur->key_word.load(), key_bits)) {
        std::uint64_t word = cur->value_word.load();
        for (;;) {
          if (detail::is_frozen(word)) return as_copier ? Outcome::kDone : Outcome::kRetry;
          if (detail::state_of(word) == detail::kLive) {
            return as_copier ? Outcome::kDone : Outcome::kNotDone;
          }
          if (detail::state_of(word) == detail::kDeleted && as_copier) {
            return Outcome::kDone;  // copied earlier, then erased
          }
          // A pending head or a tombstone of this key: the key's only node
          // (invariant A), so the key is absent, and whoever makes this node
          // live has added the entry. Reviving the tombstone keeps a chain at
          // one node per key however often the key comes and goes.
          if (!as_copier) count_change(+1, t);  // (3) reserve before publishing
          if (cur->value_word.compare_exchange_strong(word, live_word)) return Outcome::kDone;
          if (!as_copier) count_change(-1, t);
        }
      } else if (detail::state_of(cur->value_word.load()) == detail::kDeleted) {
        ++tombstones;
      }
      Bucket* after = cur->next.load();
      if (after == Bucket::frozen_tail()) return as_copier ? Outcome::kDone : Outcome::kRetry;
      if (after != nullptr) {
        cur = after;
        continue;
      }
      if (spare == nullptr) spare = ::new (t.nodes.allocate()) Bucket(claimed(key_bits), live_word);
      if (!as_copier) count_change(+1, t);  // (3) reserve before publishing
      // (4) The CAS that links a fully built node; walkers see it at their
      // load of `next`.
      if (cur->next.compare_exchange_strong(after, spare)) return Outcome::kDone;
      if (!as_copier) count_change(-1, t);
      if (after == Bucket::frozen_tail()) return as_copier ? Outcome::kDone : Outcome::kRetry;
      cur = after;  // someone appended first: examine their node
    }
  }

  std::optional<Value> find_in(Bucket& head, const Key& key) const {
    const std::uint32_t key_bits = encode(key);
    for (Bucket* cur = &head; cur != nullptr && cur != Bucket::frozen_tail();
         cur = cur->next.load()) {
      if (!holds_key(cur->key_word.load(), key_bits)) continue;
      // The key's only node (invariant A) decides.
      const std::uint64_t word = cur->value_word.load();
      if (detail::state_of(word) != detail::kLive) return std::nullopt;
      return decode<Value>(detail::payload(word));
    }
    return std::nullopt;
  }

  // Shared body of update and erase: at the live node of the key, CAS its
  // value word to `next_word(current)`. Retries on a newer table when the
  // node is frozen. Returns true if the CAS succeeded.
  // pre: the caller is pinned.
  template <class NextWord>
  bool modify(const Key& key, NextWord next_word) {
    const std::uint32_t key_bits = encode(key);
    for (;;) {
      Table* t = active_table();
      if (Table* source = t->source.load()) pass_gate(key, *source, *t);
      const Outcome outcome = modify_in(t->buckets[hash(key, t->capacity)], key_bits, next_word);
      if (outcome != Outcome::kRetry) return outcome == Outcome::kDone;
      cpu_relax();
    }
  }

  template <class NextWord>
  static Outcome modify_in(Bucket& head, std::uint32_t key_bits, NextWord& next_word) {
    for (Bucket* cur = &head; cur != nullptr && cur != Bucket::frozen_tail();
         cur = cur->next.load()) {
      if (!holds_key(cur->key_word.load(), key_bits)) continue;
      std::uint64_t word = cur->value_word.load();
      while (detail::state_of(word) == detail::kLive && !detail::is_frozen(word)) {
        if (cur->value_word.compare_exchange_strong(word, next_word(word))) return Outcome::kDone;
      }
      if (detail::is_frozen(word) && detail::state_of(word) == detail::kLive) {
        return Outcome::kRetry;
      }
      return Outcome::kNotDone;  // deleted or pending: the key's only node says absent
    }
    return Outcome::kNotDone;
  }

  // Calls visit(key_bits, value_bits) for each live node of the active table,
  // in slot order then chain order, after helping a running growth finish
  // copying (so the active table holds every entry).
  template <class Visit>
  void for_each_live(Visit visit) {
    detail::EpochGuard guard;
    Table* t = active_table();
    if (Table* source = t->source.load()) {
      help_growth(*source, *t);
      migrate_all(*source, *t);
    }
    for (Bucket& head : t->buckets) {
      for (Bucket* cur = &head; cur != nullptr && cur != Bucket::frozen_tail();
           cur = cur->next.load()) {
        const std::uint64_t word = cur->value_word.load();
        if (detail::state_of(word) != detail::kLive) continue;
        visit(detail::payload(cur->key_word.load()), detail::payload(word));
      }
    }
  }

  // The current table: never null; replaced only when a growth completes.
  // Read by every operation, written once per growth: it shares its line only
  // with `new_table` and `growth_running`, which also change only at the
  // start and end of a growth.
  alignas(64) std::atomic<Table*> table;
  // The target of the running growth; non-null exactly while its copy runs.
  // Set by start_resize once the worker runs, emptied by the thread that
  // completes the growth.
  std::atomic<Table*> new_table{nullptr};
  // True from the start of a growth (under resize_mutex) until it completes;
  // no second growth starts meanwhile. Read by every growth check, written
  // twice per growth.
  std::atomic<bool> growth_running{false};
  // Entries: raised before an insert's publishing CAS (lowered again if it
  // fails), lowered after an erase's CAS; striped so that no operation
  // writes a shared line. Its true sum never falls below the live entries.
  detail::StripedCounter count;
  // Serialises the start of growths and guards the worker's state below;
  // held only for a few statements (and a table allocation and thread start
  // when a growth starts).
  alignas(64) std::mutex resize_mutex;
  // Guarded by resize_mutex. The growth started last, until the worker takes
  // it; while it is queued no further growth starts.
  std::optional<Growth> queued_growth;
  // Guarded by resize_mutex. True from the worker's start until it leaves its
  // loop, having found nothing queued; while true, a growth is only queued.
  bool worker_running = false;
  // The last worker started: at most one runs per map. Joined by the next
  // start_worker and by the destructor.
  std::thread worker;
};

}  // namespace lfm

#endif  // C++20
