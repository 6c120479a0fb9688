#pragma once

// LockFreeMap: a lock-free hash map of small trivially copyable keys and
// values (integers, enumerations, pointers, floating-point values, small
// structs; up to 64 bits each, kept and compared bit for bit) that grows its
// table in the background while its users carry on.
//
// Using it:
// - What is lock-free? Every operation, but for the brief `resize_mutex`
//   section of the one insert that starts a growth (and reserve(), which
//   waits for the growth it asked for). No operation waits for the copy of
//   a growth: it helps, or works on the new table.
// - What may run twice? The function given to upsert() or modify(): it is
//   retried on the newer value when another thread changed the value first,
//   so it must be a plain function of its argument.
// - What must not be done from a callback? A for_each() callback, or the
//   predicate of the whole-map erase_if(), may call any operation of this or
//   another map, and may destroy another map, but not a map whose operation
//   encloses it (that aborts with a message); the
//   function given to upsert() or modify() must not call into any map.
// - What is exact? size() whenever no operation is in flight; keys(),
//   entries() and for_each() list every entry that is live throughout the
//   call exactly once (not a snapshot).
//
// How it works (docs/design.md has the argument; each field's invariant and
// each ordering that matters is stated where it lives):
// - Storage: a table (detail/table.hpp) is an array of head slots, each
//   starting an append-only chain of overflow nodes; a key lives in the
//   chain of its head index. A bucket is a key word and a value word, laid
//   out by NarrowLayout or WideLayout (detail/bucket_layout.hpp); it goes
//   empty -> pending -> live <-> deleted, a dead node may be re-keyed, and a
//   growth freezes it for good, each step one CAS.
// - The chain protocol (detail/chain.hpp): find, insert, change and copy in
//   one chain of one table. Invariant A: a chain never holds two nodes of
//   one key.
// - Growth (detail/growth.hpp): an insert past 3/4 load starts a growth; the
//   worker, the inserts and the gate copy the old chains (invariant B: a
//   key's old chain is migrated before the key is written to the new
//   table); whoever finds every chain copied completes it, and the worker
//   frees the old table after an epoch grace period (detail/epoch.hpp). An
//   erase that leaves the table under 1/8 full halves it the same way, never
//   below the capacity it was made or reserved with.
// - Counting (detail/striped_counter.hpp): `count` is raised before the CAS
//   that publishes an entry and lowered after the CAS that deletes one, so it
//   never falls below the live entries.

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error \
    "lock_free_map needs C++20 (std::atomic_ref, std::span, constinit): compile with -std=c++20 or later"
#else  // the whole header, so that an older standard stops at the one message above

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/bucket_layout.hpp"
#include "detail/chain.hpp"
#include "detail/cpu_hints.hpp"
#include "detail/epoch.hpp"
#include "detail/growth.hpp"
#include "detail/key_placement.hpp"
#include "detail/narrow_layout.hpp"
#include "detail/striped_counter.hpp"
#include "detail/table.hpp"
#include "detail/wide_layout.hpp"
#include "mixing_hash.hpp"

