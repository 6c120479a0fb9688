#pragma once

// What the chain protocol asks of a bucket layout, and the helpers both
// layouts share. A layout is the bucket and the bit layout of its two words
// (NarrowLayout for keys and values of up to 32 bits, WideLayout for up to
// 64); the protocol reads and writes a bucket only through these functions,
// so it runs unchanged on either. docs/design.md, "Storage" and "Bucket
// states", draws the words and their transitions.
//
// The generation is what lets a reader take a bucket's two words as one
// (Chain::read_node): two value words of one generation belong to one key.
// What it counts differs:
// - NarrowLayout: how often the node was re-keyed; a CAS that changes only
//   the value keeps it.
// - WideLayout: every CAS on the value pair, since there the value is a word
//   of its own, read apart from the state.

#include <concepts>
#include <cstdint>

namespace lfm::detail {

// A layout `L`, one line of contract per member.
template <class L>
concept BucketLayout = requires(typename L::Bucket& bucket, const typename L::Bucket& cbucket,
                                typename L::KeyWord key_word, typename L::ValueWord value_word,
                                typename L::KeyBits key, typename L::ValueBits value,
                                typename L::NodeIndex next) {
  // A head slot or overflow node; all zero bytes is an empty head slot.
  typename L::Bucket;
  // The key part (claimed bit, migrated mark, next index, key) as a value.
  typename L::KeyWord;
  // The value part (state, frozen bit, generation, value) as a value.
  typename L::ValueWord;
  // A key's and a value's bits, zero-extended.
  typename L::KeyBits;
  typename L::ValueBits;
  // Names an overflow node of the chain's table.
  typename L::NodeIndex;
  // The key part: loaded, and changed only by CAS.
  { cbucket.key_word.load() } -> std::same_as<typename L::KeyWord>;
  { bucket.key_word.compare_exchange_strong(key_word, key_word) } -> std::same_as<bool>;
  // The value part: changed only by CAS (read through load_value_word).
  { bucket.value_word.compare_exchange_strong(value_word, value_word) } -> std::same_as<bool>;

  // --- key word ---
  // The next index of a chain's last node.
  { L::kNoNode } -> std::convertible_to<typename L::NodeIndex>;
  // The next index a growth stores in a chain's last node: no append after.
  { L::kFrozenTail } -> std::convertible_to<typename L::NodeIndex>;
  // The most overflow nodes a table can name (indices 1 .. kMaxNodes).
  { L::kMaxNodes } -> std::convertible_to<typename L::NodeIndex>;
  // The key word of an empty head, and of one a growth froze empty.
  { L::kEmptyHead } -> std::convertible_to<typename L::KeyWord>;
  { L::kFrozenEmpty } -> std::convertible_to<typename L::KeyWord>;
  // A key word claimed for `key`, with no next node.
  { L::claimed(key) } -> std::same_as<typename L::KeyWord>;
  // True if `key_word` is claimed for `key` (whatever its mark and next).
  { L::holds_key(key_word, key) } -> std::same_as<bool>;
  { L::key_of(key_word) } -> std::same_as<typename L::KeyBits>;
  { L::is_claimed(key_word) } -> std::same_as<bool>;
  // True once a growth has copied the chain this head starts.
  { L::is_migrated(key_word) } -> std::same_as<bool>;
  { L::next_of(key_word) } -> std::same_as<typename L::NodeIndex>;
  // `key_word` with its next index, or its key, replaced; the rest kept.
  { L::with_next(key_word, next) } -> std::same_as<typename L::KeyWord>;
  { L::with_key(key_word, key) } -> std::same_as<typename L::KeyWord>;

  // --- value word ---
  // The states state_of returns: a claimed head with no value yet, an entry,
  // a tombstone, a node being given another key, a node of no key.
  L::kPending;
  L::kLive;
  L::kDeleted;
  L::kRekeying;
  L::kFree;
  // Equal to no value word: a next-word function returns it to leave a live
  // word as it is.
  { L::kNoChange } -> std::convertible_to<typename L::ValueWord>;
  // The word of a fresh node, live with `value`.
  { L::live(value) } -> std::same_as<typename L::ValueWord>;
  // A pending or deleted word made live with `value`, still the same key's.
  { L::revived(value_word, value) } -> std::same_as<typename L::ValueWord>;
  // A live word with its value replaced.
  { L::with_value(value_word, value) } -> std::same_as<typename L::ValueWord>;
  // The tombstone of a live word.
  { L::deleted(value_word) } -> std::same_as<typename L::ValueWord>;
  // A deleted word taken for a re-key to `key` (the payload holds the key).
  { L::rekeying(value_word, key) } -> std::same_as<typename L::ValueWord>;
  // A re-keying word that got its key, live with `value`, one generation on.
  { L::published(value_word, value) } -> std::same_as<typename L::ValueWord>;
  // A re-keying word that did not get its key, free, one generation on.
  { L::freed(value_word) } -> std::same_as<typename L::ValueWord>;
  // True if a dead node with this word may be re-keyed without its
  // generation wrapping.
  { L::may_rekey(value_word) } -> std::same_as<bool>;
  { L::value_of(value_word) } -> std::same_as<typename L::ValueBits>;
  { L::state_of(value_word) } -> std::equality_comparable;
  // True once a growth has frozen the word: it never changes again.
  { L::is_frozen(value_word) } -> std::same_as<bool>;
  { L::generation(value_word) } -> std::unsigned_integral;

  // --- the bucket ---
  // The word that holds the bucket's generation (one load), and the
  // generation in it, to compare with a value word's.
  { L::generation(L::load_meta(cbucket)) } -> std::unsigned_integral;
  // The value word, read so that a generation equal to an earlier
  // load_meta's means the whole word belongs to that generation.
  { L::load_value_word(cbucket) } -> std::same_as<typename L::ValueWord>;
  // The meta word within a value word.
  { L::meta_of(value_word) } -> std::same_as<decltype(L::load_meta(cbucket))>;
  // Sets a head's migrated mark; true if this call set it.
  { L::mark_migrated(bucket) } -> std::same_as<bool>;
  // Sets the frozen bit of the bucket's value word.
  L::freeze(bucket);
  // Writes the bucket's memory without changing it (faults its page in).
  L::touch(bucket);
};

// A bucket's two words as read together (Chain::read_node).
template <class Layout>
struct NodeView {
  typename Layout::KeyWord key_word;
  typename Layout::ValueWord value_word;
};

// Deleted, free or re-keying: a node that holds no entry.
template <class Layout>
constexpr bool is_dead(const typename Layout::ValueWord& value_word) {
  const auto state = Layout::state_of(value_word);
  return state != Layout::kLive && state != Layout::kPending;
}

// True if the node whose words these are (read as one generation) is the
// key's node: claimed for it and not free, and if re-keying, being given
// this key and already holding it.
template <class Layout>
constexpr bool owned_by(const typename Layout::KeyWord& key_word,
                        const typename Layout::ValueWord& value_word,
                        typename Layout::KeyBits key) {
  if (!Layout::holds_key(key_word, key)) return false;
  const auto state = Layout::state_of(value_word);
  if (state == Layout::kFree) return false;
  return state != Layout::kRekeying || Layout::value_of(value_word) == key;
}

}  // namespace lfm::detail
