#pragma once

// The narrow layout: the bucket of a map whose keys and values have at most
// 32 bits each, two 64-bit words that change only by one CAS or fetch-or
// each, and the layout of those words. docs/design.md ("Bucket states")
// draws the transitions.
//
// The protocol reads and writes the words only through the functions and
// types that bucket_layout.hpp's BucketLayout names; wide_layout.hpp offers
// the same ones for keys and values of up to 64 bits.

#include <cstdint>
#include <type_traits>

#include "atomic_word.hpp"
#include "bucket_layout.hpp"

namespace lfm::detail {

// One entry slot: a head slot in a table's array, or an overflow node in the
// table's node region. 16 bytes and aligned to them, so four head slots share
// a cache line and none straddles two.
struct alignas(16) NarrowBucket {
  // Key, claim, migrated mark and next index (see NarrowLayout). The key part
  // is set once, by the CAS that claims the slot; the next index once, from
  // none, by the CAS that links the next node or freezes the tail; the
  // migrated mark is or-ed into an old head once its chain is copied. An
  // empty head is 0 and becomes claimed or frozen-empty by one CAS from 0.
  AtomicWord<std::uint64_t> key_word;
  // Value | state (pending, live, deleted, re-keying, free) | frozen |
  // generation.
  AtomicWord<std::uint64_t> value_word;

  // Trivial: a value-initialized Bucket is an empty head slot.
  NarrowBucket() = default;
  // An overflow node, filled before it is linked.
  NarrowBucket(std::uint64_t key_word_init, std::uint64_t value_word_init)
      : key_word(key_word_init), value_word(value_word_init) {}
};

// Keys and values of up to 32 bits, each inline in a 64-bit word.
//
// key word:   bits 0-31 the key, 32 claimed, 33 migrated, 34-63 the index
//             of the next node of the chain in its table's node region.
// value word: bits 0-31 the value (while re-keying: the key being given),
//             32-34 the state, 35 frozen, 36-63 the generation.
struct NarrowLayout {
  using Word = std::uint64_t;
  // Each word is one Word: the key word holds the key and the link, the
  // value word the value and the state.
  using KeyWord = Word;
  using ValueWord = Word;
  using KeyBits = std::uint32_t;
  using ValueBits = std::uint32_t;
  using Bucket = NarrowBucket;
  // Names an overflow node of the table the chain belongs to.
  using NodeIndex = std::uint32_t;

  // --- key word ------------------------------------------------------------
  static constexpr Word kClaimed = Word{1} << 32;
  static constexpr Word kMigrated = Word{1} << 33;
  static constexpr unsigned kNextShift = 34;
  static constexpr Word kBelowNext = (Word{1} << kNextShift) - 1;
  // The next index of a chain's last node.
  static constexpr NodeIndex kNoNode = 0;
  // The next index a growth stores into a chain's last node: nothing can be
  // appended behind it.
  static constexpr NodeIndex kFrozenTail = (NodeIndex{1} << (64 - kNextShift)) - 1;
  // Overflow nodes a table can name: indices 1 .. kMaxNodes.
  static constexpr NodeIndex kMaxNodes = kFrozenTail - 1;
  // An empty head whose chain a growth has frozen: unclaimed, tail frozen.
  static constexpr Word kFrozenEmpty = Word{kFrozenTail} << kNextShift;

  // The key word of a bucket claimed for the key, with no next node.
  static constexpr Word claimed(KeyBits key) { return kClaimed | key; }
  // True if `key_word` is claimed for the key (whatever its mark and next).
  static constexpr bool holds_key(Word key_word, KeyBits key) {
    return (key_word & (kClaimed | kKeyMask)) == claimed(key);
  }
  static constexpr KeyBits key_of(Word key_word) { return static_cast<KeyBits>(key_word); }
  static constexpr bool is_claimed(Word key_word) { return (key_word & kClaimed) != 0; }
  static constexpr bool is_migrated(Word key_word) { return (key_word & kMigrated) != 0; }
  static constexpr NodeIndex next_of(Word key_word) {
    return static_cast<NodeIndex>(key_word >> kNextShift);
  }
  // `key_word` with its next index replaced; the rest is kept.
  static constexpr Word with_next(Word key_word, NodeIndex next) {
    return (key_word & kBelowNext) | (Word{next} << kNextShift);
  }

  // --- value word ----------------------------------------------------------
  // Pending only in heads: claimed with its key, no value published yet.
  static constexpr Word kPending = 0;
  static constexpr Word kLive = Word{1} << 32;
  static constexpr Word kDeleted = Word{2} << 32;
  // Being re-keyed: the payload is the key it is being given.
  static constexpr Word kRekeying = Word{3} << 32;
  // Belongs to no key: a re-key that lost its node's place as the tail, or
  // one that an insert of the key the node still holds ended (the node may
  // then still be the tail, but its key changes at most once more).
  static constexpr Word kFree = Word{4} << 32;
  static constexpr Word kStateMask = Word{7} << 32;
  // Final: once set, the word never changes again.
  static constexpr Word kFrozen = Word{1} << 35;
  // The generation: how often the node was re-keyed (bits 36-63). It only
  // grows, and never wraps: a node of the last generation is not re-keyed
  // again (may_rekey). So two value words of one generation belong to one
  // key.
  static constexpr unsigned kGenerationShift = 36;
  static constexpr Word kGenerationMask = ~((Word{1} << kGenerationShift) - 1);
  static constexpr Word kMaxGenerations = Word{1} << (64 - kGenerationShift);

