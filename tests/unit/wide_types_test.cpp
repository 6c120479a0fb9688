// The public operations on the wide layout: maps whose keys or values have
// more than 32 bits, or whose values are pointers, each entry in two pairs
// of 64-bit words. Every bit pattern is a valid key and a valid value (0,
// all ones, the signed extremes), keys that differ in the high half only are
// distinct keys (under std::hash they always share a chain), and values that
// differ in the high half only are distinct values, for every operation,
// through growths from capacity 1, and through the tombstone paths (re-keyed
// tails, rebuilds).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "tombstones.hpp"
#include "wide_patterns.hpp"

namespace {

using lfm::TestAccess;

struct Record {
  int id;
};
Record records[4] = {{0}, {1}, {2}, {3}};

template <class K, class V>
struct Types {
  using Key = K;
  using Value = V;
};

// The bits of an integral T, and T from bits (truncated to its width).
template <class T>
std::uint64_t bits_of(T x) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(x));
  } else {
    return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
  }
}
template <class T>
T from_bits(std::uint64_t bits) {
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
}

// The special bit patterns of an integral T of W bits: 0, all ones, the
// signed extremes (whether T is signed or not), the sign bit of the low
// half, 5, and each of these with the lowest or the highest bit of the high
// half flipped, so that every pattern has partners that differ from it in
// the high half only.
template <class T>
std::vector<T> special_integers() {
  constexpr unsigned kWidth = 8 * sizeof(T);
  const std::uint64_t low_sign = std::uint64_t{1} << (kWidth / 2 - 1);
  const std::uint64_t high_low = std::uint64_t{1} << (kWidth / 2);
  const std::uint64_t high_top = std::uint64_t{1} << (kWidth - 1);
  std::vector<T> out;
  for (const std::uint64_t base :
       {std::uint64_t{0}, ~std::uint64_t{0}, low_sign, std::uint64_t{5}}) {
    for (const std::uint64_t flip : {std::uint64_t{0}, high_low, high_top}) {
      const T x = from_bits<T>(base ^ flip);
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
    }
  }
  return out;
}

// A pointer with these bits. The map stores a pointer's bits and never
// follows it, so the tests hand it pointers that point nowhere too.
template <class V>
V forged_pointer(std::uintptr_t bits) {
  return reinterpret_cast<V>(bits);  // NOLINT(performance-no-int-to-ptr): forged on purpose
}

// The special values of V: as for keys if integral; for a pointer, the null
// pointer, real addresses, all ones and an address with a high-half bit
// flipped.
template <class V>
std::vector<V> special_values() {
  if constexpr (std::is_pointer_v<V>) {
    std::vector<V> out = {nullptr, &records[0], &records[1], &records[2], &records[3]};
    out.push_back(forged_pointer<V>(~std::uintptr_t{0}));
    out.push_back(forged_pointer<V>(reinterpret_cast<std::uintptr_t>(&records[1]) ^
                                    (std::uintptr_t{1} << 32)));
    return out;
  } else {
    return special_integers<V>();
  }
}

// Many distinct keys with varied high and low halves: the test keys of the
// concurrent checkers for 64 bits, an odd multiple (a bijection) for 32.
template <class K>
K key_at(std::uint32_t i) {
  if constexpr (sizeof(K) == 8) {
    return from_bits<K>(lfm::test::wide_key_bits(i));
  } else {
    return from_bits<K>(i * 0x9E3779B1u);
  }
}
template <class V>
V value_at(std::uint32_t i) {
  if constexpr (std::is_pointer_v<V>) {
    return &records[i % 4];
  } else {
    return from_bits<V>((std::uint64_t{i} + 1) * 0x9E3779B97F4A7C15ull);
  }
}

template <class T>
class WideTypes : public ::testing::Test {
 public:
  using K = typename T::Key;
  using V = typename T::Value;
  using Map = lfm::LockFreeMap<K, V>;

  static std::string show_key(K k) { return show(bits_of(k)); }
  static std::string show(std::uint64_t bits) {
    char text[19];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(bits));
    return text;
  }
};

struct TypeNames {
  template <class T>
  static std::string GetName(int) {
    using K = typename T::Key;
    using V = typename T::Value;
    auto name = [](auto tag) -> std::string {
      using X = typename decltype(tag)::type;
      if constexpr (std::is_pointer_v<X>) {
        return std::is_const_v<std::remove_pointer_t<X>> ? "ConstPointer" : "Pointer";
      } else {
        return std::string(std::is_signed_v<X> ? "Int" : "Uint") + std::to_string(8 * sizeof(X));
      }
    };
    return name(std::type_identity<K>{}) + "To" + name(std::type_identity<V>{});
  }
};

