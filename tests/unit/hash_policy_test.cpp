// The map's Hash parameter and lfm::mixing_hash: the default keeps
// std::hash's placement, a given hasher decides the slot, and mixing_hash is
// a bijection whose low bits spread keys with structure.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>
#include <lock_free_map/mixing_hash.hpp>

#include "test_access.hpp"

namespace {

using lfm::TestAccess;

// fmix64 written out here, apart from the header, so that a change of the
// header's constants or shifts shows up against it.
constexpr std::uint64_t kMul1 = 0xff51afd7ed558ccdULL;
constexpr std::uint64_t kMul2 = 0xc4ceb9fe1a85ec53ULL;

// The multiplicative inverse of an odd number modulo 2^64, by Newton's
// iteration (each step doubles the number of correct low bits).
constexpr std::uint64_t inverse_of_odd(std::uint64_t a) {
  std::uint64_t x = a;  // correct in the low 3 bits for any odd a
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

// x ^= x >> 33 undoes itself: the second application's shifted word holds
// only the original's top 31 bits, which the first left unchanged.
constexpr std::uint64_t unshift33(std::uint64_t x) { return x ^ (x >> 33); }

constexpr std::uint64_t fmix64_inverse(std::uint64_t h) {
  h = unshift33(h);
  h *= inverse_of_odd(kMul2);
  h = unshift33(h);
  h *= inverse_of_odd(kMul1);
  return unshift33(h);
}

static_assert(kMul1 * inverse_of_odd(kMul1) == 1 && kMul2 * inverse_of_odd(kMul2) == 1);

template <class Key>
std::size_t mixed(Key key) {
  return lfm::mixing_hash<Key>{}(key);
}

template <class Key>
void expect_all_hashes_distinct() {
  std::vector<std::size_t> hashes;
  for (std::int64_t k = std::numeric_limits<Key>::min(); k <= std::numeric_limits<Key>::max();
       ++k) {
    hashes.push_back(mixed(static_cast<Key>(k)));
  }
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end())
      << "two keys share a hash";
  EXPECT_EQ(hashes.size(), std::size_t{1} << (8 * sizeof(Key)));
}

TEST(MixingHash, EverySixteenBitKeyHasItsOwnHash) {
  expect_all_hashes_distinct<std::uint16_t>();
  expect_all_hashes_distinct<std::int16_t>();
}

// The 32-bit keys a sample takes: the edges, every power of two and its
// neighbours, and a strided sweep of the whole range.
std::vector<std::uint32_t> sample_of_32_bit_keys() {
  std::vector<std::uint32_t> keys = {0, 1, 0x7fffffffU, 0x80000000U, 0xffffffffU};
  for (int b = 0; b < 32; ++b) {
    const std::uint32_t p = 1U << b;
    keys.insert(keys.end(), {p - 1, p, p + 1});
  }
  for (std::uint64_t k = 0; k <= 0xffffffffULL; k += 4099)
    keys.push_back(static_cast<std::uint32_t>(k));
  return keys;
}

TEST(MixingHash, ThirtyTwoBitKeysComeBackThroughTheInverse) {
  static_assert(sizeof(std::size_t) == 8, "the full hash is 64 bits wide here");
  for (const std::uint32_t k : sample_of_32_bit_keys()) {
    const std::uint64_t h = mixed(k);
    ASSERT_EQ(fmix64_inverse(h), k) << "key " << k;
    // A signed key of the same bits hashes alike: zero-extended, not sign-extended.
    ASSERT_EQ(mixed(static_cast<std::int32_t>(k)), h) << "key " << k;
  }
}

TEST(MixingHash, WiderAndOtherKeyKindsGoThroughTheSameBijection) {
  struct Case {
    std::uint64_t bits;
    std::size_t hash;
  };
  enum class Id : std::int16_t { kMinusOne = -1 };
  int object = 0;
  const Case cases[] = {
      {0xffffffffffffffffULL, mixed(std::uint64_t{0xffffffffffffffffULL})},
      {0x8000000000000000ULL, mixed(std::int64_t{LLONG_MIN})},
      {0xffff, mixed(Id::kMinusOne)},
      {0xff, mixed(static_cast<signed char>(-1))},
      {1, mixed(true)},
      {reinterpret_cast<std::uintptr_t>(&object), mixed(&object)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << c.bits);
    EXPECT_EQ(fmix64_inverse(c.hash), c.bits);
  }
}

// A slot is the low bits of the hash: flipping any one bit of a key must
// move nearly every key to another of 8192 slots (all but about 1 in 8192
// by chance), and flip the hash's lowest bit for about half of them. With
// std::hash a bit above the slot's moves no key at all.
TEST(MixingHash, EveryKeyBitReachesTheLowBits) {
  constexpr std::size_t kSlotMask = 8192 - 1;
  constexpr int kKeys = 4096;
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE(testing::Message() << "bit " << bit);
    int moved = 0;
    int low_bit_flips = 0;
    for (int i = 0; i < kKeys; ++i) {
      const std::uint32_t k = static_cast<std::uint32_t>(i) * 0x9e3779b9U;
      const std::size_t a = mixed(k);
      const std::size_t b = mixed(k ^ (1U << bit));
      moved += ((a ^ b) & kSlotMask) != 0 ? 1 : 0;
      low_bit_flips += ((a ^ b) & 1) != 0 ? 1 : 0;
    }
    EXPECT_GE(moved, kKeys - kKeys / 100) << "a flipped key bit often leaves the slot unchanged";
    EXPECT_GT(low_bit_flips, kKeys * 2 / 5) << "hash bit 0 hardly depends on this key bit";
    EXPECT_LT(low_bit_flips, kKeys * 3 / 5) << "hash bit 0 nearly copies this key bit";
  }
}

