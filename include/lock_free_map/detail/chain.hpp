#pragma once

// The chain protocol: how an operation reads and changes the chain of one
// key in one table. It knows one table and nothing of growth: what it needs
// from outside comes in as a parameter (the count an insert raises before it
// publishes, whether a copy is still wanted), and a frozen bucket comes back
// as an outcome, for the caller to start again on the newer table.
//
// Invariant A: a chain never holds two nodes of one key, so the first node
// of a key that a walk meets decides. docs/design.md, "Bucket states",
// "Re-keying" and "Read-modify-write operations", has the argument.

#include <cstdint>
#include <new>
#include <optional>

#include "bucket_layout.hpp"
#include "force_inline.hpp"
#include "table.hpp"
#include "test_seams.hpp"

namespace lfm::detail {

template <BucketLayout Layout>
class Chain {
 public:
  using Bucket = typename Layout::Bucket;
  using Table = detail::Table<Layout>;
  using KeyWord = typename Layout::KeyWord;
  using ValueWord = typename Layout::ValueWord;
  using KeyBits = typename Layout::KeyBits;
  using ValueBits = typename Layout::ValueBits;
  using NodeIndex = typename Layout::NodeIndex;
  using View = NodeView<Layout>;

  // What insert did: published the entry, found the key live (and left it,
  // or replaced its value, as asked), or met a frozen chain or saw the key's
  // node change hands (start again, on the newer table if a growth froze it).
  enum class InsertOutcome { kAdded, kPresent, kRetry };
  struct Inserted {
    InsertOutcome outcome;
    unsigned tombstones;  // dead nodes of other keys walked past
  };
  // What change did: changed the key's live value, found the key absent or
  // its value not to be changed, or met its frozen live node or saw it change
  // hands (start again, on the newer table if a growth froze it).
  enum class ChangeOutcome { kChanged, kUnchanged, kRetry };
  struct Change {
    ChangeOutcome outcome;
    ValueWord written;  // kChanged: the word the CAS stored
  };

