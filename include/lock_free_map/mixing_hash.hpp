#pragma once

// mixing_hash: a hash for keys with structure (strided ids, multiples of a
// power of two, pointers cast to integers), and for keys std::hash does not
// know (small structs), for LockFreeMap's third template
// parameter.
//
// LockFreeMap takes a key's slot from the low bits of its hash (modulo the
// capacity). std::hash of an integer is, in libstdc++ and libc++, the integer
// itself, so keys that differ only in their high bits share a slot: 4096
// keys spaced 2^12 apart fill 2 of 8192 slots. mixing_hash widens the key's
// bits to 64 and applies the 64-bit finalizer of MurmurHash3 (fmix64), a
// bijection of 64-bit words in which every output bit depends on every input
// bit. So distinct keys never share a full 64-bit hash, and the low bits
// that pick the slot depend on all of the key's bits.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "detail/key_placement.hpp"

namespace lfm {

namespace detail {

// MurmurHash3's fmix64: xor-shifts and multiplications by odd constants,
// each a bijection of 64-bit words, so the whole is one.
constexpr std::uint64_t fmix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace detail

// Hash of any key LockFreeMap takes (trivially copyable, at most 64 bits,
// unique object representations: integers, enumerations, pointers, small
// structs without padding): the key's bytes as the map keeps them
// (detail::to_bits: an integer's unsigned value of its own width, a
// pointer's address), zero-extended to 64 bits, through fmix64. Where
// std::size_t has 64 bits it is a bijection of the key's values.
template <class Key>
struct mixing_hash {
  static_assert(std::is_trivially_copyable_v<Key> &&
                    std::has_unique_object_representations_v<Key> &&
                    sizeof(Key) <= sizeof(std::uint64_t),
                "mixing_hash mixes the bits of a trivially copyable key of at most 64 bits with "
                "unique object representations (an integer, enumeration, pointer, or small "
                "struct without padding)");

  constexpr std::size_t operator()(const Key& key) const noexcept {
    return static_cast<std::size_t>(detail::fmix64(detail::to_bits<std::uint64_t>(key)));
  }
};

}  // namespace lfm
