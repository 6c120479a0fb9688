// Compiled with -fsyntax-only by expect_compile_error.cmake, once per case
// below (chosen by LFM_TYPES_CASE): each refused pair of key and value types
// must stop at the map's static_assert on Key, on Value or on the default
// Hash; the others must compile (with -mcx16 on x86-64 where a key or value is wider than 32 bits
// or a pointer).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <lock_free_map/lock_free_map.hpp>
#include <lock_free_map/mixing_hash.hpp>

namespace {

struct Record {
  int id;
};
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;
// Two bytes of padding after `tag`: equal members, unequal bits.
struct Padded {
  char tag;
  std::int16_t id;
};
// No padding, but 12 bytes.
struct ThreeInts {
  int a, b, c;
};
// No padding, 3 bytes: a key of its own width, not a power of two.
struct Rgb {
  unsigned char r, g, b;
};
struct Point {
  std::int16_t x, y;
};
enum class Color : std::uint8_t { red, green, blue };
// A hash for any key, so that a refused key meets only the key's check.
struct AnyHash {
  template <class T>
  std::size_t operator()(const T&) const {
    return 0;
  }
};

template <class K, class V, class H = std::hash<K>>
struct Types {
  using Key = K;
  using Value = V;
  using Hash = H;
};

// Refused: the key.
using Int128Key = Types<Int128, std::uint64_t>;
using StringKey = Types<std::string, int>;
using DoubleKey = Types<double, int>;
using FloatKey = Types<float, int>;
using PaddedKey = Types<Padded, int, AnyHash>;
using PaddedKeyWideValue = Types<Padded, std::uint64_t, AnyHash>;
using OversizedKey = Types<ThreeInts, int, AnyHash>;
// Refused: the value.
using Int128Value = Types<int, Uint128>;
using StringValue = Types<int, std::string>;
using OversizedValue = Types<int, ThreeInts>;
// Refused: the default Hash, which a struct key lacks.
using StructKeyDefaultHash = Types<Point, int>;
// Accepted.
using Narrow = Types<int, int>;
using Wide = Types<std::uint64_t, std::uint64_t>;
using SignedWide = Types<std::int64_t, std::int8_t>;
using PointerValue = Types<std::uint32_t, const Record*>;
using PointerKey = Types<const Record*, int>;
using BoolKey = Types<bool, int>;
using BoolKeyWideValue = Types<bool, std::uint64_t>;
using BoolValue = Types<std::uint64_t, bool>;
using FloatingValue = Types<std::int64_t, double>;
using FloatNarrow = Types<int, float>;
using EnumKey = Types<Color, int>;
using StructKeyAndValue = Types<Point, Rgb, lfm::mixing_hash<Point>>;
using OddWidthKey = Types<Rgb, Point, lfm::mixing_hash<Rgb>>;

}  // namespace

int main() {
  lfm::LockFreeMap<LFM_TYPES_CASE::Key, LFM_TYPES_CASE::Value, LFM_TYPES_CASE::Hash> map(16);
  return static_cast<int>(map.size());
}