  // The word of a fresh node, live with `value`, generation 0.
  static constexpr Word live(ValueBits value) { return kLive | value; }
  // `word` (pending, deleted or live) made live with `value`, same generation.
  static constexpr Word revived(Word word, ValueBits value) {
    return (word & kGenerationMask) | kLive | value;
  }
  // A live word with its value replaced.
  static constexpr Word with_value(Word live_word, ValueBits value) {
    return (live_word & ~kPayloadMask) | value;
  }
  // The tombstone of a live word: its value kept, its state deleted.
  static constexpr Word deleted(Word live_word) { return (live_word & ~kStateMask) | kDeleted; }
  // A deleted word taken for a re-key to `key`.
  static constexpr Word rekeying(Word word, KeyBits key) {
    return (word & kGenerationMask) | kRekeying | key;
  }
  // A re-keying word that got its key, published live with `value`, one
  // generation on.
  static constexpr Word published(Word rekeying_word, ValueBits value) {
    return next_generation(rekeying_word) | kLive | value;
  }
  // A re-keying word that did not get its key, free, one generation on.
  static constexpr Word freed(Word rekeying_word) { return next_generation(rekeying_word) | kFree; }
  // True if a node with this (dead) value word may be re-keyed: its
  // generation can still move on.
  static constexpr bool may_rekey(Word value_word) {
    return generation(value_word) < kMaxGenerations - 1;
  }
  static constexpr ValueBits value_of(Word value_word) {
    return static_cast<ValueBits>(value_word);
  }
  static constexpr Word state_of(Word value_word) { return value_word & kStateMask; }
  static constexpr bool is_frozen(Word value_word) { return (value_word & kFrozen) != 0; }
  static constexpr Word generation(Word value_word) { return value_word >> kGenerationShift; }

  // --- both words ----------------------------------------------------------
  // `key_word` with its key replaced; the rest is kept.
  static constexpr Word with_key(Word key_word, KeyBits key) {
    return (key_word & ~kKeyMask) | key;
  }

  // The key word of an empty head.
  static constexpr KeyWord kEmptyHead = 0;
  // No value word equals it: it has the frozen bit and every state bit. The
  // protocol's next-word functions return it to leave a live word as it is.
  static constexpr ValueWord kNoChange = ~Word{0};

  // --- the bucket --------------------------------------------------------
  // The word that holds the bucket's generation (here the value word, so
  // meta_of is the identity), and the value word: one load each.
  static Word load_meta(const Bucket& node) { return node.value_word.load(); }
  static ValueWord load_value_word(const Bucket& node) { return node.value_word.load(); }
  static constexpr Word meta_of(Word value_word) { return value_word; }
  // Sets the migrated mark of a head; true if this call set it.
  static bool mark_migrated(Bucket& head) {
    return !is_migrated(head.key_word.fetch_or(kMigrated));
  }
  // Sets the frozen bit of a bucket's value word: final, nothing changes the
  // word after it.
  static void freeze(Bucket& node) { node.value_word.fetch_or(kFrozen); }
  // Writes the bucket's memory without changing it (faults its page in).
  static void touch(Bucket& node) { node.key_word.fetch_or(0); }

 private:
  static constexpr Word next_generation(Word word) {
    return (word & kGenerationMask) + (Word{1} << kGenerationShift);
  }
  static constexpr Word kKeyMask = 0xFFFF'FFFFu;
  static constexpr Word kPayloadMask = 0xFFFF'FFFFu;
};

static_assert(BucketLayout<NarrowLayout>);
static_assert(sizeof(NarrowBucket) == 16, "four head slots per cache line");
// An empty head slot is all zero bytes, and zero-filled storage holds Buckets
// without construction; zero_pages.hpp builds on both.
static_assert(std::is_trivially_default_constructible_v<NarrowBucket> &&
                  std::is_trivially_destructible_v<NarrowBucket>,
              "zeroed storage must hold empty buckets without construction");
static_assert(NarrowLayout::generation(NarrowLayout::freed(NarrowLayout::rekeying(
                  (NarrowLayout::kMaxGenerations - 2) << NarrowLayout::kGenerationShift |
                      NarrowLayout::kDeleted,
                  1))) == NarrowLayout::kMaxGenerations - 1,
              "the last re-key a node may take ends in the last generation, without wrapping");
static_assert(NarrowLayout::kPending == 0 && NarrowLayout::kNoNode == 0,
              "an empty head slot is all zero bytes");
static_assert(NarrowLayout::next_of(NarrowLayout::kFrozenEmpty) == NarrowLayout::kFrozenTail &&
                  !NarrowLayout::is_claimed(NarrowLayout::kFrozenEmpty),
              "a frozen empty head is an unclaimed head with a frozen tail");

}  // namespace lfm::detail
