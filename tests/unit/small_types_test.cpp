// Keys and values other than integers and pointers: enumerations over their
// whole range, floating-point values whose bit patterns are their identity
// (compare_exchange and erase_if_equal compare bits: -0.0 is not 0.0, a NaN
// equals itself), small structs and odd widths, and the layout each takes.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>
#include <lock_free_map/mixing_hash.hpp>

#include "test_access.hpp"

namespace {

using lfm::TestAccess;

enum class Code : std::uint8_t {};
enum class Signed : std::int8_t {};
enum class Wide : std::int64_t {};

// Every value of an enumeration of one byte, as keys of a map of its
// capacity (every key shares a chain with others while it grows from 1),
// holding each key's index: found, listed once, then erased one by one.
template <class E>
void expect_full_range_kept(lfm::LockFreeMap<E, int>& map) {
  std::map<E, int> expected;
  for (int i = 0; i < 256; ++i) {
    const E key = std::bit_cast<E>(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(map.insert(key, i)) << "key " << i;
    expected[key] = i;
  }
  ASSERT_FALSE(map.insert(std::bit_cast<E>(std::uint8_t{0}), -1));
  for (const auto& [key, i] : expected) ASSERT_EQ(map.find(key), i);
  const std::vector<E> keys = map.keys();
  EXPECT_EQ(std::set<E>(keys.begin(), keys.end()).size(), 256u);
  EXPECT_EQ(map.size(), 256u);
  for (const auto& [key, i] : map.entries()) EXPECT_EQ(expected.at(key), i);
  for (const auto& [key, i] : expected) {
    ASSERT_TRUE(map.erase(key));
    ASSERT_FALSE(map.contains(key));
  }
  EXPECT_TRUE(map.empty());
}

TEST(SmallTypes, EnumerationKeysOverTheirFullRange) {
  static_assert(TestAccess::narrow<lfm::LockFreeMap<Code, int>>());
  {
    SCOPED_TRACE("enum : std::uint8_t, std::hash");
    lfm::LockFreeMap<Code, int> map(/*initial_capacity=*/1);
    ASSERT_NO_FATAL_FAILURE(expect_full_range_kept(map));
  }
  {
    // Half the keys negative.
    SCOPED_TRACE("enum : std::int8_t, std::hash");
    lfm::LockFreeMap<Signed, int> map(/*initial_capacity=*/1);
    ASSERT_NO_FATAL_FAILURE(expect_full_range_kept(map));
  }
}

TEST(SmallTypes, WideEnumerationKeysKeepEveryBit) {
  static_assert(!TestAccess::narrow<lfm::LockFreeMap<Wide, int>>());
  lfm::LockFreeMap<Wide, int, lfm::mixing_hash<Wide>> map(/*initial_capacity=*/2);
  const std::int64_t values[] = {0,
                                 -1,
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::int64_t{1} << 32,
                                 1};
  int i = 0;
  for (std::int64_t v : values) ASSERT_TRUE(map.insert(static_cast<Wide>(v), i++));
  i = 0;
  for (std::int64_t v : values) EXPECT_EQ(map.find(static_cast<Wide>(v)), i++);
  EXPECT_FALSE(map.contains(static_cast<Wide>(2)));
}

// The special bit patterns of a double, each its own value.
std::vector<double> special_doubles() {
  return {0.0,
          -0.0,
          std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(),
          std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),  // a signalling NaN
          std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}),  // a negative quiet NaN
          std::numeric_limits<double>::denorm_min(),
          std::numeric_limits<double>::min(),
          std::numeric_limits<double>::max(),
          std::numeric_limits<double>::lowest(),
          1.0};
}
std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }
std::optional<std::uint64_t> bits_of(const std::optional<double>& d) {
  if (!d) return std::nullopt;
  return bits_of(*d);
}

TEST(SmallTypes, DoubleValuesKeepTheirBitsAndCompareByThem) {
  static_assert(!TestAccess::narrow<lfm::LockFreeMap<int, double>>());
  const std::vector<double> specials = special_doubles();
  lfm::LockFreeMap<int, double> map(/*initial_capacity=*/4);
  for (std::size_t i = 0; i < specials.size(); ++i) {
    ASSERT_TRUE(map.insert(static_cast<int>(i), specials[i]));
  }
  for (std::size_t i = 0; i < specials.size(); ++i) {
    EXPECT_EQ(bits_of(map.find(static_cast<int>(i))), bits_of(specials[i])) << "value " << i;
  }
  // compare_exchange and erase_if_equal succeed exactly when the expected
  // value has the stored bits: a NaN matches itself, -0.0 does not match
  // 0.0, and a NaN of other bits does not match.
  for (std::size_t stored = 0; stored < specials.size(); ++stored) {
    for (std::size_t tried = 0; tried < specials.size(); ++tried) {
      SCOPED_TRACE(testing::Message() << "stored " << stored << ", expected " << tried);
      const int key = 100;
      ASSERT_TRUE(map.insert_or_assign(key, specials[stored]));
      EXPECT_EQ(map.compare_exchange(key, specials[tried], 42.0), stored == tried);
      EXPECT_EQ(bits_of(map.find(key)), bits_of(stored == tried ? 42.0 : specials[stored]));
      ASSERT_FALSE(map.insert_or_assign(key, specials[stored]));
      EXPECT_EQ(map.erase_if_equal(key, specials[tried]), stored == tried);
      EXPECT_EQ(map.contains(key), stored != tried);
      map.erase(key);
    }
  }
  // modify and upsert hand the function the value as stored.
  ASSERT_TRUE(map.insert(200, -0.0));
  EXPECT_EQ(bits_of(map.modify(200, [](double v) { return std::signbit(v) ? 1.5 : 2.5; })),
            bits_of(1.5));
}

