// Compiled with -fsyntax-only by expect_compile_error.cmake, once per hasher
// below (chosen by LFM_HASH_CASE): each bad hasher must be refused by the
// map's static_assert on Hash; the good one must compile.

#include <cstddef>
#include <string>

#include <lock_free_map/lock_free_map.hpp>

namespace {

struct ReturnsNothing {
  void operator()(int /*key*/) const {}
};
struct ReturnsString {
  std::string operator()(int key) const { return std::to_string(key); }
};
struct ReturnsPointer {
  const char* operator()(int /*key*/) const { return "slot"; }
};
struct NotCallableOnConst {
  std::size_t operator()(int key) { return static_cast<std::size_t>(key); }
};
struct TakesAnotherKey {
  std::size_t operator()(const std::string& key) const { return key.size(); }
};
struct Good {
  unsigned operator()(int key) const { return static_cast<unsigned>(key); }
};

}  // namespace

int main() {
  lfm::LockFreeMap<int, int, LFM_HASH_CASE> map(16);
  return static_cast<int>(map.size());
}
