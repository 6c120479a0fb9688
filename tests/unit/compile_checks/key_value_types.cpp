// Compiled with -fsyntax-only by expect_compile_error.cmake, once per case
// below (chosen by LFM_TYPES_CASE): each refused pair of key and value types
// must stop at the map's static_assert on Key or on Value; the others must
// compile (with -mcx16 on x86-64 where a key or value is wider than 32 bits
// or a pointer).

#include <cstdint>
#include <string>

#include <lock_free_map/lock_free_map.hpp>

namespace {

struct Record {
  int id;
};
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

template <class K, class V>
struct Types {
  using Key = K;
  using Value = V;
};

// Refused: the key.
using BoolKey = Types<bool, int>;
using BoolKeyWideValue = Types<bool, std::uint64_t>;
using Int128Key = Types<Int128, std::uint64_t>;
using StringKey = Types<std::string, int>;
using DoubleKey = Types<double, int>;
// Refused: the value.
using BoolValue = Types<std::uint64_t, bool>;
using Int128Value = Types<int, Uint128>;
using FloatingValue = Types<std::int64_t, double>;
// Accepted.
using Narrow = Types<int, int>;
using Wide = Types<std::uint64_t, std::uint64_t>;
using SignedWide = Types<std::int64_t, std::int8_t>;
using PointerValue = Types<std::uint32_t, const Record*>;

}  // namespace

int main() {
  lfm::LockFreeMap<LFM_TYPES_CASE::Key, LFM_TYPES_CASE::Value> map(16);
  return static_cast<int>(map.size());
}