template <class Hash>
std::size_t distinct_slots(std::uint64_t keys, std::uint64_t stride, std::uint64_t capacity) {
  const lfm::LockFreeMap<int, int, Hash> map(/*initial_capacity=*/1);
  std::set<std::uint64_t> slots;
  for (std::uint64_t i = 0; i < keys; ++i) {
    slots.insert(TestAccess::slot_of(map, static_cast<int>(i * stride), capacity));
  }
  return slots.size();
}

TEST(MixingHash, StridedKeysSpreadOverTheSlots) {
  struct Case {
    std::uint64_t keys;
    std::uint64_t stride;
    std::uint64_t capacity;
    std::size_t std_hash_slots;   // exactly, by the key modulo the capacity
    std::size_t at_least_mixing;  // 4096 keys at random into 8192 slots fill about 3220
  };
  const Case cases[] = {
      {4096, 1U << 12, 8192, 2, 3000},
      {4096, 1U << 16, 8192, 1, 3000},
      {4096, 1U << 20, 8192, 1, 3000},
      {4096, 1000, 8000, 8, 3000},  // a capacity that is no power of two: the hash modulo it
      {4096, 1, 8192, 4096, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.keys << " keys " << c.stride << " apart, " << c.capacity << " slots");
    EXPECT_EQ(distinct_slots<std::hash<int>>(c.keys, c.stride, c.capacity), c.std_hash_slots);
    EXPECT_GE(distinct_slots<lfm::mixing_hash<int>>(c.keys, c.stride, c.capacity),
              c.at_least_mixing);
  }
}

TEST(HashParameter, DefaultIsStandardHashAndAnEmptyHasherTakesNoSpace) {
  EXPECT_TRUE(
      (std::is_same_v<lfm::LockFreeMap<int, int>, lfm::LockFreeMap<int, int, std::hash<int>>>));
  EXPECT_EQ(sizeof(lfm::LockFreeMap<int, int, lfm::mixing_hash<int>>),
            sizeof(lfm::LockFreeMap<int, int>));
}

