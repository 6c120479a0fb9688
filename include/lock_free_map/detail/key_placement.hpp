#pragma once

// How a key or value is kept in a bucket (its bits, zero-extended; a
// pointer's as an address), and where a key goes: its head index.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lfm::detail {

// The bits of `x` in a bucket word: an integer zero-extended, a pointer as
// its address.
template <class Bits, class T>
constexpr Bits to_bits(T x) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<Bits>(reinterpret_cast<std::uintptr_t>(x));
  } else {
    return static_cast<Bits>(static_cast<std::make_unsigned_t<T>>(x));
  }
}

// The value whose bits to_bits stored, given back.
template <class T, class Bits>
constexpr T from_bits(Bits bits) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(bits));
  } else {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
  }
}

// Places keys of type `Key`, kept as `KeyBits`, by a copy of `Hash`; never
// changes. Takes no space when Hash is empty.
template <class Key, class Hash, class KeyBits>
class KeyPlacement {
 public:
  explicit KeyPlacement(const Hash& hasher) : hasher_(hasher) {}

  // The head-slot index of a key in a table of `capacity` slots: its hash
  // modulo the capacity (a mask when the capacity is a power of two).
  std::uint64_t head_index(const Key& key, std::uint64_t capacity) const {
    const auto h = static_cast<std::uint64_t>(static_cast<std::size_t>(hasher_(key)));
    return (capacity & (capacity - 1)) == 0 ? h & (capacity - 1) : h % capacity;
  }
  // The same for a key kept as `bits`.
  std::uint64_t head_index_of_bits(KeyBits bits, std::uint64_t capacity) const {
    return head_index(from_bits<Key>(bits), capacity);
  }

 private:
  [[no_unique_address]] Hash hasher_;
};

}  // namespace lfm::detail