namespace lfm {

struct TestAccess;

// Hash: a key's head slot is Hash{}(key) modulo the capacity. The default
// keeps std::hash's placement; lfm::mixing_hash<Key> spreads keys with
// structure, and hashes keys std::hash does not know, such as small structs
// (see mixing_hash.hpp).
template <class Key, class Value, class Hash = std::hash<Key>>
class LockFreeMap {
  // A key is found by its bits (detail/key_placement.hpp): that is a key's
  // identity only for a type whose every value has one object
  // representation (no padding, no two encodings of one value, as -0.0 and
  // 0.0, or NaNs, are for floating point).
  static constexpr bool kKeyTypeOk = std::is_trivially_copyable_v<Key> &&
                                     std::has_unique_object_representations_v<Key> &&
                                     sizeof(Key) <= 8;
  // NOLINTBEGIN(bugprone-sizeof-expression): a pointer Value is sized on purpose
  static constexpr bool kValueTypeOk = std::is_trivially_copyable_v<Value> && sizeof(Value) <= 8;
  static_assert(kKeyTypeOk,
                "LockFreeMap keeps keys inline in its buckets and compares them bit for bit: Key "
                "must be trivially copyable, at most 8 bytes, with unique object representations "
                "(an integer, enumeration, pointer or small struct without padding, not floating "
                "point)");
  static_assert(kValueTypeOk,
                "LockFreeMap keeps values inline in its buckets: Value must be trivially copyable "
                "and at most 8 bytes");
  // std::hash has no specialization for a struct: the map asks for a Hash
  // rather than guess one.
  static_assert(!kKeyTypeOk || !std::is_same_v<Hash, std::hash<Key>> ||
                    std::is_invocable_v<const Hash&, const Key&>,
                "LockFreeMap's default Hash is std::hash<Key>, which this Key lacks: pass a Hash "
                "as the third template argument (lfm::mixing_hash<Key>, from "
                "<lock_free_map/mixing_hash.hpp>, hashes any key the map takes)");
  static_assert(!kKeyTypeOk ||
                    (std::is_same_v<Hash, std::hash<Key>> &&
                     !std::is_invocable_v<const Hash&, const Key&>) ||
                    std::is_invocable_r_v<std::size_t, const Hash&, const Key&>,
                "LockFreeMap's Hash must be callable as a const object on a const Key& and return "
                "a result that converts to std::size_t");

  // The words of a bucket: every read and write of them goes through the
  // layout's functions (detail/bucket_layout.hpp). Keys and values of up to 32 bits share two
  // 64-bit words (16-byte buckets); a wider key or value, or a pointer
  // value, takes a pair of words for each (32-byte buckets).
  static constexpr bool kNarrow = sizeof(Key) <= 4 && sizeof(Value) <= 4;
  // NOLINTEND(bugprone-sizeof-expression)
  using Layout = std::conditional_t<kNarrow, detail::NarrowLayout, detail::WideLayout>;
  // Only for types the map takes: a refused type gets its own message alone.
  static_assert(!(kKeyTypeOk && kValueTypeOk) || kNarrow || detail::kLockFreePairCas,
                "LockFreeMap with a key or value wider than 32 bits, or a pointer value, changes "
                "two 64-bit words at once and needs a lock-free 16-byte compare-and-swap, which "
                "this target lacks: on x86-64 compile with -mcx16 (cmpxchg16b); the CMake target "
                "lfm::lock_free_map adds it");
  using Bucket = typename Layout::Bucket;
  using Table = detail::Table<Layout>;
  using Chain = detail::Chain<Layout>;
  using ValueWord = typename Layout::ValueWord;
  using KeyBits = typename Layout::KeyBits;
  using ValueBits = typename Layout::ValueBits;
  using Placement = detail::KeyPlacement<Key, Hash, KeyBits>;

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
      : placement(hasher), growth(initial_capacity == 0 ? 1 : initial_capacity, placement, count) {}

  LockFreeMap(const LockFreeMap&) = delete;
  LockFreeMap& operator=(const LockFreeMap&) = delete;

  // Contract: no operation of the map is in flight, on any thread. Waits
  // only for the growth the background worker is copying, if any (joins
  // it), never for a grace period. Called inside an operation of this map
  // (from its own callback) it aborts with a message.
  ~LockFreeMap() = default;