using Instantiations =
    ::testing::Types<Types<std::uint64_t, std::uint64_t>, Types<std::int64_t, std::int64_t>,
                     Types<std::uint32_t, std::uint64_t>, Types<std::uint64_t, std::uint32_t>,
                     Types<std::uint64_t, Record*>, Types<std::int32_t, const Record*>>;
TYPED_TEST_SUITE(WideTypes, Instantiations, TypeNames);

TYPED_TEST(WideTypes, EverySpecialKeyHoldsEverySpecialValue) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  const std::vector<K> keys = special_integers<K>();
  const std::vector<V> values = special_values<V>();
  ASSERT_GE(keys.size(), 10u);
  for (const std::uint64_t capacity : {std::uint64_t{1}, std::uint64_t{1024}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    typename TestFixture::Map map(capacity);
    std::map<K, V> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(map.insert(keys[i], values[i % values.size()])) << this->show_key(keys[i]);
      expected[keys[i]] = values[i % values.size()];
    }
    ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
    // Each key through every value, the others unchanged meanwhile.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (const V v : values) {
        ASSERT_TRUE(map.update(keys[i], v));
        ASSERT_EQ(map.find(keys[i]), v) << this->show_key(keys[i]);
      }
      expected[keys[i]] = values.back();
    }
    ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
  }
}

TYPED_TEST(WideTypes, KeysThatDifferInTheHighHalfOnlyAreDistinct) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  constexpr unsigned kWidth = 8 * sizeof(K);
  const std::vector<V> values = special_values<V>();
  for (const std::uint64_t low : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    const K a = from_bits<K>(low);
    const K b = from_bits<K>(low ^ (std::uint64_t{1} << (kWidth - 1)));
    const K c = from_bits<K>(low ^ (std::uint64_t{1} << (kWidth / 2)));
    SCOPED_TRACE(this->show_key(a));
    typename TestFixture::Map map(/*initial_capacity=*/4);
    ASSERT_EQ(TestAccess::slot_of(map, a, 4), TestAccess::slot_of(map, b, 4));
    ASSERT_EQ(TestAccess::slot_of(map, a, 4), TestAccess::slot_of(map, c, 4));
    ASSERT_TRUE(map.insert(a, values[0]));
    // b and c are absent, whatever is done to them: a stays as it was.
    EXPECT_FALSE(map.contains(b));
    EXPECT_EQ(map.find(c), std::nullopt);
    EXPECT_FALSE(map.update(b, values[1]));
    EXPECT_FALSE(map.compare_exchange(c, values[0], values[1]));
    EXPECT_EQ(map.modify(b, [&](V) { return values[2]; }), std::nullopt);
    EXPECT_FALSE(map.erase(c));
    EXPECT_FALSE(map.erase_if_equal(b, values[0]));
    EXPECT_EQ(map.find(a), values[0]);
    // Each added with its own value, in one chain.
    EXPECT_TRUE(map.insert(b, values[1]));
    EXPECT_TRUE(map.insert_or_assign(c, values[2]));
    EXPECT_FALSE(map.insert(a, values[3]));
    EXPECT_EQ(map.find(a), values[0]);
    EXPECT_EQ(map.find(b), values[1]);
    EXPECT_EQ(map.find(c), values[2]);
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::chain(map, TestAccess::slot_of(map, a, map.capacity())).size(), 3u);
    // Erasing one leaves the others.
    EXPECT_TRUE(map.erase(b));
    EXPECT_EQ(map.find(a), values[0]);
    EXPECT_EQ(map.find(c), values[2]);
    EXPECT_EQ(map.size(), 2u);
    const std::vector<K> listed = map.keys();
    EXPECT_EQ(std::set<K>(listed.begin(), listed.end()), std::set<K>({a, c}));
  }
}

// Three values that agree in the low half of their width and differ in the
// high half: for a pointer, an address with high bits flipped.
template <class V>
std::vector<V> values_with_one_low_half() {
  if constexpr (std::is_pointer_v<V>) {
    const auto base = reinterpret_cast<std::uintptr_t>(&records[1]);
    return {forged_pointer<V>(base ^ (std::uintptr_t{1} << 40)),
            forged_pointer<V>(base ^ (std::uintptr_t{1} << 41)), forged_pointer<V>(base)};
  } else {
    constexpr unsigned kHalf = 4 * sizeof(V);
    return {from_bits<V>((std::uint64_t{1} << kHalf) | 5),
            from_bits<V>((std::uint64_t{2} << kHalf) | 5), from_bits<V>(5)};
  }
}

