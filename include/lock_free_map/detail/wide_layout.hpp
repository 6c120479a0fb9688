#pragma once

// The wide layout: the bucket of a map whose keys or values have up to 64
// bits (or whose values are pointers), with the same functions and types as
// narrow_layout.hpp, so the protocol runs unchanged on it.
//
// A 64-bit key or value fills a word of its own, so each of the narrow
// layout's words becomes a pair (atomic_pair.hpp) of a control word and a
// payload word, and every change the narrow layout makes by one CAS on a
// word is here one double-width CAS on the pair:
//
//   key pair:   link  = bit 0 claimed, 1 migrated, 32-63 the index of the
//                       next node (bits 2-31 are zero);
//               key   = the key.
//   value pair: meta  = bits 0-2 the state, 3 frozen, 4-63 the generation;
//               value = the value (while re-keying: the key being given).
//
// The marks (migrated, frozen) are or-ed into the control word alone.
//
// What differs from the narrow layout is how the two words of a pair are
// read: one at a time. The generation counts every CAS on the value pair,
// not only re-keys, so two loads of `meta` that show one generation bracket
// loads of the payload that belong to it (nothing but the frozen bit changes
// `meta` without a CAS). The generation has 60 bits: at one CAS on one node
// per nanosecond it would take 36 years to wrap, so it does not, and two
// value words of one generation are the same word but for the frozen bit.
// The key pair needs no such count: its link word is loaded first, and the
// key after it is the key the claim stored with the claimed bit, or one a
// re-key gave it (which read() brackets by generations, as the narrow
// layout does).

#include <cstdint>
#include <type_traits>

#include "atomic_pair.hpp"
#include "bucket_layout.hpp"

namespace lfm::detail {

struct WideLayout {
  using Word = std::uint64_t;
  using KeyBits = std::uint64_t;
  using ValueBits = std::uint64_t;
  using NodeIndex = std::uint32_t;

  // The key pair as a value: the link word, then the key.
  struct KeyWord {
    Word link;
    KeyBits key;
    friend constexpr bool operator==(const KeyWord&, const KeyWord&) = default;
  };
  // The value pair as a value: the meta word, then the value.
  struct ValueWord {
    Word meta;
    ValueBits value;
    friend constexpr bool operator==(const ValueWord&, const ValueWord&) = default;
  };

  // The key pair of a bucket. load() reads the link word, then the key.
  struct KeyCell : AtomicPair<KeyWord> {
    using AtomicPair::AtomicPair;
    KeyWord load() const noexcept {
      const Word link = load_first();
      return {link, load_second()};
    }
  };
  // The value pair of a bucket (read it with read(), below).
  struct ValueCell : AtomicPair<ValueWord> {
    using AtomicPair::AtomicPair;
  };

  // One entry slot, as NarrowBucket: 32 bytes and aligned to them, so two
  // head slots share a cache line and none straddles two.
  struct alignas(32) Bucket {
    // The key pair. The key is set by the CAS that claims the slot, together
    // with the claimed bit, and changed only by a re-key (step 2, while the
    // value pair says re-keying); the next index once, from none, by the CAS
    // that links the next node or freezes the tail; the migrated mark is
    // or-ed into an old head's link once its chain is copied. An empty head
    // is all zero and becomes claimed or frozen-empty by one CAS from zero.
    KeyCell key_word;
    // The value pair: every change but the frozen bit is one CAS that moves
    // the generation on.
    ValueCell value_word;

    // Trivial: a value-initialized Bucket is an empty head slot.
    Bucket() = default;
    // An overflow node, filled before it is linked.
    Bucket(KeyWord key_word_init, ValueWord value_word_init)
        : key_word(key_word_init), value_word(value_word_init) {}
  };

  // --- key pair ------------------------------------------------------------
  static constexpr Word kClaimed = Word{1} << 0;
  static constexpr Word kMigrated = Word{1} << 1;
  static constexpr unsigned kNextShift = 32;
  static constexpr NodeIndex kNoNode = 0;
  static constexpr NodeIndex kFrozenTail = ~NodeIndex{0};
  static constexpr NodeIndex kMaxNodes = kFrozenTail - 1;
  static constexpr KeyWord kFrozenEmpty{Word{kFrozenTail} << kNextShift, 0};
  static constexpr KeyWord kEmptyHead{0, 0};

  static constexpr KeyWord claimed(KeyBits key) { return {kClaimed, key}; }
  static constexpr bool holds_key(const KeyWord& key_word, KeyBits key) {
    return is_claimed(key_word) && key_word.key == key;
  }
  static constexpr KeyBits key_of(const KeyWord& key_word) { return key_word.key; }
  static constexpr bool is_claimed(const KeyWord& key_word) {
    return (key_word.link & kClaimed) != 0;
  }
  static constexpr bool is_migrated(const KeyWord& key_word) {
    return (key_word.link & kMigrated) != 0;
  }
  static constexpr NodeIndex next_of(const KeyWord& key_word) {
    return static_cast<NodeIndex>(key_word.link >> kNextShift);
  }
  static constexpr KeyWord with_next(const KeyWord& key_word, NodeIndex next) {
    return {(key_word.link & kBelowNext) | (Word{next} << kNextShift), key_word.key};
  }

