#pragma once

// The maps that the typed concurrency and growth tests run on, one of each
// layout, and the keys and values those tests use in each:
// LockFreeMap<int, int> keeps an entry in two words (the narrow layout),
// LockFreeMap<std::uint64_t, std::uint64_t> in two pairs of words (the wide
// one). The 64-bit keys and values carry bits in both halves, so that the
// wide layout's high half is read, written and compared on every path.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "wide_patterns.hpp"

namespace lfm::test {

using NarrowAndWideMaps =
    ::testing::Types<LockFreeMap<int, int>, LockFreeMap<std::uint64_t, std::uint64_t>>;

template <class Map>
struct MapTypes;
template <class K, class V, class H>
struct MapTypes<LockFreeMap<K, V, H>> {
  using Key = K;
  using Value = V;
};

// The instantiations' names in test names: Int, Uint64.
struct MapTypeNames {
  template <class Map>
  static std::string GetName(int) {
    return sizeof(typename MapTypes<Map>::Key) == 8 ? "Uint64" : "Int";
  }
};

// Key i of a test that numbers its keys (any int, negative ones too): i
// itself for int keys. For 64-bit keys the key of index i in
// wide_patterns.hpp: keys with varied high halves, in pairs that differ in
// the high half only and share a chain at every power-of-two capacity.
// Distinct for distinct i: wide_key_bits is one to one on every 32-bit index.
template <class K>
K dense_key(int i) {
  if constexpr (sizeof(K) == 8) {
    return static_cast<K>(wide_key_bits(static_cast<std::uint32_t>(i)));
  } else {
    return static_cast<K>(i);
  }
}

// The key with low half `low`, for tests that place keys in chosen slots:
// `low` itself for int keys; a 64-bit key carries the complement of `low` as
// its high half, which the slot at a power-of-two capacity never depends on
// (std::hash is the identity), so both instantiations lay their chains out
// alike.
template <class K>
K slot_key(int low) {
  if constexpr (sizeof(K) == 8) {
    const auto half = static_cast<std::uint32_t>(low);
    return static_cast<K>((std::uint64_t{~half} << 32) | half);
  } else {
    return static_cast<K>(low);
  }
}

// Value i: i itself for int values; for 64-bit values i in both halves, so
// that a value with its high half lost reads as another, sums of values of
// non-negative i stay values (value_of(a) + value_of(b) == value_of(a + b)
// below 2^32) and keep their order, and value_of(-1) has every bit set.
template <class V>
V value_of(int i) {
  if constexpr (sizeof(V) == 8) {
    const auto half = static_cast<std::uint32_t>(i);
    return static_cast<V>((std::uint64_t{half} << 32) | half);
  } else {
    return static_cast<V>(i);
  }
}

// The fixture of a typed test on Map: its key and value types, and the
// keys and values above as the test's own.
template <class Map>
class TypedMapTest : public ::testing::Test {
 public:
  using K = typename MapTypes<Map>::Key;
  using V = typename MapTypes<Map>::Value;
  static K key(int i) { return dense_key<K>(i); }
  static K slot_key(int low) { return lfm::test::slot_key<K>(low); }
  static V value(int i) { return value_of<V>(i); }
};

}  // namespace lfm::test
