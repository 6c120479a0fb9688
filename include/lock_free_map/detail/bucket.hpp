#pragma once

// The bucket: one entry slot, a head slot of a table or an overflow node, made
// of three words that change only by one CAS or fetch-or each. docs/design.md
// ("Bucket states") draws the transitions.

#include <cstdint>
#include <type_traits>

#include "atomic_word.hpp"

namespace lfm::detail {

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
// The key_word of a bucket claimed for the key.
inline constexpr std::uint64_t claimed(std::uint32_t key_bits) { return kClaimed | key_bits; }
// True if `key_word` is claimed for the key (a migrated mark aside).
inline constexpr bool holds_key(std::uint64_t key_word, std::uint32_t key_bits) {
  return (key_word & (kClaimed | kPayloadMask)) == claimed(key_bits);
}

// One entry slot: a head slot in a table's array, or an overflow node.
// Sized and aligned to half a cache line, so a head slot never straddles two.
struct alignas(32) Bucket {
  // 0, kClaimed | key (set once, by the CAS that claims the slot), or
  // kFrozenEmpty; kMigrated is or-ed into an old head once its chain is copied.
  AtomicWord<std::uint64_t> key_word;
  // value | state (pending, live, deleted) | kFrozen. Pending only in heads;
  // frozen is final: once set, the word never changes again.
  AtomicWord<std::uint64_t> value_word;
  // Null, the next node (written once, from null, by CAS), or frozen_tail().
  AtomicWord<Bucket*> next;

  // Trivial: a value-initialized Bucket is an empty head slot.
  Bucket() = default;
  // An overflow node, filled before it is linked.
  Bucket(std::uint64_t key_word_init, std::uint64_t value_word_init)
      : key_word(key_word_init), value_word(value_word_init), next(nullptr) {}

  // The mark a growth stores into a chain's last `next`: nothing can be
  // appended behind it.
  static Bucket* frozen_tail() noexcept;
};

inline Bucket frozen_tail_mark{};

inline Bucket* Bucket::frozen_tail() noexcept { return &frozen_tail_mark; }

// An empty head slot is all zero bytes, and zero-filled storage holds Buckets
// without construction; zero_pages.hpp builds on both.
static_assert(std::is_trivially_default_constructible_v<Bucket> &&
                  std::is_trivially_destructible_v<Bucket>,
              "zeroed storage must hold empty buckets without construction");
static_assert(kPending == 0, "an empty head slot is all zero bytes");

}  // namespace lfm::detail
