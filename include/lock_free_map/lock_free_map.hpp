#pragma once

// LockFreeMap: a lock-free hash map of integral keys and of integral or
// pointer values, up to 64 bits each, that grows its table in the background
// while its users carry on.
//
// A map of the protocol; docs/design.md has the full argument, and each
// field's invariant and each ordering that matters is stated where it lives.
//
// - Storage (detail/narrow_layout.hpp, detail/wide_layout.hpp,
//   detail/table.hpp). A table is an array of head slots, each starting an
//   append-only chain of overflow nodes that link by index into the table's
//   node region; a key lives in the chain of hash(key). A bucket is a key
//   word (key and next index) and a value word (value and state): one 64-bit
//   word each when keys and values have at most 32 bits (NarrowLayout), a
//   pair of 64-bit words each otherwise (WideLayout). It goes empty ->
//   pending (claimed with its key) -> live <-> deleted, and a growth freezes
//   it for good, each step one CAS or fetch-or on one word (a double-width
//   CAS on a pair).
//   Invariant A: a chain never holds two nodes of one key, so the first node
//   of a key that a walk meets decides.
// - Which table. An operation takes active_table() once: new_table while a
//   growth runs, else table. A write that meets a frozen bucket starts again
//   on the newer table; a read may answer from a frozen chain.
// - Growth. An insert that finds the load above 3/4 calls start_resize, which
//   allocates an empty target (ready at once, see detail/zero_pages.hpp) and
//   queues the growth for the map's one background worker; a small target is
//   installed at once, one of mapped pages once the worker has faulted them
//   in or the old table holds 3/2 entries per slot. Old chains are
//   migrated (frozen, copied by migrate_entry, marked) by the worker, by
//   inserts that each copy a stride, and at the gate. Invariant B: every
//   write of a key on the target first migrates the key's old chain, so until
//   the mark only copiers write there. Whoever finds every chain marked
//   completes the growth (complete_growth); the worker then follows up and
//   frees the old table. A rebuild is a growth to the same capacity.
// - Reclamation (detail/epoch.hpp). Every public operation pins its thread
//   once; one called from inside another (a for_each callback) finds the
//   thread pinned and leaves the pin to the outer one. Only the worker frees
//   tables, each after an epoch grace period.
// - Read-modify-write. insert_or_assign and upsert take the insert path,
//   update, compare_exchange, modify and the erases the change path
//   (change_live); a present key's value changes only by one CAS on its
//   unfrozen live word, expecting the word the new one was computed from.
// - Counting (detail/striped_counter.hpp). `count` is raised before the CAS
//   that publishes an entry and lowered after the CAS that deletes one, so it
//   never falls below the live entries.

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error \
    "lock_free_map needs C++20 (std::atomic_ref, std::span, constinit): compile with -std=c++20 or later"
#else  // the whole header, so that an older standard stops at the one message above

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/cpu_hints.hpp"
#include "detail/epoch.hpp"
#include "detail/growth_seams.hpp"
#include "detail/narrow_layout.hpp"
#include "detail/striped_counter.hpp"
#include "detail/table.hpp"
#include "detail/wide_layout.hpp"
#include "mixing_hash.hpp"

namespace lfm {

struct TestAccess;

// Hash: a key's head slot is Hash{}(key) modulo the capacity. The default
// keeps std::hash's placement; lfm::mixing_hash<Key> spreads keys with
// structure (see mixing_hash.hpp).
template <class Key, class Value, class Hash = std::hash<Key>>
class LockFreeMap {
  static_assert(std::is_integral_v<Key> && !std::is_same_v<Key, bool> && sizeof(Key) <= 8,
                "LockFreeMap keeps keys inline in its buckets: Key must be an integral type (not "
                "bool) of at most 64 bits");
  // NOLINTBEGIN(bugprone-sizeof-expression): a pointer Value is sized on purpose
  static_assert((std::is_integral_v<Value> && !std::is_same_v<Value, bool> && sizeof(Value) <= 8) ||
                    (std::is_pointer_v<Value> && sizeof(Value) <= 8),
                "LockFreeMap keeps values inline in its buckets: Value must be an integral type "
                "(not bool) of at most 64 bits, or a pointer");
  static_assert(std::is_invocable_r_v<std::size_t, const Hash&, const Key&>,
                "LockFreeMap's Hash must be callable as a const object on a const Key& and return "
                "a result that converts to std::size_t");

  // The words of a bucket: every read and write of them below goes through
  // the layout's functions. Keys and values of up to 32 bits share two
  // 64-bit words (16-byte buckets); a wider key or value, or a pointer
  // value, takes a pair of words for each (32-byte buckets).
  static constexpr bool kNarrow = sizeof(Key) <= 4 && sizeof(Value) <= 4;
  // NOLINTEND(bugprone-sizeof-expression)
  using Layout = std::conditional_t<kNarrow, detail::NarrowLayout, detail::WideLayout>;
  static_assert(kNarrow || detail::kLockFreePairCas,
                "LockFreeMap with a key or value wider than 32 bits, or a pointer value, changes "
                "two 64-bit words at once and needs a lock-free 16-byte compare-and-swap, which "
                "this target lacks: on x86-64 compile with -mcx16 (cmpxchg16b); the CMake target "
                "lfm::lock_free_map adds it");
  using Bucket = typename Layout::Bucket;
  using Table = detail::Table<Layout>;
  using KeyWord = typename Layout::KeyWord;
  using ValueWord = typename Layout::ValueWord;
  using KeyBits = typename Layout::KeyBits;
  using ValueBits = typename Layout::ValueBits;
  using NodeIndex = typename Layout::NodeIndex;
  using NodeView = typename Layout::NodeView;

 public:
  // Head slots of a default-constructed map.
  static constexpr std::uint64_t kDefaultCapacity = 16;

  // Makes a map with one table of kDefaultCapacity head slots.
  LockFreeMap() : LockFreeMap(kDefaultCapacity) {}

  // Makes a map with one table of `initial_capacity` head slots (0 is taken
  // as 1), placing keys by a copy of `hasher`. Throws std::length_error
  // beyond the largest array, else what the allocation of the table throws.
  // The table is made last, so nothing is left behind if a copy throws.
  explicit LockFreeMap(std::uint64_t initial_capacity, const Hash& hasher = Hash())
      : hasher_(hasher) {
    table.store(new Table(initial_capacity == 0 ? 1 : initial_capacity));
  }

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
    return insert_with(key, encode_value(value), [](ValueWord) { return kKeepLive; });
  }

  // Adds key -> value, or replaces the value of a present key. Returns true
  // if it added the entry, false if it replaced a value. Takes effect at the
  // one CAS that publishes the entry or replaces the live value.
  bool insert_or_assign(const Key& key, const Value& value) {
    const ValueBits bits = encode_value(value);
    return insert_with(key, bits,
                       [bits](ValueWord live_word) { return Layout::with_value(live_word, bits); });
  }