  // --- value pair ----------------------------------------------------------
  static constexpr Word kPending = 0;
  static constexpr Word kLive = 1;
  static constexpr Word kDeleted = 2;
  static constexpr Word kRekeying = 3;
  static constexpr Word kFree = 4;
  static constexpr Word kStateMask = 7;
  static constexpr Word kFrozen = Word{1} << 3;
  static constexpr unsigned kGenerationShift = 4;
  static constexpr Word kGenerationMask = ~((Word{1} << kGenerationShift) - 1);
  static constexpr Word kMaxGenerations = Word{1} << (64 - kGenerationShift);
  // No value pair equals it: its meta has every state bit.
  static constexpr ValueWord kNoChange{~Word{0}, ~ValueBits{0}};

  static constexpr ValueWord live(ValueBits value) { return {kLive, value}; }
  static constexpr ValueWord revived(const ValueWord& word, ValueBits value) {
    return {next_generation(word) | kLive, value};
  }
  // pre: `live_word` is not frozen (a CAS from a frozen word fails anyway).
  static constexpr ValueWord with_value(const ValueWord& live_word, ValueBits value) {
    return {next_generation(live_word) | state_of(live_word), value};
  }
  static constexpr ValueWord deleted(const ValueWord& live_word) {
    return {next_generation(live_word) | kDeleted, live_word.value};
  }
  static constexpr ValueWord rekeying(const ValueWord& word, KeyBits key) {
    return {next_generation(word) | kRekeying, key};
  }
  static constexpr ValueWord published(const ValueWord& rekeying_word, ValueBits value) {
    return {next_generation(rekeying_word) | kLive, value};
  }
  static constexpr ValueWord freed(const ValueWord& rekeying_word) {
    return {next_generation(rekeying_word) | kFree, rekeying_word.value};
  }
  // A re-key takes two generations (re-keying, then published or freed),
  // and ends below the last.
  static constexpr bool may_rekey(const ValueWord& value_word) {
    return generation(value_word) + 2 < kMaxGenerations;
  }
  static constexpr ValueBits value_of(const ValueWord& value_word) { return value_word.value; }
  static constexpr Word state_of(const ValueWord& value_word) {
    return value_word.meta & kStateMask;
  }
  static constexpr bool is_frozen(const ValueWord& value_word) {
    return (value_word.meta & kFrozen) != 0;
  }
  static constexpr Word generation(const ValueWord& value_word) {
    return generation(value_word.meta);
  }
  static constexpr Word generation(Word meta) { return meta >> kGenerationShift; }

  // --- both pairs ----------------------------------------------------------
  static constexpr KeyWord with_key(const KeyWord& key_word, KeyBits key) {
    return {key_word.link, key};
  }

  // --- the bucket ----------------------------------------------------------
  // The meta word of the value pair: one load.
  static Word load_meta(const Bucket& node) { return node.value_word.load_first(); }
  static constexpr Word meta_of(const ValueWord& value_word) { return value_word.meta; }
  // The value pair: the value, then meta. Only a CAS that moves the
  // generation on changes the value, so if this meta shows the generation
  // of an earlier load_meta, the value belongs to it: Chain::read_node
  // reads a bucket as load_meta, the key pair, load_value_word,
  // and retries unless the generations match. Then it has read what the
  // narrow layout's three loads would (see docs/design.md, "The wide
  // layout"), and retries whenever a CAS lands on the value pair meanwhile:
  // each retry follows another operation's success.
  static ValueWord load_value_word(const Bucket& node) {
    const ValueBits value = node.value_word.load_second();
    return {node.value_word.load_first(), value};
  }
  static bool mark_migrated(Bucket& head) {
    return (head.key_word.fetch_or_first(kMigrated) & kMigrated) == 0;
  }
  static void freeze(Bucket& node) { node.value_word.fetch_or_first(kFrozen); }
  static void touch(Bucket& node) { node.key_word.fetch_or_first(0); }

 private:
  static constexpr Word next_generation(const ValueWord& word) {
    return (word.meta & kGenerationMask) + (Word{1} << kGenerationShift);
  }
  static constexpr Word kBelowNext = (Word{1} << kNextShift) - 1;
};

static_assert(BucketLayout<WideLayout>);
static_assert(sizeof(WideLayout::Bucket) == 32, "two head slots per cache line");
static_assert(std::is_trivially_default_constructible_v<WideLayout::Bucket> &&
                  std::is_trivially_destructible_v<WideLayout::Bucket>,
              "zeroed storage must hold empty buckets without construction");
static_assert(WideLayout::kPending == 0 && WideLayout::kNoNode == 0,
              "an empty head slot is all zero bytes");
static_assert(WideLayout::next_of(WideLayout::kFrozenEmpty) == WideLayout::kFrozenTail &&
                  !WideLayout::is_claimed(WideLayout::kFrozenEmpty),
              "a frozen empty head is an unclaimed head with a frozen tail");
static_assert(WideLayout::state_of(WideLayout::kNoChange) != WideLayout::kLive,
              "no live word equals the keep-live mark");

}  // namespace lfm::detail