TYPED_TEST(WideTypes, ValuesThatDifferInTheHighHalfOnlyAreDistinct) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  const std::vector<V> xyz = values_with_one_low_half<V>();
  const V x = xyz[0], y = xyz[1], z = xyz[2];
  const K k = key_at<K>(3);
  typename TestFixture::Map map(/*initial_capacity=*/1);
  ASSERT_TRUE(map.insert(k, x));
  EXPECT_FALSE(map.compare_exchange(k, y, z)) << "compared the low halves only";
  EXPECT_FALSE(map.compare_exchange(k, z, y)) << "compared the low halves only";
  EXPECT_FALSE(map.erase_if_equal(k, y)) << "compared the low halves only";
  EXPECT_FALSE(map.erase_if_equal(k, z)) << "compared the low halves only";
  EXPECT_EQ(map.find(k), x);
  EXPECT_TRUE(map.compare_exchange(k, x, y));
  EXPECT_EQ(map.find(k), y);
  // modify and upsert hand f the whole value and store the whole result.
  EXPECT_EQ(map.modify(k, [&](V v) { return v == y ? z : x; }), z);
  EXPECT_EQ(map.find(k), z);
  EXPECT_FALSE(map.upsert(
      k, [&](V v) { return v == z ? x : y; }, y));
  EXPECT_EQ(map.find(k), x);
  EXPECT_FALSE(map.insert_or_assign(k, z));
  EXPECT_EQ(map.entries(), (std::vector<std::pair<K, V>>{{k, z}}));
  EXPECT_TRUE(map.erase_if_equal(k, z));
  EXPECT_FALSE(map.contains(k));
}

// A random sequence of every operation on the special keys and values,
// each result compared with a std::map, and the views compared with it
// every so often. From capacity 1, so the first keys grow the table while
// the sequence runs. modify and upsert step a value to the next special one.
TYPED_TEST(WideTypes, EveryOperationMatchesAModelOnTheSpecialKeysAndValues) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  const std::vector<K> keys = special_integers<K>();
  const std::vector<V> values = special_values<V>();
  const auto next = [&values](V v) {
    const auto at = std::find(values.begin(), values.end(), v);
    return at == values.end() ? values[0] : values[(at - values.begin() + 1) % values.size()];
  };
  enum Op : int {
    kInsert,
    kInsertOrAssign,
    kUpsert,
    kFind,
    kContains,
    kUpdate,
    kCompareExchange,
    kModify,
    kErase,
    kEraseIfEqual,
    kViews,
    kClear,
    kReserve,
    kOps
  };
  const int ops = lfm::test::scaled(20000, 4000);
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    typename TestFixture::Map map(/*initial_capacity=*/1);
    std::map<K, V> model;
    int counts[kOps] = {};
    for (int i = 0; i < ops; ++i) {
      const K k = keys[rng() % keys.size()];
      const V v = values[rng() % values.size()];
      // A present key's expected value is its own half the time.
      const auto it = model.find(k);
      const V expected =
          it != model.end() && rng() % 2 == 0 ? it->second : values[rng() % values.size()];
      // Clearing and reserving rarely, so the map fills up in between.
      int op = static_cast<int>(rng() % (kOps - 2));
      if (rng() % 200 == 0) op = rng() % 2 == 0 ? kClear : kReserve;
      ++counts[op];
      const bool present = it != model.end();
      SCOPED_TRACE(testing::Message()
                   << "op " << i << " (" << op << ") on key " << this->show_key(k));
      switch (op) {
        case kInsert:
          ASSERT_EQ(map.insert(k, v), !present);
          model.emplace(k, v);
          break;
        case kInsertOrAssign:
          ASSERT_EQ(map.insert_or_assign(k, v), !present);
          model[k] = v;
          break;
        case kUpsert:
          ASSERT_EQ(map.upsert(k, next, v), !present);
          model[k] = present ? next(it->second) : v;
          break;
        case kFind:
          ASSERT_EQ(map.find(k), present ? std::optional<V>(it->second) : std::nullopt);
          break;
        case kContains: ASSERT_EQ(map.contains(k), present); break;
        case kUpdate:
          ASSERT_EQ(map.update(k, v), present);
          if (present) it->second = v;
          break;
        case kCompareExchange: {
          const bool match = present && it->second == expected;
          ASSERT_EQ(map.compare_exchange(k, expected, v), match);
          if (match) it->second = v;
          break;
        }
        case kModify:
          ASSERT_EQ(map.modify(k, next),
                    present ? std::optional<V>(next(it->second)) : std::nullopt);
          if (present) it->second = next(it->second);
          break;
        case kErase:
          ASSERT_EQ(map.erase(k), present);
          model.erase(k);
          break;
        case kEraseIfEqual: {
          const bool match = present && it->second == expected;
          ASSERT_EQ(map.erase_if_equal(k, expected), match);
          if (match) model.erase(it);
          break;
        }
        case kViews: {
          ASSERT_EQ(map.size(), model.size());
          ASSERT_EQ(map.empty(), model.empty());
          std::map<K, V> seen;
          map.for_each([&seen](K key, V value) { EXPECT_TRUE(seen.emplace(key, value).second); });
          ASSERT_EQ(seen, model);
          auto entries = map.entries();
          std::sort(entries.begin(), entries.end());
          ASSERT_EQ(entries, (std::vector<std::pair<K, V>>(model.begin(), model.end())));
          auto listed = map.keys();
          std::sort(listed.begin(), listed.end());
          std::vector<K> want;
          want.reserve(model.size());
          for (const auto& [key, value] : model) want.push_back(key);
          ASSERT_EQ(listed, want);
          break;
        }
        case kClear:
          map.clear();
          model.clear();
          ASSERT_TRUE(map.empty());
          break;
        case kReserve: {
          const std::uint64_t before = map.capacity();
          map.reserve(2 * keys.size());
          ASSERT_GE(map.capacity(), before);
          ASSERT_GE(static_cast<double>(map.capacity()) * 0.75, 2.0 * keys.size());
          break;
        }
        default: FAIL() << "unknown op";
      }
    }
    for (int op = 0; op < kOps; ++op) EXPECT_GT(counts[op], 0) << "op " << op << " never ran";
    ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, model));
  }
}