  // If the key is present with value v, replaces v by f(v); otherwise adds
  // key -> init. Returns true if it added the entry. The replacement is one
  // CAS on the live value word, expecting the v that f was given: if the word
  // changed meanwhile, f runs again on the new value. So f may run more than
  // once (and not at all when the key is absent); it must be a plain function
  // of its argument and must not call into any map. If f throws, the
  // exception propagates and this call has changed nothing.
  template <class F>
  bool upsert(const Key& key, F f, const Value& init) {
    return insert_with(key, encode_value(init), [&f](ValueWord live_word) {
      return Layout::with_value(
          live_word,
          encode_value(static_cast<Value>(f(decode_value(Layout::value_of(live_word))))));
    });
  }

  // The value of the key, or empty. Lock-free; writes nothing shared.
  [[nodiscard]] std::optional<Value> find(const Key& key) const {
    detail::EpochGuard guard;
    Table* t = active_table();
    if (Table* source = t->source.load()) {
      Bucket& old_head = source->buckets[hash(key, source->capacity)];
      // Until the old chain is migrated it holds the truth for this key.
      if (!Layout::is_migrated(old_head.key_word.load())) return find_in(*source, old_head, key);
    }
    return find_in(*t, t->buckets[hash(key, t->capacity)], key);
  }

  // True if the key is present; find() without the value.
  [[nodiscard]] bool contains(const Key& key) const { return find(key).has_value(); }

  // Replaces the value of a present key; never adds. Returns true if it did.
  bool update(const Key& key, const Value& value) {
    detail::EpochGuard guard;
    const ValueBits bits = encode_value(value);
    return change_live(key,
                       [bits](ValueWord live_word) { return Layout::with_value(live_word, bits); })
        .has_value();
  }

  // If the key is present with `expected`, replaces that value by `desired`
  // and returns true; otherwise changes nothing and returns false. One CAS
  // on the live value word, expecting `expected`.
  [[nodiscard]] bool compare_exchange(const Key& key, const Value& expected, const Value& desired) {
    detail::EpochGuard guard;
    const ValueBits want = encode_value(expected);
    const ValueBits bits = encode_value(desired);
    return change_live(key,
                       [want, bits](ValueWord live_word) {
                         return Layout::value_of(live_word) == want
                                    ? Layout::with_value(live_word, bits)
                                    : kKeepLive;
                       })
        .has_value();
  }

  // If the key is present with value v, replaces v by f(v) in one CAS on the
  // live value word and returns f(v); returns empty, changing nothing, if
  // the key is absent. As for upsert, f may run more than once (again on the
  // newer value whenever the CAS meets a changed word), must not call into
  // any map, and a throw from f propagates with nothing changed.
  template <class F>
  std::optional<Value> modify(const Key& key, F f) {
    detail::EpochGuard guard;
    const std::optional<ValueWord> written = change_live(key, [&f](ValueWord live_word) {
      return Layout::with_value(
          live_word,
          encode_value(static_cast<Value>(f(decode_value(Layout::value_of(live_word))))));
    });
    if (!written) return std::nullopt;
    return decode_value(Layout::value_of(*written));
  }

  // Removes a present key. Returns true if this call removed it.
  bool erase(const Key& key) {
    detail::EpochGuard guard;  // also keeps the table alive for count_change
    return erase_pinned(key, [](ValueWord) { return true; });
  }

  // Removes the key only if it is present with `expected`. Returns true if
  // this call removed it. One CAS on the live value word, expecting
  // `expected`.
  bool erase_if_equal(const Key& key, const Value& expected) {
    detail::EpochGuard guard;
    const ValueBits want = encode_value(expected);
    return erase_pinned(
        key, [want](ValueWord live_word) { return Layout::value_of(live_word) == want; });
  }

  // Removes every entry that is present when the call starts (an entry
  // added during the call may stay). Linearizable per key, not as a whole:
  // each removal is an erase of its own, and other operations may see some
  // keys removed and others not yet. Helps a running growth finish first.
  void clear() {
    for_each_live([this](KeyBits key_bits, ValueBits) {
      erase_pinned(decode_key(key_bits), [](ValueWord) { return true; });
    });
  }

  // The number of entries: exact whenever no operation is in flight, never
  // below the number of live entries.
  [[nodiscard]] std::uint64_t size() const noexcept { return count.exact(); }

  // True if size() is 0: at rest, exactly when the map holds no entry.
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  // Head slots of the table that operations use now: a running growth's
  // target, else the current table.
  [[nodiscard]] std::uint64_t capacity() const {
    detail::EpochGuard guard;
    return active_table()->capacity;
  }