  // Adds key -> value unless the key is present; never replaces a value.
  // Returns true if this call added the entry. Lock-free, except that the
  // call that starts a growth takes `resize_mutex` briefly.
  bool insert(const Key& key, const Value& value) {
    return insert_with(key, encode_value(value), [](ValueWord) { return Layout::kNoChange; });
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
  [[nodiscard]] LFM_FORCE_INLINE std::optional<Value> find(const Key& key) const {
    detail::EpochGuard guard(&growth);
    const Table* t = growth.active_table();
    return decoded(find_in(t, t->source.load(), key));  // one inlined chain walk
  }

  // Looks up keys[i] into out[i], for each i below the smaller of the two
  // sizes, and returns how many were found. Each lookup is a find() of its
  // own, linearizable on its own at some moment of this call (not a
  // snapshot of the batch); the keys may repeat and come in any order.
  // Lock-free; writes nothing shared. Faster than a loop of find() when the
  // heads miss the cache: it prefetches the head slots of kFindBatch keys
  // before it reads any of them, so their misses overlap.
  std::size_t find(std::span<const Key> keys, std::span<std::optional<Value>> out) const {
    const std::size_t n = std::min(keys.size(), out.size());
    detail::EpochGuard guard(&growth);
    std::size_t found = 0;
    for (std::size_t first = 0; first < n; first += kFindBatch) {
      const std::size_t batch = std::min(kFindBatch, n - first);
      found += find_batch(keys.subspan(first, batch), out.subspan(first, batch));
    }
    return found;
  }

  // True if the key is present; find() without the value.
  [[nodiscard]] bool contains(const Key& key) const { return find(key).has_value(); }

  // Replaces the value of a present key; never adds. Returns true if it did.
  bool update(const Key& key, const Value& value) {
    detail::EpochGuard guard(&growth);
    const ValueBits bits = encode_value(value);
    return change_live(key,
                       [bits](ValueWord live_word) { return Layout::with_value(live_word, bits); })
        .has_value();
  }

  // If the key is present with `expected`, replaces that value by `desired`
  // and returns true; otherwise changes nothing and returns false. One CAS
  // on the live value word, expecting `expected`.
  [[nodiscard]] bool compare_exchange(const Key& key, const Value& expected, const Value& desired) {
    detail::EpochGuard guard(&growth);
    const ValueBits want = encode_value(expected);
    const ValueBits bits = encode_value(desired);
    return change_live(key,
                       [want, bits](ValueWord live_word) {
                         return Layout::value_of(live_word) == want
                                    ? Layout::with_value(live_word, bits)
                                    : Layout::kNoChange;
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
    detail::EpochGuard guard(&growth);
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
    detail::EpochGuard guard(&growth);  // also keeps the table alive for count_change
    return erase_live_if(key, [](ValueWord) { return true; });
  }

  // Removes the key only if it is present with `expected`. Returns true if
  // this call removed it. One CAS on the live value word, expecting
  // `expected`.
  bool erase_if_equal(const Key& key, const Value& expected) {
    detail::EpochGuard guard(&growth);
    const ValueBits want = encode_value(expected);
    return erase_live_if(
        key, [want](ValueWord live_word) { return Layout::value_of(live_word) == want; });
  }

  // Removes every entry that is present when the call starts (an entry
  // added during the call may stay). Linearizable per key, not as a whole:
  // each removal is an erase of its own, and other operations may see some
  // keys removed and others not yet. Helps a running growth finish first.
  void clear() {
    for_each_live([this](KeyBits key_bits, ValueBits) {
      erase_live_if(decode_key(key_bits), [](ValueWord) { return true; });
    });
  }

  // Erases every entry for which pred(key, value) holds at the moment of its
  // erase, and returns how many this call erased. Each erase is one CAS on
  // the entry's live value word expecting the value pred was given; if the
  // word changed meanwhile, pred runs again on the newer value (so it may
  // run more than once for an entry, and it must be a plain function of its
  // arguments). Linearizable per key, not as a whole, like clear(): every
  // entry that is live throughout the call is judged, and erased if pred
  // says so; entries added or removed during the call may or may not be.
  // Helps a running growth finish first. pred runs inside the map's epoch
  // pin, as a for_each callback does: it may call any operation of this or
  // another map, but must not destroy a map; a throw from pred propagates,
  // with the entries erased so far erased.
  template <class Pred>
  std::uint64_t erase_if(Pred pred) {
    return erase_each_if(pred, [](const Key&, const Value&) {});
  }

  // The number of entries: exact whenever no operation is in flight, never
  // below the number of live entries.
  [[nodiscard]] std::uint64_t size() const noexcept { return count.exact(); }

  // True if size() is 0: at rest, exactly when the map holds no entry.
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

  // Head slots of the table that operations use now: a running growth's
  // target, else the current table.
  [[nodiscard]] std::uint64_t capacity() const {
    detail::EpochGuard guard(&growth);
    return growth.active_table()->capacity;
  }

  // What stats() reports. The figures of the table are of the table
  // operations use (capacity()'s): while a growth runs, its target, which
  // holds only the chains copied so far.
  struct Stats {
    std::uint64_t capacity = 0;        // head slots
    std::uint64_t size = 0;            // size()
    std::uint64_t overflow_nodes = 0;  // nodes linked behind head slots
    std::uint64_t dead_nodes = 0;      // heads and nodes that hold no entry and keep a key's place
    std::uint64_t longest_chain = 0;   // the most nodes in one chain, its head included
    std::uint64_t growths = 0;         // completed growths that doubled the table (or more)
    std::uint64_t shrinks = 0;         // completed growths that made it smaller
    std::uint64_t rebuilds = 0;        // completed same-size rebuilds (which drop dead nodes)
  };

  // Figures for monitoring. Walks every head slot and node of the table
  // once, reading them as find() does: it writes nothing shared, never helps
  // a growth, takes time in proportion to capacity plus nodes, and holds one
  // epoch pin for the walk (so a table retired meanwhile is freed after it).
  // At rest every figure is exact. While operations run each is
  // approximate: size is size()'s, the chain figures count each node as the
  // walk read it, at a moment of its own, and the growth counts include
  // every growth completed before the call.
  [[nodiscard]] Stats stats() const {
    Stats result;
    const auto done = growth.completed();
    result.growths = done.growths;
    result.shrinks = done.shrinks;
    result.rebuilds = done.rebuilds;
    result.size = size();
    detail::EpochGuard guard(&growth);
    const Table* t = growth.active_table();
    result.capacity = t->capacity;
    for (const Bucket& head : t->buckets) {
      std::uint64_t chain = 0;
      Chain::for_each_node(*t, head, [&](const detail::NodeView<Layout>& view) {
        if (!Layout::is_claimed(view.key_word)) return;  // an empty head starts no chain
        ++chain;
        if (detail::is_dead<Layout>(view.value_word)) ++result.dead_nodes;
      });
      if (chain > 1) result.overflow_nodes += chain - 1;
      result.longest_chain = std::max(result.longest_chain, chain);
    }
    return result;
  }

  // Grows the table, if needed, so that `n` entries fit without a further
  // growth: to the current capacity doubled as often as it takes to keep
  // n / capacity at or below 3/4, in one growth, and returns once that growth
  // has completed. If a growth runs, helps it finish and waits for it first
  // (blocked, not spinning). Throws std::length_error if that capacity is
  // beyond the largest array, else what starting a growth throws; on a throw
  // the map is as it was. It never waits for the worker or a grace period,
  // so a for_each callback may call it too. No shrink goes below the
  // capacity it asked for afterwards.
  void reserve(std::uint64_t n) { growth.grow_to_fit(n); }

  // Asks the map to give memory back now: starts a shrink to the smallest
  // capacity that holds size() entries within the load limit (the capacity
  // made or reserved with, doubled as often as needed), unless the table
  // fits already, and returns without waiting for the copy, which runs in
  // the background as a growth's does; the old table goes back to the
  // system once no operation can still hold it. If a growth runs, or old
  // tables still wait to be freed, the background worker starts the shrink
  // once they are done. Throws what starting a growth throws (allocation,
  // thread start); the map is then as it was. Never waits, so a for_each
  // callback may call it. Without it a table halves by itself, in the
  // background, once an erase leaves it under 1/8 full.
  void shrink_to_fit() { growth.shrink_to_fit(); }

  // Calls f(key, value) for every entry that is live for the whole call,
  // exactly once, in the order of keys(); entries added or removed during
  // the call may or may not be visited. Not a snapshot. Allocates nothing of
  // its own; a running growth is helped to finish first, as by keys().
  // f may call any operation of this or another map, and destroy another
  // map, but not this one or one whose operation encloses this call: the
  // walk would go on in freed memory, so that destructor aborts.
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

  // Tombstones an insert may walk past before it asks for a same-size
  // rebuild, which drops them.
  static constexpr unsigned kTombstoneRebuildThreshold = 8;

  static KeyBits encode_key(const Key& key) { return detail::to_bits<KeyBits>(key); }
  static Key decode_key(KeyBits bits) { return detail::from_bits<Key>(bits); }
  static ValueBits encode_value(const Value& value) { return detail::to_bits<ValueBits>(value); }
  static Value decode_value(ValueBits bits) { return detail::from_bits<Value>(bits); }
  static std::optional<Value> decoded(std::optional<ValueBits> bits) {
    if (!bits) return std::nullopt;
    return decode_value(*bits);
  }

  // Keys whose head slots a bulk find prefetches before it reads them: enough
  // misses in flight to keep the memory system busy, few enough that the
  // prefetched lines are still in the cache when they are read.
  static constexpr std::size_t kFindBatch = 16;

  // The body of find(key) on the active table `t` whose source, if a growth
  // runs, is `source` (loaded after `t`): one chain walk, in the source
  // until the key's old chain is migrated (9), since until then it holds
  // the truth for this key, else in `t`. pre: the caller is pinned.
  LFM_FORCE_INLINE std::optional<ValueBits> find_in(const Table* t, const Table* source,
                                                    const Key& key) const {
    const KeyBits key_bits = encode_key(key);
    const Bucket* head = nullptr;
    if (source != nullptr) {
      const Bucket& old_head = source->buckets[head_index(key, source->capacity)];
      if (!Layout::is_migrated(old_head.key_word.load())) {
        t = source;
        head = &old_head;
      }
    }
    if (head == nullptr) head = &t->buckets[head_index(key, t->capacity)];
    return Chain::find(*t, *head, key_bits);
  }

  // One batch of the bulk find: prefetches the head slots each key's find()
  // may read (the old head too while a growth runs), then looks every key up
  // as find() does, on the tables loaded once for the batch (both loaded
  // during the call, so each lookup may take effect at a moment of its own
  // within it). pre: the caller is pinned; keys.size() <= kFindBatch.
  std::size_t find_batch(std::span<const Key> keys, std::span<std::optional<Value>> out) const {
    const Table* t = growth.active_table();
    const Table* source = t->source.load();
    for (const Key& key : keys) {
      if (source != nullptr) {
        detail::prefetch_for_read(&source->buckets[head_index(key, source->capacity)]);
      }
      detail::prefetch_for_read(&t->buckets[head_index(key, t->capacity)]);
    }
    std::size_t found = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out[i] = decoded(find_in(t, source, keys[i]));
      if (out[i]) ++found;
    }
    return found;
  }

  // The head-slot index of a key in a table of `capacity` slots.
  std::uint64_t head_index(const Key& key, std::uint64_t capacity) const {
    return placement.head_index(key, capacity);
  }

  // Counter changes fold into the shared total every fold_threshold changes
  // per thread: every change while the table is small, at most every 4096.
  static std::int64_t fold_threshold(std::uint64_t capacity) {
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(capacity >> 10, 1, 4096));
  }
  void count_change(std::int64_t delta, const Table& t) {
    count.add(delta, fold_threshold(t.capacity));
  }

  // Body of insert, insert_or_assign and upsert: pins, runs the growth
  // check, then adds key -> value_bits if the key is absent, or else
  // replaces its live word by next_word(word) unless that is kNoChange.
  // Returns true if it added the entry.
  template <class NextWord>
  bool insert_with(const Key& key, ValueBits value_bits, NextWord next_word) {
    detail::EpochGuard guard(&growth);
    growth.check_growth();
    for (;;) {
      Table* t = growth.active_table();
      if (Table* source = t->source.load()) {
        growth.copy_inserters_share(*source, *t);
        growth.pass_gate(head_index(key, source->capacity), *source, *t);
      }
      Bucket& head = t->buckets[head_index(key, t->capacity)];
      detail::prefetch_for_read(&head);
      // (3) An entry is counted before the CAS that publishes it, and the
      // count taken back if that fails: size() never reads below the live
      // entries.
      const auto count_ahead = [this, t](std::int64_t delta) { count_change(delta, *t); };
      const auto inserted =
          Chain::insert(*t, head, encode_key(key), value_bits, next_word, count_ahead);
      if (inserted.outcome != Chain::InsertOutcome::kRetry) {
        if (inserted.tombstones >= kTombstoneRebuildThreshold) growth.request_rebuild(*t);
        return inserted.outcome == Chain::InsertOutcome::kAdded;
      }
      detail::cpu_relax();
    }
  }

  // Shared body of update, compare_exchange, modify and the erases: at the
  // live node of the key, CAS its value word to next_word(word), unless that
  // is kNoChange, on the active table past the gate; starts again on the
  // newer table when the node is frozen. Returns the word the CAS stored, or
  // empty if the key is absent or next_word left the word.
  // pre: the caller is pinned.
  template <class NextWord>
  std::optional<ValueWord> change_live(const Key& key, NextWord next_word) {
    const KeyBits key_bits = encode_key(key);
    for (;;) {
      Table* t = growth.active_table();
      if (Table* source = t->source.load()) {
        growth.pass_gate(head_index(key, source->capacity), *source, *t);
      }
      const auto change =
          Chain::change(*t, t->buckets[head_index(key, t->capacity)], key_bits, next_word);
      if (change.outcome == Chain::ChangeOutcome::kChanged) return change.written;
      if (change.outcome == Chain::ChangeOutcome::kUnchanged) return std::nullopt;
      detail::cpu_relax();
    }
  }

  // Erases the key if it is live and should_erase(live word) holds; counts
  // the erase after its CAS (count stays >= live entries). Returns whether
  // it erased. pre: the caller is pinned (the table stays allocated for
  // count_change).
  template <class ShouldErase>
  bool erase_live_if(const Key& key, ShouldErase should_erase) {
    const bool erased =
        change_live(key, [&should_erase](ValueWord live_word) {
          return should_erase(live_word) ? Layout::deleted(live_word) : Layout::kNoChange;
        }).has_value();
    if (erased) {
      count_change(-1, growth.current());
      growth.check_shrink();
    }
    return erased;
  }

  // The body of erase_if: for each entry for_each_live meets, erases it if
  // pred(key, value) holds for its live value (again on each newer value a
  // failed CAS meets), and calls on_erased(key, value) for each entry this
  // call erased, with the value it erased. Returns how many it erased.
  template <class Pred, class OnErased>
  std::uint64_t erase_each_if(Pred& pred, OnErased on_erased) {
    std::uint64_t erased = 0;
    for_each_live([&](KeyBits key_bits, ValueBits) {
      const Key key = decode_key(key_bits);
      ValueBits judged{};
      const bool did = erase_live_if(key, [&](ValueWord live_word) {
        judged = Layout::value_of(live_word);
        return static_cast<bool>(pred(std::as_const(key), decode_value(judged)));
      });
      if (did) {
        ++erased;
        on_erased(key, decode_value(judged));
      }
    });
    return erased;
  }

  // Calls visit(key_bits, value_bits) for each live node of the active table,
  // in slot order then chain order, after helping a running growth finish
  // copying (so the active table holds every entry).
  template <class Visit>
  void for_each_live(Visit visit) const {
    detail::EpochGuard guard(&growth);
    Table* t = growth.active_table();
    if (Table* source = t->source.load()) growth.copy_everything(*source, *t);
    for (const Bucket& head : t->buckets) {
      Chain::for_each_node(*t, head, [&visit](const detail::NodeView<Layout>& view) {
        // Claiming a head and publishing its value leave the generation as
        // it is, so a read may pair the key word from before the claim with
        // the live value from after: a head read unclaimed held no entry
        // when its key word was read.
        if (Layout::is_claimed(view.key_word) &&
            Layout::state_of(view.value_word) == Layout::kLive) {
          visit(Layout::key_of(view.key_word), Layout::value_of(view.value_word));
        }
      });
    }
  }

  // Places keys (head_index); never changes. Takes no space when Hash is
  // empty.
  [[no_unique_address]] Placement placement;
  // Entries: raised before an insert's publishing CAS (lowered again if it
  // fails), lowered after an erase's CAS; striped so that no operation
  // writes a shared line. Its true sum never falls below the live entries.
  detail::StripedCounter count;
  // The current table and the growths that replace it (detail/growth.hpp,
  // where each of its fields states its invariant). Mutable: keys(),
  // entries() and for_each() leave the map's entries as they are, but help a
  // running growth finish first, and so may change which table is current.
  // Declared last: its destructor joins the worker, which reads the two
  // fields above.
  mutable detail::Growth<Layout, Placement> growth;
};

}  // namespace lfm

#endif  // C++20