TYPED_TEST(WideTypes, GrowthFromCapacityOneKeepsEveryEntry) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  const auto n = static_cast<std::uint32_t>(lfm::test::scaled(40000, 5000));
  typename TestFixture::Map map(/*initial_capacity=*/1);
  std::map<K, V> expected;
  unsigned doublings = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t before = map.capacity();
    ASSERT_TRUE(map.insert(key_at<K>(i), value_at<V>(i)));
    expected.emplace(key_at<K>(i), value_at<V>(i));
    doublings += map.capacity() != before ? 1 : 0;
    // An older entry, read while a growth may be copying it.
    ASSERT_EQ(map.find(key_at<K>(i / 2)), value_at<V>(i / 2)) << i;
  }
  EXPECT_GE(doublings, 10u) << "the table hardly grew";
  ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
  // Erase every other key and change the rest, then reserve room for the
  // next n (a growth, which drops the tombstones) and insert them.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(map.erase(key_at<K>(i)));
      expected.erase(key_at<K>(i));
    } else {
      ASSERT_TRUE(map.update(key_at<K>(i), value_at<V>(i + 1)));
      expected[key_at<K>(i)] = value_at<V>(i + 1);
    }
  }
  map.reserve(2 * static_cast<std::uint64_t>(n));
  const void* reserved = TestAccess::table_identity(map);
  for (std::uint32_t i = n; i < 2 * n; ++i) {
    ASSERT_TRUE(map.insert(key_at<K>(i), value_at<V>(i)));
    expected.emplace(key_at<K>(i), value_at<V>(i));
  }
  EXPECT_EQ(TestAccess::table_identity(map), reserved) << "inserts after reserve() grew the table";
  ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
}

// Keys of one slot of 1024 that differ in their high half only:
// 7 + (i << width / 2).
template <class K>
K slot_seven_key(int i) {
  return from_bits<K>(7 + (static_cast<std::uint64_t>(i) << (4 * sizeof(K))));
}