  // Both words of a bucket as one: the key word read between two loads of
  // the value word that show one generation. A node's key changes only while
  // its value word says re-keying, and that ends in a later generation, so
  // the key word read is the key of the generation read. Retries only while
  // the node changes under it (see bucket_layout.hpp for what the generation
  // counts in each layout); each retry follows another operation's success.
  static View read_node(const Bucket& node) {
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

  // The value bits of the key in the chain starting at `head`, or empty. A
  // frozen chain answers too: it was frozen after the caller began
  // (docs/design.md, Which table an operation uses).
  LFM_FORCE_INLINE static std::optional<ValueBits> find(const Table& t, const Bucket& head,
                                                        KeyBits key_bits) {
    for (const Bucket* cur = &head; cur != nullptr;) {
      const View view = read_node(*cur);
      if (owned_by<Layout>(view.key_word, view.value_word, key_bits)) {
        // The key's only node (invariant A) decides.
        if (Layout::state_of(view.value_word) != Layout::kLive) return std::nullopt;
        return Layout::value_of(view.value_word);
      }
      cur = next_node(t, view.key_word);
    }
    return std::nullopt;
  }

  // The insert path, in the chain of `head` (the key's head slot of `t`):
  // adds key -> value_bits if the key is absent, else replaces its live word
  // by next_word(word) unless that is kNoChange. kAdded: this call published
  // the entry; kPresent: the key is live; kRetry: start again. Calls
  // count_ahead(+1) just before each CAS that would publish the entry, and
  // count_ahead(-1) after it fails, so the count never falls below the live
  // entries (docs/design.md, Counting, "Raised before publishing, lowered
  // after deleting"). Allocation failure propagates
  // before anything is counted.
  // pre: the caller is pinned and, if `t` is a growth's target, the key's
  // old chain is migrated (invariant B, in growth.hpp).
  template <class NextWord, class CountAhead>
  static Inserted insert(Table& t, Bucket& head, KeyBits key_bits, ValueBits value_bits,
                         NextWord& next_word, CountAhead count_ahead) {
    // The insert walk: re-keys a tombstone tail when it may (try_rekey) and
    // stops at it as at the key's node, for insert_at_key to publish.
    const Walk walk = Chain::walk(
        t, head, key_bits, value_bits, count_ahead, [key_bits](Bucket& tail, View& view) {
          // `view` is re-read by either step: look again.
          if (end_rekey_of_own_tail(tail, view, key_bits) || try_rekey(tail, view, key_bits)) {
            return AtTail::kLookAgain;
          }
          return AtTail::kAppend;
        });
    if (walk.end == WalkEnd::kLinked) return {InsertOutcome::kAdded, walk.tombstones};
    if (walk.end != WalkEnd::kAtKey) return {InsertOutcome::kRetry, walk.tombstones};
    return {
        insert_at_key(*walk.node, walk.value_word, key_bits, value_bits, next_word, count_ahead),
        walk.tombstones};
  }

  // The change path, in the chain of `head`: at the live node of the key,
  // CAS its value word to next_word(word), unless that is kNoChange.
  // Linearizes at the successful CAS, at the load of the live word that
  // next_word left, or at the load that found the key's node pending or
  // deleted (or no node of the key).
  template <class NextWord>
  static Change change(const Table& t, Bucket& head, KeyBits key_bits, NextWord& next_word) {
    for (Bucket* cur = &head; cur != nullptr;) {
      const View view = read_node(*cur);
      if (!owned_by<Layout>(view.key_word, view.value_word, key_bits)) {
        cur = next_node(t, view.key_word);
        continue;
      }
      const auto generation = Layout::generation(view.value_word);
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
        if (next == Layout::kNoChange) return {ChangeOutcome::kUnchanged, ValueWord{}};
        if (cur->value_word.compare_exchange_strong(word, next)) {
          return {ChangeOutcome::kChanged, next};
        }
      }
    }
    return {ChangeOutcome::kUnchanged, ValueWord{}};
  }

