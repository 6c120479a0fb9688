#pragma once

// Keys and values of 64 bits for the concurrent checkers (the recorded
// rounds and the soak tool), chosen so that a map that lost or confused
// any of their bits gives itself away.
//
// Keys: key index i names wide_key_bits(i). The first sixteen are 0, all
// ones, the signed extremes' patterns and their neighbours, arranged so
// that each comes with keys that differ from it in the high half only (0
// and 0x8000000000000000, all ones and 0x7FFFFFFFFFFFFFFF, ...): a map that
// dropped or ignored a key's high half would take them for one key. The
// first four are such two pairs. Beyond them keys come in pairs that differ
// in their high half only, with low halves that spread over the slots. With
// the identity hash of std::hash, a slot is a function of the low half, so
// the keys of a pair always share a chain, at every capacity.
//
// Values: value index (t, i) of thread t names wide_value_bits(t, i),
// distinct for i below 2^24 except every eighth, which is one of 0, all
// ones and the signed extremes' patterns. The low halves of the others take
// only four patterns, so two values often agree in the low half and differ
// in the high one: a map that compared or stored only the low half would
// match a stale expected value, or return a value nobody wrote.

#include <array>
#include <cstdint>
#include <type_traits>

namespace lfm::test {

inline constexpr std::array<std::uint64_t, 16> kWideSpecialKeys = {
    0x0000000000000000, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF,
    0x0000000100000000, 0x00000000FFFFFFFF, 0x0000000080000000, 0x8000000080000000,
    0xFFFFFFFF00000000, 0x80000000FFFFFFFF, 0x000000007FFFFFFF, 0xFFFFFFFF7FFFFFFF,
    0x0000000000000001, 0x0000000100000001, 0x5555555500000002, 0xAAAAAAAA00000002,
};

// Distinct for every 32-bit index: the special keys' high halves are none
// of the generated ones' (0x40...... and 0xC0......), and the generated
// keys' low halves are distinct for distinct pairs. wide_key_index inverts
// it below 2^24 + 16.
constexpr std::uint64_t wide_key_bits(std::uint32_t index) {
  if (index < kWideSpecialKeys.size()) return kWideSpecialKeys[index];
  const std::uint32_t pair = (index - static_cast<std::uint32_t>(kWideSpecialKeys.size())) / 2;
  const std::uint32_t member = index % 2;
  // An odd multiplier is a bijection of the low half: distinct pairs, distinct
  // low halves. High halves 0x40...... and 0xC0......: no special key has them.
  const std::uint32_t low = pair * 0x9E3779B1u + 0x7F4A7C15u;
  const std::uint32_t high = (member == 0 ? 0x40000000u : 0xC0000000u) | (pair & 0x00FFFFFFu);
  return (std::uint64_t{high} << 32) | low;
}

// The index whose key has these bits: the inverse of wide_key_bits, for
// bits that some index below 2^24 + 16 names (else anything).
constexpr std::uint32_t wide_key_index(std::uint64_t bits) {
  for (std::uint32_t i = 0; i < kWideSpecialKeys.size(); ++i)
    if (kWideSpecialKeys[i] == bits) return i;
  const auto high = static_cast<std::uint32_t>(bits >> 32);
  const std::uint32_t pair = high & 0x00FFFFFFu;
  const std::uint32_t member = high >> 31;
  return static_cast<std::uint32_t>(kWideSpecialKeys.size()) + 2 * pair + member;
}
static_assert(wide_key_index(wide_key_bits(3)) == 3 && wide_key_index(wide_key_bits(16)) == 16 &&
                  wide_key_index(wide_key_bits(17)) == 17 &&
                  wide_key_index(wide_key_bits((1u << 24) + 15)) == (1u << 24) + 15,
              "wide_key_index inverts wide_key_bits");

inline constexpr std::array<std::uint64_t, 4> kWideSpecialValues = {
    0x0000000000000000, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF};
inline constexpr std::array<std::uint32_t, 4> kWideLowHalves = {0x00000000, 0xFFFFFFFF, 0x80000000,
                                                                0x00000005};

// Thread t < 63 writes high halves below 2^30 (but for the special values).
constexpr std::uint64_t wide_value_bits(unsigned thread, std::uint64_t i) {
  if (i % 8 == 7) return kWideSpecialValues[(i / 8 + thread) % kWideSpecialValues.size()];
  const std::uint64_t high = (std::uint64_t{thread + 1u} << 24) | (i & 0xFFFFFF);
  return (high << 32) | kWideLowHalves[(i + thread) % kWideLowHalves.size()];
}

// What recorded modify and upsert calls add to a 64-bit value: a change of
// the high half only, above every high half that wide_value_bits writes, so
// a value read still names the write and (modulo 4) the number of additions.
inline constexpr std::uint64_t kWideModifyAmount = std::uint64_t{1} << 62;

// The key or value of type T with these bits (T of 64 bits, either sign).
template <class T>
constexpr T wide_from_bits(std::uint64_t bits) {
  static_assert(std::is_integral_v<T> && sizeof(T) == 8, "for 64-bit keys and values");
  return static_cast<T>(bits);
}

}  // namespace lfm::test