TYPED_TEST(WideTypes, TombstonesInOneChainTriggerARebuildThatDropsThem) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  typename TestFixture::Map map(/*initial_capacity=*/1024);
  const void* before = TestAccess::table_identity(map);
  std::map<K, V> expected;
  ASSERT_NO_FATAL_FAILURE(lfm::test::stack_tombstones(
      map, 7, slot_seven_key<K>, [](int i) { return value_at<V>(i); }, expected));
  ASSERT_EQ(TestAccess::table_identity(map), before) << "a rebuild came too early";
  ASSERT_EQ(TestAccess::chain(map, 7).size(), 8u) << "the keys do not share slot 7";
  ASSERT_TRUE(map.erase(slot_seven_key<K>(7)));
  expected.erase(slot_seven_key<K>(7));
  ASSERT_TRUE(map.insert(slot_seven_key<K>(8), value_at<V>(8)));  // re-keys the last dead node
  expected.emplace(slot_seven_key<K>(8), value_at<V>(8));
  TestAccess::wait_for_growth(map);
  EXPECT_NE(TestAccess::table_identity(map), before) << "no rebuild happened";
  EXPECT_EQ(map.capacity(), 1024u) << "a rebuild keeps the capacity";
  const auto chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].key_bits, bits_of(slot_seven_key<K>(8)));
  EXPECT_EQ(chain[0].state, TestAccess::State::kLive);
  ASSERT_NO_FATAL_FAILURE(lfm::test::expect_holds_exactly(map, expected));
}

TYPED_TEST(WideTypes, AReKeyedNodeAnswersForItsNewKeyOnly) {
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  using State = TestAccess::State;
  const auto key = slot_seven_key<K>;
  typename TestFixture::Map map(/*initial_capacity=*/1024);
  ASSERT_TRUE(map.insert(key(0), value_at<V>(0)));  // head
  ASSERT_TRUE(map.insert(key(1), value_at<V>(1)));  // tail
  ASSERT_TRUE(map.erase(key(1)));
  ASSERT_TRUE(map.insert(key(2), value_at<V>(2)));  // takes key(1)'s tombstone
  auto chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].key_bits, bits_of(key(2)));
  EXPECT_EQ(chain[1].state, State::kLive);
  // key(1) and key(2) share the low half: only the high half tells them apart.
  EXPECT_EQ(map.find(key(1)), std::nullopt);
  EXPECT_FALSE(map.update(key(1), value_at<V>(5)))
      << "an update of the old key reached the new one";
  EXPECT_FALSE(map.compare_exchange(key(1), value_at<V>(2), value_at<V>(5)));
  EXPECT_FALSE(map.erase(key(1))) << "an erase of the old key reached the new one";
  EXPECT_EQ(map.find(key(2)), value_at<V>(2));
  // The old key comes back behind the live tail: a node of its own.
  ASSERT_TRUE(map.insert(key(1), value_at<V>(3)));
  chain = TestAccess::chain(map, 7);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2].key_bits, bits_of(key(1)));
  EXPECT_EQ(map.entries(),
            (std::vector<std::pair<K, V>>{
                {key(0), value_at<V>(0)}, {key(2), value_at<V>(2)}, {key(1), value_at<V>(3)}}));
}

TYPED_TEST(WideTypes, KeysComingAndGoingInOneChainReuseItsTailAndNeedNoRebuild) {
  // Keys of slot 7, each inserted and erased before the next: every insert
  // finds the tail dead and re-keys it (with 64-bit keys, to a key that
  // differs from the tail's in its high half only), or revives the key's
  // own tombstone.
  using K = typename TestFixture::K;
  using V = typename TestFixture::V;
  const auto key = slot_seven_key<K>;
  struct Case {
    const char* name;
    int distinct;  // keys cycled through
  };
  const Case cases[] = {{"one key revived", 1}, {"distinct keys", 1 << 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typename TestFixture::Map map(/*initial_capacity=*/1024);
    ASSERT_TRUE(map.insert(key(0), value_at<V>(0)));  // a live head
    const void* before = TestAccess::table_identity(map);
    constexpr int kPairs = 5000;
    for (int i = 0; i < kPairs; ++i) {
      const K k = key(1 + i % c.distinct);
      ASSERT_TRUE(map.insert(k, value_at<V>(static_cast<std::uint32_t>(i))));
      ASSERT_EQ(map.find(k), value_at<V>(static_cast<std::uint32_t>(i)));
      if (c.distinct > 1 && i > 0) {
        ASSERT_EQ(map.find(key(1 + (i - 1) % c.distinct)), std::nullopt) << "the re-keyed key";
      }
      ASSERT_TRUE(map.erase(k));
    }
    TestAccess::wait_for_growth(map);
    EXPECT_EQ(TestAccess::table_identity(map), before) << "a rebuild ran";
    const auto chain = TestAccess::chain(map, 7);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].key_bits, bits_of(key(1 + (kPairs - 1) % c.distinct)));
    EXPECT_EQ(chain[1].state, TestAccess::State::kDeleted);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.find(key(0)), value_at<V>(0));
  }
}

}  // namespace