TEST(SmallTypes, FloatValuesTakeTheNarrowLayout) {
  static_assert(TestAccess::narrow<lfm::LockFreeMap<int, float>>());
  lfm::LockFreeMap<int, float> map(/*initial_capacity=*/2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(map.insert(1, nan));
  ASSERT_TRUE(map.insert(2, -0.0F));
  ASSERT_TRUE(map.insert(3, 0.5F));
  EXPECT_TRUE(map.compare_exchange(1, nan, 7.0F));
  EXPECT_FALSE(map.compare_exchange(2, 0.0F, 7.0F));
  EXPECT_TRUE(map.compare_exchange(2, -0.0F, 8.0F));
  EXPECT_EQ(map.find(1), 7.0F);
  EXPECT_EQ(map.find(2), 8.0F);
  EXPECT_EQ(map.find(3), 0.5F);
}

// A small struct key (no padding) with mixing_hash, a 3-byte struct of an
// odd width, and a struct value.
struct Point {
  std::int16_t x, y;
  friend bool operator<(const Point& a, const Point& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  }
};
struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

TEST(SmallTypes, StructKeysAndValuesOfAnyWidthUpToEightBytes) {
  static_assert(TestAccess::narrow<lfm::LockFreeMap<Point, Rgb, lfm::mixing_hash<Point>>>());
  lfm::LockFreeMap<Point, Rgb, lfm::mixing_hash<Point>> map(/*initial_capacity=*/1);
  std::map<Point, Rgb> expected;
  for (int x = -8; x < 8; ++x) {
    for (int y = -8; y < 8; ++y) {
      const Point p{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
      const Rgb c{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0xFF};
      ASSERT_TRUE(map.insert(p, c));
      expected[p] = c;
    }
  }
  for (const auto& [p, c] : expected) ASSERT_EQ(map.find(p), c);
  // Points that differ only in y, or swap x and y, are other keys.
  EXPECT_FALSE(map.contains(Point{3, 8}));
  EXPECT_TRUE(map.compare_exchange(Point{2, 3}, Rgb{2, 3, 0xFF}, Rgb{0, 0, 0}));
  EXPECT_EQ(map.find(Point{3, 2}), (Rgb{3, 2, 0xFF}));
  EXPECT_EQ(map.erase_if([](const Point& p, const Rgb&) { return p.x == p.y; }), 16u);
  EXPECT_EQ(map.size(), 256u - 16u);

  lfm::LockFreeMap<Rgb, std::uint64_t, lfm::mixing_hash<Rgb>> odd(/*initial_capacity=*/1);
  static_assert(!TestAccess::narrow<decltype(odd)>());
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(odd.insert(Rgb{static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(~i)},
                           ~std::uint64_t{0} - static_cast<std::uint64_t>(i)));
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(odd.find(Rgb{static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(~i)}),
              ~std::uint64_t{0} - static_cast<std::uint64_t>(i));
    EXPECT_FALSE(odd.contains(Rgb{static_cast<std::uint8_t>(i), 1, static_cast<std::uint8_t>(~i)}));
  }
}

// A value with padding (one byte after `tag`) keeps its members; and a
// value with a double member, which a key could not be.
struct Tagged {
  char tag;
  std::int16_t count;
};
struct Sample {
  double reading;
};

TEST(SmallTypes, ValuesWithPaddingOrFloatingPointMembersKeepTheirMembers) {
  lfm::LockFreeMap<int, Tagged> tagged(/*initial_capacity=*/1);
  lfm::LockFreeMap<std::uint16_t, Sample> samples(/*initial_capacity=*/1);
  static_assert(TestAccess::narrow<decltype(tagged)>());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        tagged.insert(i, Tagged{static_cast<char>('a' + i % 26), static_cast<std::int16_t>(-i)}));
    ASSERT_TRUE(samples.insert(static_cast<std::uint16_t>(i), Sample{i / 4.0}));
  }
  for (int i = 0; i < 40; ++i) {
    const std::optional<Tagged> t = tagged.find(i);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tag, static_cast<char>('a' + i % 26));
    EXPECT_EQ(t->count, -i);
    EXPECT_EQ(samples.find(static_cast<std::uint16_t>(i))->reading, i / 4.0);
  }
  EXPECT_EQ(tagged
                .modify(7,
                        [](Tagged t) {
                          return Tagged{t.tag, static_cast<std::int16_t>(t.count * 2)};
                        })
                ->count,
            -14);
}

TEST(SmallTypes, BoolKeysAndValues) {
  lfm::LockFreeMap<bool, bool> map(/*initial_capacity=*/1);
  EXPECT_TRUE(map.insert(true, false));
  EXPECT_TRUE(map.insert(false, true));
  EXPECT_FALSE(map.insert(true, true));
  EXPECT_EQ(map.find(true), false);
  EXPECT_EQ(map.find(false), true);
  EXPECT_TRUE(map.compare_exchange(true, false, true));
  EXPECT_EQ(map.find(true), true);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