  // The copy path: copies one frozen live node of an old table (its words in
  // `node`) into the chain of `head` in the target `t` unless the key has a
  // node there: a pending head of the key is completed with the copied
  // value; a live node, or a tombstone (copied, then erased), is left as it
  // is. It appends a node only while still_wanted() holds: once the old
  // chain is marked migrated the key's copy may since have been erased and
  // its node re-keyed to another key, so a late copier must not bring the key
  // back. A frozen target chain means the growth completed long ago. Copies
  // do not count. Allocation failure propagates and leaves `t` as it was.
  template <class StillWanted>
  static void copy(Table& t, Bucket& head, const View& node, StillWanted still_wanted) {
    const ValueBits value_bits = Layout::value_of(node.value_word);
    // The copy walk never re-keys, and links nothing once still_wanted()
    // fails. (It needs no end_rekey_of_own_tail: a tail of the target that
    // holds the copied key's bits held its copy, which was erased, so the old
    // chain is marked and the copy is no longer wanted.)
    const auto uncounted = [](std::int64_t) {};
    const Walk walk = Chain::walk(t, head, Layout::key_of(node.key_word), value_bits, uncounted,
                                  [&still_wanted](Bucket&, View&) {
                                    return still_wanted() ? AtTail::kAppend : AtTail::kStop;
                                  });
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

  // Makes the chain of `head` immutable: no claim, no value change, no
  // append after this. An empty head becomes frozen-empty (unclaimed, tail
  // frozen) in one CAS from empty; nobody links behind an unclaimed head,
  // since walkers claim it first.
  static void freeze(const Table& t, Bucket& head) {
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

  // Calls visit(view) for each node of the chain of `head`, head first.
  template <class Visit>
  static void for_each_node(const Table& t, const Bucket& head, Visit visit) {
    for (const Bucket* cur = &head; cur != nullptr;) {
      const View view = read_node(*cur);
      visit(view);
      cur = next_node(t, view.key_word);
    }
  }

 private:
  // Where a walk stopped: at the key's only node (invariant A), having
  // linked a new node of the key, at a frozen chain, or (a copy) finding the
  // copy no longer wanted.
  enum class WalkEnd { kAtKey, kLinked, kFrozen, kCopied };
  struct Walk {
    WalkEnd end;
    Bucket* node;          // kAtKey: the key's node
    ValueWord value_word;  // kAtKey: its value word, read as one with its key
    unsigned tombstones;   // dead nodes of other keys walked past
  };
  // What a walk does at a tail that is not the key's: look at it again (a
  // step changed it), link a new node of the key behind it, or stop.
  enum class AtTail { kLookAgain, kAppend, kStop };

  // The walk of both insert and copy: in the chain of `head`, claims an empty head for
  // the key, or stops at the key's node, or, having met neither, asks
  // at_tail(tail, view) and links a new live node of `value_bits` behind the
  // tail if told to. Calls count_ahead(+1) just before the linking CAS and
  // count_ahead(-1) after it fails.
  template <class CountAhead, class OnTail>
  LFM_FORCE_INLINE static Walk walk(Table& t, Bucket& head, KeyBits key_bits, ValueBits value_bits,
                                    CountAhead& count_ahead, OnTail at_tail) {
    Walk walk{WalkEnd::kFrozen, nullptr, ValueWord{}, 0};
    Bucket* cur = &head;
    KeyWord empty = Layout::kEmptyHead;
    // Claim the empty head with the key in one CAS: nobody ever sees a
    // claimed head without its key. A frozen empty head ends the walk below:
    // it holds no key, and its tail is frozen.
    if (cur->key_word.load() == Layout::kEmptyHead)
      cur->key_word.compare_exchange_strong(empty, Layout::claimed(key_bits));
    NodeIndex spare = Layout::kNoNode;  // a node built for appending, reused across lost races
    View view = read_node(*cur);
    for (;;) {
      if (owned_by<Layout>(view.key_word, view.value_word, key_bits)) {
        walk.end = WalkEnd::kAtKey;
        walk.node = cur;
        walk.value_word = view.value_word;
        return walk;
      }
      if (is_dead<Layout>(view.value_word)) ++walk.tombstones;
      const NodeIndex after = Layout::next_of(view.key_word);
      if (after == Layout::kFrozenTail) return walk;
      if (after != Layout::kNoNode) {
        cur = &t.node(after);
        view = read_node(*cur);
        continue;
      }
      // `cur` is the tail, and no node of the chain is the key's.
      const AtTail step = at_tail(*cur, view);
      if (step == AtTail::kLookAgain) continue;
      if (step == AtTail::kStop) {
        walk.end = WalkEnd::kCopied;
        return walk;
      }
      if (spare == Layout::kNoNode) {
        spare = t.nodes.allocate();
        ::new (&t.node(spare)) Bucket(Layout::claimed(key_bits), Layout::live(value_bits));
      }
      count_ahead(+1);  // (3) count before publishing
      // (4) The CAS that links a fully built node; walkers see it at their
      // load of this word (read_node). It fails when the word gained a next
      // node or a frozen tail (and, on a head, then the migrated mark), or
      // when a re-key gave the tail a key: look at the tail again.
      KeyWord tail_word = view.key_word;
      if (cur->key_word.compare_exchange_strong(tail_word, Layout::with_next(tail_word, spare))) {
        walk.end = WalkEnd::kLinked;
        return walk;
      }
      count_ahead(-1);
      view = read_node(*cur);
    }
  }

  // At the key's node, whose value word the walk read as `word`: publishes
  // the entry if the key is absent, or replaces the live word as asked.
  template <class NextWord, class CountAhead>
  LFM_FORCE_INLINE static InsertOutcome insert_at_key(Bucket& node, ValueWord word,
                                                      KeyBits key_bits, ValueBits value_bits,
                                                      NextWord& next_word,
                                                      CountAhead& count_ahead) {
    auto generation = Layout::generation(word);
    for (;;) {
      if (Layout::is_frozen(word)) return InsertOutcome::kRetry;
      // Every CAS below expects a word of the node's generation, so it only
      // succeeds while the node is still the key's. A word of a later one,
      // or one being re-keyed away, means the node is no longer the key's.
      if (Layout::generation(word) != generation) return InsertOutcome::kRetry;
      const auto state = Layout::state_of(word);
      // Freed under the call: an insert of another key ended this node's
      // re-key (end_rekey_of_own_tail), and a free node is nobody's.
      if (state == Layout::kFree) return InsertOutcome::kRetry;
      if (state == Layout::kRekeying) {
        // Being re-keyed to another key: no longer the key's node.
        if (Layout::value_of(word) != key_bits) return InsertOutcome::kRetry;
        // Re-keyed to this key and not yet published: the key is absent, and
        // whoever publishes the node adds the entry. The CAS also ends the
        // re-key, one generation on.
        count_ahead(+1);  // (3) count before publishing
        if (node.value_word.compare_exchange_strong(word, Layout::published(word, value_bits))) {
          return InsertOutcome::kAdded;
        }
        count_ahead(-1);
        // Published by another insert of the key, or frozen: one generation
        // on, the node is still the key's.
        ++generation;
        continue;
      }
      if (state == Layout::kLive) {
        // Present: the unfrozen live word is the key's value now. Leaving it
        // decides here; replacing it takes effect at the CAS, which fails if
        // anything changed the word since it was read, frozen bit included.
        const ValueWord next = next_word(word);
        if (next == Layout::kNoChange || node.value_word.compare_exchange_strong(word, next)) {
          return InsertOutcome::kPresent;
        }
        continue;  // `word` holds the newer word
      }
      // A pending head or a tombstone of this key: the key's only node
      // (invariant A), so the key is absent, and whoever makes this node live
      // has added the entry. Reviving the tombstone keeps a chain at one node
      // per key however often the key comes and goes.
      count_ahead(+1);  // (3) count before publishing
      if (node.value_word.compare_exchange_strong(word, Layout::revived(word, value_bits))) {
        return InsertOutcome::kAdded;
      }
      count_ahead(-1);
    }
  }

  // Re-keying (docs/design.md, "Re-keying"): an insert that walked its whole
  // chain without meeting its key takes the tail, if it is a tombstone of
  // another key, for the key instead of appending. Step 1 takes the value
  // word, step 2 gives the key word the key while the node is still the
  // tail, step 3 frees the node if step 2 lost to an append. Returns true if
  // it re-keyed or lost a race on the node (re-read into `view`), false if
  // the tail cannot be re-keyed: then append behind it.
  static bool try_rekey(Bucket& tail, View& view, KeyBits key_bits) {
    const ValueWord word = view.value_word;
    if (Layout::state_of(word) != Layout::kDeleted || Layout::is_frozen(word) ||
        !Layout::may_rekey(word)) {
      return false;
    }
    ValueWord expected = word;
    const ValueWord taken = Layout::rekeying(word, key_bits);
    if (tail.value_word.compare_exchange_strong(expected, taken)) {  // 1.
      if (auto hook = rekey_step_hook.load()) hook();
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

  // An insert must not append behind a tail that still holds its own key's
  // bits while another insert re-keys it to another key: two re-keys could
  // bring the very word back that the append expects (docs/design.md,
  // Re-keying, "Ending another insert's re-key"). So it frees that node
  // first, for good. Returns true if it met such a tail (re-read into
  // `view`).
  static bool end_rekey_of_own_tail(Bucket& tail, View& view, KeyBits key_bits) {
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
};

}  // namespace lfm::detail