  // Grows the table, if needed, so that `n` entries fit without a further
  // growth: to the current capacity doubled as often as it takes to keep
  // n / capacity at or below 3/4, in one growth, and returns once that growth
  // has completed. If a growth runs, helps it finish and waits for it first
  // (blocked, not spinning). Throws std::length_error if that capacity is
  // beyond the largest array, else what starting a growth throws; on a throw
  // the map is as it was. It never waits for the worker or a grace period,
  // so a for_each callback may call it too.
  void reserve(std::uint64_t n) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(resize_mutex);
        if (!growth_running.load()) {
          // No growth runs and the mutex is held: `table` stays current, and
          // with that allocated.
          const Table& current = *table.load();
          const std::uint64_t wanted = capacity_for(n, current.capacity);
          if (wanted == current.capacity) return;
          // A doubling or more: it starts whatever the worker is busy with.
          start_resize_locked(wanted, current);
        }
      }
      finish_growth();
    }
  }

  // Calls f(key, value) for every entry that is live for the whole call,
  // exactly once, in the order of keys(); entries added or removed during
  // the call may or may not be visited. Not a snapshot. Allocates nothing of
  // its own; a running growth is helped to finish first, as by keys().
  // f may call any operation of this or another map, but not destroy a map:
  // a destructor waits for the map's worker, which may be waiting for a
  // grace period, and the calls run inside this one's epoch pin.
  template <class F>
  void for_each(F f) const {
    for_each_live([&f](KeyBits k, ValueBits v) { f(decode_key(k), decode_value(v)); });
  }

  // The live keys, in slot order and within a slot in chain order. Not a
  // snapshot: lists every entry that is live throughout the call exactly
  // once; others may or may not show. Helps a running growth finish first.
  [[nodiscard]] std::vector<Key> keys() const {
    std::vector<Key> result;
    for_each_live([&](KeyBits k, ValueBits) { result.push_back(decode_key(k)); });
    return result;
  }

  // The live entries as (key, value) pairs, in the order of keys().
  [[nodiscard]] std::vector<std::pair<Key, Value>> entries() const {
    std::vector<std::pair<Key, Value>> result;
    for_each_live(
        [&](KeyBits k, ValueBits v) { result.emplace_back(decode_key(k), decode_value(v)); });
    return result;
  }

 private:
  friend struct TestAccess;

  // What insert_in did: published the entry, found the key live (and left
  // it, or replaced its value, as asked), or met a frozen chain or saw the
  // key's node change hands (start again, on the newer table if any).
  enum class InsertOutcome { kAdded, kPresent, kRetry };
  // What change_in did: changed the key's live value, found the key absent
  // or its value not to be changed, or met its frozen live node or saw it
  // change hands (start again, on the newer table if any).
  enum class ChangeOutcome { kChanged, kUnchanged, kRetry };
  struct Change {
    ChangeOutcome outcome;
    ValueWord written;  // kChanged: the word the CAS stored
  };
  // Where walk_chain stopped: at the key's only node (invariant A), having
  // linked a new node of the key, at a frozen chain, or (a copy) finding the
  // old chain already copied.
  enum class WalkEnd { kAtKey, kLinked, kFrozen, kCopied };
  struct Walk {
    WalkEnd end;
    Bucket* node;          // kAtKey: the key's node
    ValueWord value_word;  // kAtKey: its value word, read as one with its key
    unsigned tombstones;   // dead nodes of other keys walked past
  };

  // A growth for the worker: copy `source` into `target`, then free `source`.
  struct Growth {
    Table* source;
    Table* target;
  };

  // The completed growths whose old tables the worker has yet to free, in
  // the order they completed (each one's source is the previous one's
  // target). A rebuild starts only while at most one is waiting, and every
  // other growth doubles, so there are at most two more than the 58
  // doublings from one slot to the largest table; a fixed array, so the worker never
  // allocates for it (and frees them at once should it fill up).
  class RetiredGrowths {
   public:
    void push(const Growth& growth) { growths_[size_++] = growth; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == growths_.size(); }
    Table* last_target() const { return growths_[size_ - 1].target; }
    // Oldest first; returns how many it freed.
    // pre: no operation can still reach any of them.
    std::size_t delete_sources() {
      for (std::size_t i = 0; i < size_; ++i) delete growths_[i].source;
      return std::exchange(size_, 0);
    }

   private:
    std::array<Growth, 64> growths_{};
    std::size_t size_ = 0;
  };

  static constexpr float kMaxLoad = 0.75f;
  static constexpr std::uint64_t kGrowthFactor = 2;
  // Old chains an inserter copies when it finds a growth running.
  static constexpr std::uint64_t kStride = 128;
  // Tombstones an insert may walk past before it asks for a same-size
  // rebuild, which drops them.
  static constexpr unsigned kTombstoneRebuildThreshold = 8;
  // Returned by the next-word functions of insert_with and change_live to
  // leave the live word as it is. No live word equals it.
  static constexpr ValueWord kKeepLive = Layout::kKeepLive;

  // A key's or value's bits in its bucket, zero-extended (a pointer's as an
  // address), and back.
  static KeyBits encode_key(const Key& key) { return to_bits<KeyBits>(key); }
  static Key decode_key(KeyBits bits) { return from_bits<Key>(bits); }
  static ValueBits encode_value(const Value& value) { return to_bits<ValueBits>(value); }
  static Value decode_value(ValueBits bits) { return from_bits<Value>(bits); }
  template <class Bits, class T>
  static Bits to_bits(T x) {
    if constexpr (std::is_pointer_v<T>) {
      return static_cast<Bits>(reinterpret_cast<std::uintptr_t>(x));
    } else {
      return static_cast<Bits>(static_cast<std::make_unsigned_t<T>>(x));
    }
  }
  template <class T, class Bits>
  static T from_bits(Bits bits) {
    if constexpr (std::is_pointer_v<T>) {
      // The bits of a pointer stored by to_bits, given back as that pointer.
      return reinterpret_cast<T>(  // NOLINT(performance-no-int-to-ptr)
          static_cast<std::uintptr_t>(bits));
    } else {
      return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
    }
  }

  // The head-slot index of a key: its hash by hasher_ modulo the capacity.
  std::uint64_t hash(const Key& key, std::uint64_t capacity) const {
    const auto h = static_cast<std::uint64_t>(static_cast<std::size_t>(hasher_(key)));
    return (capacity & (capacity - 1)) == 0 ? h & (capacity - 1) : h % capacity;
  }
  std::uint64_t hash_bits(KeyBits key_bits, std::uint64_t capacity) const {
    return hash(decode_key(key_bits), capacity);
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

  // Growth check: start a growth once (count + 1) / capacity > 3/4, with the
  // capacity of the current table and the caller's view of the striped count
  // (exact in one thread, under concurrency off by less than capacity / 16:
  // see fold_threshold). An insert that finds a growth running takes no lock.
  // pre: the caller is pinned (the table it reads stays allocated).
  void check_growth() {
    if (growth_running.load()) {
      // A target the worker is still faulting in waits for it only while the
      // old table holds at most 3/2 entries per head slot: past that the
      // inserts publish it themselves, so a stopped worker cannot let them
      // overfill the old table. Why 3/2: here a huge-page fault can take
      // 7 ms (about 300 MB/s), so populating a doubled target can take longer
      // than a quarter of the capacity in inserts by one thread; the chains
      // of the old table stay short up to there.
      if (Table* waiting = unpublished_target.load()) {
        const std::uint64_t slots = table.load()->capacity;
        if (count.local_estimate() + 1 > slots + slots / 2) publish_target(*waiting);
      }
      return;
    }
    Table& current = *table.load();
    if (!over_load_limit(count.local_estimate() + 1, current.capacity)) return;
    if (auto hook = detail::growth_decision_hook.load()) hook();
    start_resize(kGrowthFactor * current.capacity, current);
  }
  // True if `entries` entries load `capacity` head slots above 3/4.
  static bool over_load_limit(std::uint64_t entries, std::uint64_t capacity) {
    return static_cast<float>(entries) / static_cast<float>(capacity) > kMaxLoad;
  }
  // `capacity`, doubled as often as needed for `entries` entries to stay
  // within the load limit: the growth check fires for none of them. Throws
  // std::length_error if that passes the largest table.
  static std::uint64_t capacity_for(std::uint64_t entries, std::uint64_t capacity) {
    while (over_load_limit(entries, capacity)) {
      if (capacity > Table::kMaxCapacity / kGrowthFactor) {
        throw std::length_error("LockFreeMap::reserve: capacity exceeds the maximum array size");
      }
      capacity *= kGrowthFactor;
    }
    return capacity;
  }

  // On the worker, once the growth into `target` completed: inserts that ran
  // meanwhile could start neither a growth nor a rebuild, so start the one
  // now due rather than at some later insert.
  // Advisory: a failure is dropped, and the next insert asks again.
  // Unpinned: only the worker frees tables, so `target` stays allocated.
  void follow_up(Table& target) noexcept {
    // A reading that is never high: under churn exact() counts inserts that
    // land between its passes without the erases that cancel them, and a
    // doubling on such a reading would be for nothing. It still counts every
    // insert that skipped its own check during the growth: those all ended
    // in the grace period before this call. Later inserts check for
    // themselves.
    const bool due_to_grow = over_load_limit(count.exact_or_below(), target.capacity);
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

  // Asks for a same-size rebuild of `walked`, which an insert found full of
  // tombstones; a table due to grow grows instead (that drops them too).
  // While a growth runs the request waits on the table for follow_up.
  // Advisory: the insert has taken effect, so a failure is dropped here.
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
  // head slots, unless a growth runs, `expected_source` is no longer current
  // (the request was sized on a table a completed growth has replaced), or
  // it is a same-size rebuild while the worker has growths still to take.
  // Never waits for the copying or for the worker.
  // post: on a throw (allocation, thread start) nothing is published.
  // Needs no pin: `expected_source` is only compared until it is known to be
  // current, and under the mutex with no growth running it stays current.
  void start_resize(std::uint64_t new_capacity, const Table& expected_source) {
    std::lock_guard<std::mutex> lock(resize_mutex);
    start_resize_locked(new_capacity, expected_source);
  }
  // The body of start_resize. pre: resize_mutex is held.
  void start_resize_locked(std::uint64_t new_capacity, const Table& expected_source) {
    if (growth_running.load()) return;
    Table* old = table.load();  // stays current until this growth completes
    if (old != &expected_source) return;
    // A doubling never waits for the worker (inserters often complete a
    // growth while the worker still waits to free the table before): each
    // old table waiting to be freed has half the capacity of its successor
    // but for at most two rebuilds', so together they hold at most twice the
    // current table's slots. A rebuild keeps the capacity, so it starts only
    // while at most one old table waits: churn cannot pile up tables of one
    // size, and a rebuild overlaps the grace period of the one before.
    if (new_capacity == old->capacity && unfreed_sources > 1) return;
    auto fresh = std::make_unique<Table>(new_capacity, old);
    // Nothing is published before the worker runs and the growth is queued,
    // so a failed start leaves the map as it was.
    if (!worker_running) start_worker();
    queued_growths.push_back(Growth{old, fresh.get()});
    ++unfreed_sources;
    growth_running.store(true);
    // From the store of new_table on, every operation that starts works on
    // the target. A target of mapped pages is published by the worker once
    // it has faulted them in (see carry_out), or by whoever finds the old
    // table overfull first; until then operations keep to the old table,
    // which takes the inserts of the wait. Freed by the worker, or by the
    // destructor.
    if (fresh->storage.maps_pages()) {
      unpublished_target.store(fresh.release());
    } else {
      new_table.store(fresh.release());
    }
  }

  // Starts the worker thread, joining the one that ran before (it has left
  // its loop, so that waits only for its exit).
  // pre: resize_mutex is held and worker_running is false.
  void start_worker() {
    if (worker.joinable()) worker.join();
    if (auto hook = detail::thread_start_hook.load()) hook();
    worker = std::thread(&LockFreeMap::run_worker, this);
    worker_running = true;
  }

  // The background worker: carries out queued growths one after another,
  // then frees their old tables, and ends once nothing is left. It takes each
  // growth under the mutex, so it sees the target installed. Copying comes
  // first: a growth that starts while the worker waits out a grace period
  // is carried out before the wait resumes, since a growth the worker does
  // not help may be held back by a copier descheduled mid-stride while
  // inserts fill its target. Its last access to the map is the unlock after
  // it cleared worker_running; the destructor joins it.
  void run_worker() {
    RetiredGrowths retired;
    std::unique_lock<std::mutex> lock(resize_mutex);
    for (;;) {
      if (!queued_growths.empty()) {
        const Growth growth = queued_growths.front();
        queued_growths.erase(queued_growths.begin());
        lock.unlock();
        if (auto hook = detail::worker_take_hook.load()) hook();
        // A target still to be faulted in is not being copied into, so no
        // copier can be holding it back: free the old tables first, rather
        // than keep them through the faulting, which takes long and makes a
        // table twice the current one's size resident.
        if (!retired.empty() && unpublished_target.load() == growth.target) {
          free_old_tables(retired, /*interruptible=*/false);
        }
        carry_out(growth);
        if (retired.full()) free_old_tables(retired, /*interruptible=*/false);
        retired.push(growth);
        lock.lock();
      } else if (!retired.empty()) {
        lock.unlock();
        free_old_tables(retired, /*interruptible=*/true);
        lock.lock();
      } else {
        break;
      }
    }
    worker_running = false;
  }

  // One growth, on the worker: copy, then wait (blocked) until it is
  // complete. Unpinned: only the worker frees tables, and not these yet.
  void carry_out(const Growth& growth) {
    if (unpublished_target.load() == growth.target) {
      populate(*growth.source, *growth.target);
      publish_target(*growth.target);
    }
    help_growth(*growth.source, *growth.target);
    migrate_all(*growth.source, *growth.target);
    // The pass has marked every chain, so the growth is complete or being
    // completed by the thread that won the right to.
    for (auto c = growth.target->completion.load(); c != Table::kCompleted;
         c = growth.target->completion.load()) {
      growth.target->completion.wait(c);
    }
  }

  // Frees the old tables of the completed growths in `retired` once no
  // operation can still hold them, then follows up on the newest target;
  // if `interruptible`, leaves them for later when a growth starts during
  // the wait.
  void free_old_tables(RetiredGrowths& retired, bool interruptible) {
    // Every operation that may still hold an old table pinned before the
    // completion that replaced it; once they have all unpinned, none can
    // reach it. Among them every insert that skipped its growth check
    // because a growth ran: the follow-up counts them all.
    const bool waited = detail::EpochDomain::global().synchronize_unless(
        [this, interruptible] { return interruptible && growth_running.load(); });
    if (!waited) return;
    Table& newest = *retired.last_target();
    const std::size_t freed = retired.delete_sources();
    {
      std::lock_guard<std::mutex> lock(resize_mutex);
      unfreed_sources -= freed;
    }
    follow_up(newest);
  }

  // Publishes `target` as the running growth's target, unless that has been
  // done: under the mutex, so that whoever returns finds it in new_table
  // (the worker copies only after that, so no operation meets a frozen old
  // chain before it can find the target).
  // pre: `target` is allocated (the caller is pinned, or is the worker).
  void publish_target(Table& target) const {
    std::lock_guard<std::mutex> lock(resize_mutex);
    if (unpublished_target.load() != &target) return;
    new_table.store(&target);
    unpublished_target.store(nullptr);
  }

  // On the worker, before `target` is published: faults in the huge pages
  // the copy will write, so that no insert or copier takes those faults,
  // each of which may take milliseconds. First every page of the source not
  // yet written: the copy freezes every old head, empty ones too (measured:
  // the heads no key ever reached, at the end of a table filled with keys
  // 0..n-1, cost the copiers 7 ms each), so this makes nothing resident the
  // copy would not. Then the target pages some old head's key hashes into
  // (keys in overflow nodes, and new keys, may still fault a page in later).
  // Stops once the target has been published by others.
  void populate(const Table& source, Table& target) const {
    const auto unpublished = [&](std::uint64_t, std::uint64_t) {
      return unpublished_target.load() == &target;
    };
    const auto touch = [](Bucket& slot) { Layout::touch(slot); };
    source.storage.populate(unpublished, touch);
    target.storage.populate(
        [&](std::uint64_t first, std::uint64_t last) {
          if (unpublished_target.load() != &target) return false;
          for (std::uint64_t j = first; j < last; ++j) {
            const KeyWord word = source.buckets[j % source.capacity].key_word.load();
            if (!Layout::is_claimed(word)) continue;
            const std::uint64_t slot = hash_bits(Layout::key_of(word), target.capacity);
            if (slot >= first && slot < last) return true;
          }
          return false;
        },
        touch);
  }

  // An insert's share of a running growth: one stride of old chains while
  // any is left to hand out. Once all are handed out, a growth whose target
  // the inserts have already loaded past 3/4 is held back by a copier that
  // stopped mid-stride (descheduled, and with it perhaps the worker): then
  // the insert passes over every old chain itself, as the worker would, so
  // no stopped thread can let the inserts fill the target without bound.
  void help_copy(Table& source, Table& target) {
    if (copy_stride(source, target)) return;
    if (over_load_limit(count.local_estimate() + 1, target.capacity)) migrate_all(source, target);
  }

  // Helps the running growth, if any, copy every old chain, then waits
  // (blocked on the target's `completion`) until it has completed. After the
  // copy the growth is complete or being completed by a thread that waits for
  // nothing, so the wait is short and needs no worker.
  // Pinned: the target stays allocated until a later growth's grace period.
  void finish_growth() const {
    detail::EpochGuard guard;
    if (Table* waiting = unpublished_target.load()) publish_target(*waiting);
    Table* target = new_table.load();
    if (target == nullptr) return;
    if (Table* source = target->source.load()) {
      help_growth(*source, *target);
      migrate_all(*source, *target);
    }
    for (auto c = target->completion.load(); c != Table::kCompleted;
         c = target->completion.load()) {
      target->completion.wait(c);
    }
  }

  // Copies strides of old chains until none is left to hand out.
  void help_growth(Table& source, Table& target) const {
    while (copy_stride(source, target)) {
    }
  }

  // Copies the next stride of old chains, if one is left; returns whether it
  // took one. An insert copies one stride per call, and that outpaces the
  // inserts: all capacity/kStride strides are handed out long before the
  // 3/4 * capacity further inserts that would fill a doubled target.
  bool copy_stride(Table& source, Table& target) const {
    if (target.next_stride.load() >= source.capacity) return false;
    const std::uint64_t first = target.next_stride.fetch_add(kStride);
    const std::uint64_t last = std::min(first + kStride, source.capacity);
    MarkedChains marked(*this, source, target);
    for (std::uint64_t i = first; i < last; ++i) migrate_chain(source, i, target, marked);
    return first < source.capacity;
  }

  // Migrates every old chain not yet marked, counting each at once, then
  // completes the growth: every chain is marked by the end. So a copier
  // descheduled mid-stride, whose marks are not yet counted, cannot hold the
  // growth back. Stops early once the growth completed: the next growth may
  // already be freezing the target.
  void migrate_all(Table& source, Table& target) const {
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

  // The gate: makes sure the old chain of `key` is migrated before the
  // caller writes the key into the target (invariant B).
  void pass_gate(const Key& key, Table& source, Table& target) const {
    MarkedChains marked(*this, source, target);
    migrate_chain(source, hash(key, source.capacity), target, marked);
  }

  // The old chains whose migrated mark the calling thread has set but not yet
  // added to the target's `chains_migrated`: added in one fetch-add per
  // flush, so copiers write that shared line once per stride, not per chain.
  // The destructor flushes too, also when a copy throws, so no marked chain
  // goes uncounted, and the count reaches the capacity only after every mark.
  class MarkedChains {
   public:
    MarkedChains(const LockFreeMap& map, Table& source, Table& target)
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
    const LockFreeMap& map_;
    Table& source_;
    Table& target_;
    std::uint64_t pending_ = 0;
  };

  // Freezes, copies and marks one old chain, unless it is marked already.
  // Any thread may call it, concurrently with others on the same chain.
  void migrate_chain(Table& source, std::uint64_t index, Table& target,
                     MarkedChains& marked) const {
    Bucket& head = source.buckets[index];
    if (Layout::is_migrated(head.key_word.load())) return;
    freeze_chain(source, head);
    for (const Bucket* node = &head; node != nullptr;) {
      const NodeView view = read_node(*node);
      if (Layout::state_of(view.value_word) == Layout::kLive) migrate_entry(view, head, target);
      node = next_node(source, view.key_word);
    }
    // Every live key of the chain is live in the target now. Only the thread
    // whose fetch-or set the mark counts the chain.
    if (Layout::mark_migrated(head)) marked.add_one();
  }

  // Makes a chain of `t` immutable: no claim, no value change, no append
  // after this. An empty head becomes frozen-empty (unclaimed, tail frozen)
  // in one CAS from 0; nobody links behind an unclaimed head, since walkers
  // claim it first.
  static void freeze_chain(const Table& t, Bucket& head) {
    KeyWord empty = Layout::kEmptyHead;
    head.key_word.compare_exchange_strong(empty, Layout::kFrozenEmpty);
    Bucket* node = &head;
    for (;;) {
      Layout::freeze(*node);
      KeyWord key_word = node->key_word.load();
      for (;;) {
        const NodeIndex after = Layout::next_of(key_word);
        if (after == Layout::kFrozenTail) return;
        if (after != Layout::kNoNode) {
          node = &t.node(after);  // an append won the race or was there: freeze it too
          break;
        }
        // Fails if an append linked a node meanwhile (`key_word` then names
        // it) or a re-key gave the tail another key: look at the word again.
        if (node->key_word.compare_exchange_strong(
                key_word, Layout::with_next(key_word, Layout::kFrozenTail))) {
          return;
        }
      }
    }
  }

  // The copy path. Copies one frozen live node of an old table (its words in
  // `node`) into the target unless the key has a node there: a pending head
  // of the key is completed with the copied value; a live node, or a
  // tombstone (copied, then erased), is left as it is. A copy that finds no
  // node of the key appends one only while `old_head` is not yet marked:
  // once it is, the chain has been copied, and the key's copy may since have
  // been erased and its node re-keyed to another key, so a late copier must
  // not bring the key back. A frozen target chain means the growth
  // completed, so this chain was copied long ago. Copies do not count.
  // pre: `node` is frozen and live, in the chain of `old_head` being
  // migrated into `target`. Allocation failure propagates and leaves the
  // target as it was.
  void migrate_entry(const NodeView& node, const Bucket& old_head, Table& target) const {
    const KeyBits key_bits = Layout::key_of(node.key_word);
    const ValueBits value_bits = Layout::value_of(node.value_word);
    const Walk walk = walk_chain(
        target, key_bits, value_bits, [](std::int64_t) {}, &old_head);
    if (walk.end != WalkEnd::kAtKey) return;
    // A pending head is never re-keyed (only dead nodes are), so while it is
    // pending it stays the key's.
    ValueWord word = walk.value_word;
    while (!Layout::is_frozen(word) && Layout::state_of(word) == Layout::kPending) {
      if (walk.node->value_word.compare_exchange_strong(word, Layout::revived(word, value_bits))) {
        return;
      }
    }
  }

  // Makes the target current, once: of the threads that find every old
  // chain marked, only the one whose CAS moves `completion` on does it.
  // Store the target as current, then empty new_table: in between both refer
  // to the target, so active_table() never returns the old table again.
  // pre: every chain of the target's source is marked migrated.
  void complete_growth(Table& target) const {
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

  // Body of insert, insert_or_assign and upsert: pins, runs the growth
  // check, then adds key -> value_bits if the key is absent, or else
  // replaces its live word by next_word(word) unless that is kKeepLive.
  // Returns true if it added the entry.
  template <class NextWord>
  bool insert_with(const Key& key, ValueBits value_bits, NextWord next_word) {
    detail::EpochGuard guard;
    check_growth();
    for (;;) {
      Table* t = active_table();
      if (Table* source = t->source.load()) {
        help_copy(*source, *t);
        pass_gate(key, *source, *t);
      }
      detail::prefetch_for_read(&t->buckets[hash(key, t->capacity)]);
      unsigned tombstones = 0;
      const InsertOutcome outcome =
          insert_in(*t, encode_key(key), value_bits, tombstones, next_word);
      if (outcome != InsertOutcome::kRetry) {
        if (tombstones >= kTombstoneRebuildThreshold) request_rebuild(*t);
        return outcome == InsertOutcome::kAdded;
      }
      detail::cpu_relax();
    }
  }

  // The insert path. kAdded: this call published the entry; kPresent: the
  // key is live, and its word was replaced by next_word(word) unless that is
  // kKeepLive; kRetry: the chain is frozen, or the key's node changed hands
  // under the call: start again. `tombstones` gets the number of dead nodes
  // of other keys walked past.
  // pre: the caller is pinned and, if `t` is a target, has passed the gate.
  template <class NextWord>
  InsertOutcome insert_in(Table& t, KeyBits key_bits, ValueBits value_bits, unsigned& tombstones,
                          NextWord& next_word) {
    const auto reserve = [this, &t](std::int64_t delta) { count_change(delta, t); };
    const Walk walk = walk_chain(t, key_bits, value_bits, reserve, nullptr);
    tombstones = walk.tombstones;
    if (walk.end == WalkEnd::kLinked) return InsertOutcome::kAdded;
    if (walk.end != WalkEnd::kAtKey) return InsertOutcome::kRetry;
    Bucket& node = *walk.node;
    std::uint64_t generation = Layout::generation(walk.value_word);
    ValueWord word = walk.value_word;
    for (;;) {
      if (Layout::is_frozen(word)) return InsertOutcome::kRetry;
      // Every CAS below expects a word of the node's generation, so it only
      // succeeds while the node is still the key's. A word of a later one,
      // or one being re-keyed away, means the node is no longer the key's.
      if (Layout::generation(word) != generation) return InsertOutcome::kRetry;
      const auto state = Layout::state_of(word);
      // Freed under the call: an insert of another key ended this node's
      // re-key (see end_rekey_of_own_tail), and a free node is nobody's.
      if (state == Layout::kFree) return InsertOutcome::kRetry;
      if (state == Layout::kRekeying) {
        // Being re-keyed to another key: no longer the key's node.
        if (Layout::value_of(word) != key_bits) return InsertOutcome::kRetry;
        // Re-keyed to this key (owned_by) and not yet published: the key
        // is absent, and whoever publishes the node adds the entry. The
        // CAS also ends the re-key, one generation on.
        reserve(+1);  // (3) reserve before publishing
        if (node.value_word.compare_exchange_strong(word, Layout::published(word, value_bits))) {
          return InsertOutcome::kAdded;
        }
        reserve(-1);
        // Published by another insert of the key, or frozen: one
        // generation on, the node is still the key's.
        ++generation;
        continue;
      }
      if (state == Layout::kLive) {
        // Present: the unfrozen live word is the key's value now (the chain
        // holds the truth past the gate). Leaving it decides here; replacing
        // it takes effect at the CAS, which fails if anything changed the
        // word since it was read, frozen bit included.
        const ValueWord next = next_word(word);
        if (next == kKeepLive || node.value_word.compare_exchange_strong(word, next)) {
          return InsertOutcome::kPresent;
        }
        continue;  // `word` holds the newer word
      }
      // A pending head or a tombstone of this key: the key's only node
      // (invariant A), so the key is absent, and whoever makes this node
      // live has added the entry. Reviving the tombstone keeps a chain at
      // one node per key however often the key comes and goes.
      reserve(+1);  // (3) reserve before publishing
      if (node.value_word.compare_exchange_strong(word, Layout::revived(word, value_bits))) {
        return InsertOutcome::kAdded;
      }
      reserve(-1);
    }
  }

  // The chain walk of both insert_in and migrate_entry: in the key's chain of
  // `t`, claims the empty head for the key, or stops at the key's node, or,
  // having met neither, makes the tail the key's node or links a new live
  // node of `value_bits` behind it. An insert (`copy_of` null) re-keys a
  // tombstone tail when it may (try_rekey) and stops at it as at the key's
  // node, for insert_in to publish; a copy (`copy_of` the old head it copies
  // from) never does,
  // and links nothing once the old head is marked (see migrate_entry).
  // Calls reserve(+1) just before the linking CAS and reserve(-1) after it
  // fails. Allocation failure propagates before anything is reserved.
  template <class Reserve>
  Walk walk_chain(Table& t, KeyBits key_bits, ValueBits value_bits, Reserve reserve,
                  const Bucket* copy_of) const {
    Walk walk{WalkEnd::kFrozen, nullptr, ValueWord{}, 0};
    Bucket* cur = &t.buckets[hash_bits(key_bits, t.capacity)];
    KeyWord empty = Layout::kEmptyHead;
    // Claim the empty head with the key in one CAS: nobody ever sees a
    // claimed head without its key. A frozen empty head ends the walk below:
    // it holds no key, and its tail is frozen.
    if (cur->key_word.load() == Layout::kEmptyHead)
      cur->key_word.compare_exchange_strong(empty, Layout::claimed(key_bits));
    NodeIndex spare = Layout::kNoNode;  // a node built for appending, reused across lost races
    NodeView view = read_node(*cur);
    for (;;) {
      if (Layout::owned_by(view.key_word, view.value_word, key_bits)) {
        walk.end = WalkEnd::kAtKey;
        walk.node = cur;
        walk.value_word = view.value_word;
        return walk;
      }
      if (Layout::is_dead(view.value_word)) ++walk.tombstones;
      const NodeIndex after = Layout::next_of(view.key_word);
      if (after == Layout::kFrozenTail) return walk;
      if (after != Layout::kNoNode) {
        cur = &t.node(after);
        view = read_node(*cur);
        continue;
      }
      // `cur` is the tail, and no node of the chain is the key's.
      if (copy_of == nullptr) {
        // `view` is re-read: look again.
        if (end_rekey_of_own_tail(*cur, view, key_bits) || try_rekey(*cur, view, key_bits)) {
          continue;
        }
      } else if (Layout::is_migrated(copy_of->key_word.load())) {
        walk.end = WalkEnd::kCopied;
        return walk;
      }
      if (spare == Layout::kNoNode) {
        spare = t.nodes.allocate();
        ::new (&t.node(spare)) Bucket(Layout::claimed(key_bits), Layout::live(value_bits));
      }
      reserve(+1);  // (3) reserve before publishing
      // (4) The CAS that links a fully built node; walkers see it at their
      // load of this word. It fails when the word gained a next node or a
      // frozen tail (and, on a head, then the migrated mark), or when a
      // re-key gave the tail a key: look at the tail again.
      KeyWord tail_word = view.key_word;
      if (cur->key_word.compare_exchange_strong(tail_word, Layout::with_next(tail_word, spare))) {
        walk.end = WalkEnd::kLinked;
        return walk;
      }
      reserve(-1);
      view = read_node(*cur);
    }
  }

  // Re-keying: an insert that walked its whole chain without meeting its key
  // takes the tail, if it is a tombstone (of another key: a tombstone of its
  // own key would be its node), for the key instead of appending, so that
  // churn over distinct keys reuses nodes:
  //   1. CAS the value word from the dead word to kRekeying with the key:
  //      no one else re-keys or revives the node from now on; for every key
  //      it holds no entry;
  //   2. CAS the key word from the tail's word to the same word with the new
  //      key. It succeeds only while the node is still the tail, so it and
  //      any append behind the tail (of this key or another) are ordered on
  //      one word: of two inserts of one key that both found it absent, one
  //      gives the tail the key, and the other then meets the key's node
  //      (invariant A). Only this thread writes the key part while the value
  //      word says re-keying, so the CAS fails only on a new next;
  //   3. if step 2 succeeded, the node is the key's, absent: the walk stops
  //      at it, and insert_in publishes it live, one generation on (so may
  //      any insert of the key that meets it). If step 2 failed, it can
  //      never succeed (the node has a next now): free the node, one
  //      generation on. A free node therefore always has a next: it is never
  //      a tail, and never re-keyed again.
  // Readers see the node's key only together with a value word of the same
  // generation (read_node), so no reader takes one key's word for another's.
  // Returns true if it re-keyed or lost a race on the node (re-read into
  // `view`), false if the tail cannot be re-keyed: then append behind it.
  static bool try_rekey(Bucket& tail, NodeView& view, KeyBits key_bits) {
    const ValueWord word = view.value_word;
    if (Layout::state_of(word) != Layout::kDeleted || Layout::is_frozen(word) ||
        !Layout::may_rekey(word)) {
      return false;
    }
    ValueWord expected = word;
    const ValueWord taken = Layout::rekeying(word, key_bits);
    if (tail.value_word.compare_exchange_strong(expected, taken)) {  // 1.
      if (auto hook = detail::rekey_step_hook.load()) hook();
      KeyWord tail_word = view.key_word;
      if (!tail.key_word.compare_exchange_strong(tail_word,
                                                 Layout::with_key(tail_word, key_bits))) {  // 2.
        // 3. Fails harmlessly if a growth froze the word meanwhile.
        expected = taken;
        tail.value_word.compare_exchange_strong(expected, Layout::freed(taken));
      }
    }
    view = read_node(tail);
    return true;
  }

  // An insert must not append behind a tail that still holds the key's own
  // bits while another insert re-keys it to another key (its step 2 not yet
  // done). The append's CAS expects the tail's key word as read, and two
  // re-keys, to the other key and, once that is erased, back to this one,
  // can bring the very same word back with the node now this key's: the
  // append would link a second node of the key. So the insert ends that
  // re-key first: it frees the node, one generation on, for good (only a
  // deleted node is re-keyed). The key of a free tail changes at most once
  // more, by the pending step 2, and never back, so an append behind it
  // expects a word that cannot come back; the re-keyer's publish then meets
  // the new generation and its insert starts again. A frozen word is final
  // already. Returns true if it met such a tail (re-read into `view`).
  // (Copies need no such step: a tail of the target that holds the copied
  // key's bits held its copy, which was erased, so the old chain is marked
  // and the copier links nothing.)
  static bool end_rekey_of_own_tail(Bucket& tail, NodeView& view, KeyBits key_bits) {
    const ValueWord word = view.value_word;
    if (!Layout::holds_key(view.key_word, key_bits) ||
        Layout::state_of(word) != Layout::kRekeying || Layout::is_frozen(word)) {
      return false;
    }
    ValueWord expected = word;
    tail.value_word.compare_exchange_strong(expected, Layout::freed(word));
    view = read_node(tail);
    return true;
  }

  // Both words of a bucket as one: the key word read between two loads of
  // the value word that show one generation. A node's key changes only while
  // its value word says re-keying, and that ends in a later generation, so
  // the key word read is the key of the generation read. Retries only while
  // the node changes under it: in the narrow layout only when it is re-keyed,
  // which can happen only so often (a node of the last generation is not
  // re-keyed); in the wide one also when a CAS lands on its value pair.
  static NodeView read_node(const Bucket& node) {
    auto before = Layout::load_meta(node);
    for (;;) {
      const KeyWord key_word = node.key_word.load();
      const ValueWord after = Layout::load_value_word(node);
      if (Layout::generation(after) == Layout::generation(before)) return {key_word, after};
      before = Layout::meta_of(after);
    }
  }

  // The bucket after the one whose key word this is, in its chain of `t`, or
  // null at the end.
  static Bucket* next_node(const Table& t, const KeyWord& key_word) {
    const NodeIndex next = Layout::next_of(key_word);
    if (next == Layout::kNoNode || next == Layout::kFrozenTail) return nullptr;
    return &t.node(next);
  }

  std::optional<Value> find_in(const Table& t, const Bucket& head, const Key& key) const {
    const KeyBits key_bits = encode_key(key);
    for (const Bucket* cur = &head; cur != nullptr;) {
      const NodeView view = read_node(*cur);
      if (Layout::owned_by(view.key_word, view.value_word, key_bits)) {
        // The key's only node (invariant A) decides.
        if (Layout::state_of(view.value_word) != Layout::kLive) return std::nullopt;
        return decode_value(Layout::value_of(view.value_word));
      }
      cur = next_node(t, view.key_word);
    }
    return std::nullopt;
  }

  // Shared body of update, compare_exchange, modify and the erases: at the
  // live node of the key, CAS its value word to next_word(word), unless that
  // is kKeepLive. Retries on a newer table when the node is frozen. Returns
  // the word the CAS stored, or empty if the key is absent or next_word left
  // the word. Linearizes at the successful CAS, at the load of the live word
  // that next_word left, or at the load that found the key's node pending or
  // deleted (or no node of the key).
  // pre: the caller is pinned.
  template <class NextWord>
  std::optional<ValueWord> change_live(const Key& key, NextWord next_word) {
    const KeyBits key_bits = encode_key(key);
    for (;;) {
      Table* t = active_table();
      if (Table* source = t->source.load()) pass_gate(key, *source, *t);
      const Change change = change_in(*t, t->buckets[hash(key, t->capacity)], key_bits, next_word);
      if (change.outcome == ChangeOutcome::kChanged) return change.written;
      if (change.outcome == ChangeOutcome::kUnchanged) return std::nullopt;
      detail::cpu_relax();
    }
  }

  template <class NextWord>
  static Change change_in(const Table& t, Bucket& head, KeyBits key_bits, NextWord& next_word) {
    for (Bucket* cur = &head; cur != nullptr;) {
      const NodeView view = read_node(*cur);
      if (!Layout::owned_by(view.key_word, view.value_word, key_bits)) {
        cur = next_node(t, view.key_word);
        continue;
      }
      const std::uint64_t generation = Layout::generation(view.value_word);
      ValueWord word = view.value_word;
      for (;;) {
        // Re-keyed away meanwhile (the CAS below met a word being re-keyed,
        // or of a later generation): the key may be elsewhere now.
        if (Layout::generation(word) != generation) return {ChangeOutcome::kRetry, ValueWord{}};
        // Deleted, pending or re-keyed to this key but not yet published,
        // frozen or not: the key's only node says absent.
        if (Layout::state_of(word) != Layout::kLive) {
          return {Layout::state_of(word) == Layout::kRekeying && Layout::value_of(word) != key_bits
                      ? ChangeOutcome::kRetry
                      : ChangeOutcome::kUnchanged,
                  ValueWord{}};
        }
        if (Layout::is_frozen(word)) return {ChangeOutcome::kRetry, ValueWord{}};
        const ValueWord next = next_word(word);
        if (next == kKeepLive) return {ChangeOutcome::kUnchanged, ValueWord{}};
        if (cur->value_word.compare_exchange_strong(word, next)) {
          return {ChangeOutcome::kChanged, next};
        }
      }
    }
    return {ChangeOutcome::kUnchanged, ValueWord{}};
  }

  // Erases the key if it is live and should_erase(live word) holds; counts
  // the erase after its CAS (count stays >= live entries). Returns whether
  // it erased. pre: the caller is pinned (the table stays allocated for
  // count_change).
  template <class ShouldErase>
  bool erase_pinned(const Key& key, ShouldErase should_erase) {
    const bool erased = change_live(key, [&should_erase](ValueWord live_word) {
                          return should_erase(live_word) ? Layout::deleted(live_word) : kKeepLive;
                        }).has_value();
    if (erased) count_change(-1, *table.load());
    return erased;
  }

  // Calls visit(key_bits, value_bits) for each live node of the active table,
  // in slot order then chain order, after helping a running growth finish
  // copying (so the active table holds every entry).
  template <class Visit>
  void for_each_live(Visit visit) const {
    detail::EpochGuard guard;
    Table* t = active_table();
    if (Table* source = t->source.load()) {
      help_growth(*source, *t);
      migrate_all(*source, *t);
    }
    for (const Bucket& head : t->buckets) {
      for (const Bucket* cur = &head; cur != nullptr;) {
        const NodeView view = read_node(*cur);
        if (Layout::state_of(view.value_word) == Layout::kLive) {
          visit(Layout::key_of(view.key_word), Layout::value_of(view.value_word));
        }
        cur = next_node(*t, view.key_word);
      }
    }
  }

  // The current table: never null; replaced only when a growth completes.
  // Read by every operation, written once per growth: it shares its line only
  // with `new_table` and `growth_running`, which also change only at the
  // start and end of a growth.
  // Mutable, as new_table and growth_running: a read-only operation that
  // finds a growth running helps it finish and may be the one to complete it.
  alignas(64) mutable std::atomic<Table*> table;
  // The target of the running growth; non-null exactly while its copy runs.
  // Set by start_resize once the worker runs, emptied by the thread that
  // completes the growth.
  mutable std::atomic<Table*> new_table{nullptr};
  // The target of the running growth while the worker faults its pages in,
  // before it is published in new_table; else null. Set by start_resize,
  // emptied under resize_mutex by publish_target.
  mutable std::atomic<Table*> unpublished_target{nullptr};
  // True from the start of a growth (under resize_mutex) until it completes;
  // no second growth starts meanwhile. Read by every growth check, written
  // twice per growth.
  mutable std::atomic<bool> growth_running{false};
  // Places keys (see hash); never changes. Takes no space when Hash is empty.
  [[no_unique_address]] Hash hasher_;
  // Entries: raised before an insert's publishing CAS (lowered again if it
  // fails), lowered after an erase's CAS; striped so that no operation
  // writes a shared line. Its true sum never falls below the live entries.
  detail::StripedCounter count;
  // Serialises the start of growths and guards the worker's state below;
  // held only for a few statements (and a table allocation and thread start
  // when a growth starts).
  alignas(64) mutable std::mutex resize_mutex;
  // Guarded by resize_mutex. Growths started and not yet taken by the worker,
  // in the order they started: each one's source is the previous one's
  // target, so the worker frees old tables oldest first. At most one is a
  // rebuild (the first), the others double, so there are few: a vector,
  // which allocates nothing until the first growth.
  std::vector<Growth> queued_growths;
  // Guarded by resize_mutex. Growths started whose old table the worker has
  // not freed yet; a rebuild starts only at 1 or 0.
  std::size_t unfreed_sources = 0;
  // Guarded by resize_mutex. True from the worker's start until it leaves its
  // loop, having found nothing queued; while true, a growth is only queued.
  bool worker_running = false;
  // The last worker started: at most one runs per map. Joined by the next
  // start_worker and by the destructor.
  std::thread worker;
};

}  // namespace lfm

#endif  // C++20