TEST(HashParameter, SlotIsTheHashModuloTheCapacity) {
  struct Case {
    int key;
    std::uint64_t capacity;
  };
  const Case cases[] = {{0, 1024},       {1, 1024},  {-1, 1024},      {INT_MIN, 1024},
                        {INT_MAX, 1000}, {12345, 3}, {1 << 20, 8192}, {-7, 1}};
  const lfm::LockFreeMap<int, int, lfm::mixing_hash<int>> map(/*initial_capacity=*/1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " capacity " << c.capacity);
    EXPECT_EQ(TestAccess::slot_of(map, c.key, c.capacity), mixed(c.key) % c.capacity);
  }
}

// A hasher with state: the map must use the one it was given, not a
// default-constructed one.
struct OffsetHash {
  std::size_t offset = 0;
  std::size_t operator()(int key) const { return static_cast<std::uint32_t>(key) + offset; }
};

TEST(HashParameter, MapUsesTheHasherItWasGiven) {
  struct Case {
    std::size_t offset;
    int key;
    std::uint64_t slot;  // in 16 slots
  };
  const Case cases[] = {{0, 3, 3}, {5, 3, 8}, {13, 3, 0}, {1, 15, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " key " << c.key);
    lfm::LockFreeMap<int, int, OffsetHash> map(/*initial_capacity=*/16, OffsetHash{c.offset});
    EXPECT_EQ(TestAccess::slot_of(map, c.key, 16), c.slot);
    ASSERT_TRUE(map.insert(c.key, 1));
    const auto chain = TestAccess::chain(map, c.slot);
    ASSERT_EQ(chain.size(), 1u) << "the entry is not in the slot its hash names";
    EXPECT_EQ(chain[0].key_bits, static_cast<std::uint32_t>(c.key));
    EXPECT_EQ(map.find(c.key), 1);
  }
}

// Strided keys through several growths under mixing_hash: every entry lands
// in the chain its hash names at the final capacity, chains stay short, and
// every operation still answers right.
TEST(HashParameter, StridedKeysThroughGrowthsUnderMixingHash) {
  lfm::LockFreeMap<int, int, lfm::mixing_hash<int>> map(/*initial_capacity=*/16);
  constexpr int kKeys = 20000;
  constexpr int kStride = 1 << 16;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(map.insert(i * kStride, i)) << "key " << i * kStride;
  TestAccess::wait_for_growth(map);
  const std::uint64_t capacity = TestAccess::capacity(map);
  ASSERT_GE(capacity, 4u * kKeys / 3);
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kKeys));
  std::size_t longest = 0;
  std::uint64_t nodes = 0;
  for (std::uint64_t slot = 0; slot < capacity; ++slot) {
    const auto chain = TestAccess::chain(map, slot);
    longest = std::max(longest, chain.size());
    nodes += chain.size();
    for (const auto& node : chain) {
      ASSERT_EQ(TestAccess::slot_of(map, static_cast<int>(node.key_bits), capacity), slot)
          << "key " << static_cast<int>(node.key_bits) << " is in a chain its hash does not name";
    }
  }
  EXPECT_EQ(nodes, static_cast<std::uint64_t>(kKeys));
  EXPECT_LE(longest, 12u) << "20000 keys spread at random over 32768 slots: chains of a few";
  for (int i = 0; i < kKeys; i += 7) {
    ASSERT_EQ(map.find(i * kStride), i);
    ASSERT_EQ(map.find(i * kStride + 1), std::nullopt);
  }
  for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(map.erase(i * kStride));
  EXPECT_EQ(map.size(), static_cast<std::uint64_t>(kKeys / 2));
  const auto keys = map.keys();
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeys / 2));
  for (std::size_t i = 1; i < keys.size(); ++i) {
    ASSERT_LE(TestAccess::slot_of(map, keys[i - 1], capacity),
              TestAccess::slot_of(map, keys[i], capacity))
        << "keys() leaves slot order";
  }
}

}  // namespace
