#pragma once

// How a key or value is kept in a bucket (its bytes, as the low bytes of an
// unsigned word, zero-extended), and where a key goes: its head index.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace lfm::detail {

// The unsigned integer of exactly sizeof(T) bytes, if there is one.
template <std::size_t kBytes>
struct ExactUnsigned {
  using type = void;
};
template <>
struct ExactUnsigned<1> {
  using type = std::uint8_t;
};
template <>
struct ExactUnsigned<2> {
  using type = std::uint16_t;
};
template <>
struct ExactUnsigned<4> {
  using type = std::uint32_t;
};
template <>
struct ExactUnsigned<8> {
  using type = std::uint64_t;
};

// The bits of `x` in a bucket word: the object's bytes read as an unsigned
// integer of its own width (byte i weighs 2^(8 i) where no such integer
// exists), zero-extended. So an integer keeps its zero-extended unsigned
// value, a pointer its address, and two objects get equal bits exactly when
// their bytes are equal. A value with padding is copied byte for byte
// (memcpy: a bit_cast to an integer would read the padding as
// indeterminate bits); its padding bytes are whatever the object held.
// pre: T is trivially copyable and at most 8 bytes.
template <class Bits, class T>
constexpr Bits to_bits(const T& x) {
  using Exact = typename ExactUnsigned<sizeof(T)>::type;
  if constexpr (!std::has_unique_object_representations_v<T> && !std::is_floating_point_v<T>) {
    std::array<unsigned char, sizeof(T)> bytes{};
    std::memcpy(bytes.data(), &x, sizeof(T));
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | bytes[i];
    return static_cast<Bits>(bits);
  } else if constexpr (!std::is_void_v<Exact>) {
    return static_cast<Bits>(std::bit_cast<Exact>(x));
  } else {
    const auto bytes = std::bit_cast<std::array<unsigned char, sizeof(T)>>(x);
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | bytes[i];
    return static_cast<Bits>(bits);
  }
}

// The object whose bits to_bits stored, given back byte for byte.
template <class T, class Bits>
constexpr T from_bits(Bits bits) {
  using Exact = typename ExactUnsigned<sizeof(T)>::type;
  if constexpr (!std::is_void_v<Exact>) {
    return std::bit_cast<T>(static_cast<Exact>(bits));
  } else {
    std::array<unsigned char, sizeof(T)> bytes{};
    auto rest = static_cast<std::uint64_t>(bits);
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(rest);
      rest >>= 8;
    }
    return std::bit_cast<T>(bytes);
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
