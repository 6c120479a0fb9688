#!/usr/bin/env bash
# Packaging: install the library to a scratch prefix and build the consumer example against it
# in every way a user would (find_package, pkg-config, add_subdirectory, FetchContent), run each
# build, check the package version rules, and check that the README quotes the example.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "${root}"
jobs="${LFM_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/lfm-package.XXXXXX")"
trap 'rm -rf "${work}"' EXIT
prefix="${work}/prefix"
t0=$(date +%s)
say() { echo "--- 60-package [$(($(date +%s) - t0))s] $*"; }
fail() { echo "60-package: FAILED: $*" >&2; exit 1; }

version="$(sed -n 's/^project(lock_free_map VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "${version}" ] || fail "no project(lock_free_map VERSION ...) line in CMakeLists.txt"
major="${version%%.*}"

say "install ${version} to ${prefix} (tests, driver, tools and bench off)"
cmake -S . -B "${work}/build" -DLFM_BUILD_TESTS=OFF -DLFM_BUILD_DRIVER=OFF \
  -DLFM_BUILD_TOOLS=OFF -DLFM_BUILD_BENCH=OFF >"${work}/configure.log" ||
  { cat "${work}/configure.log"; fail "configure"; }
cmake --install "${work}/build" --prefix "${prefix}" >"${work}/install.log" ||
  { cat "${work}/install.log"; fail "install"; }
cmakedir="${prefix}/lib/cmake/lock_free_map"
for f in "${cmakedir}/lock_free_mapConfig.cmake" "${cmakedir}/lock_free_mapConfigVersion.cmake" \
  "${cmakedir}/lock_free_mapTargets.cmake" "${prefix}/lib/pkgconfig/lock_free_map.pc"; do
  [ -f "${f}" ] || fail "install did not produce ${f#"${prefix}"/}"
done
headers=0
for h in $(cd include && find lock_free_map -type f -name '*.hpp'); do
  cmp -s "include/${h}" "${prefix}/include/${h}" || fail "installed include/${h} missing or different"
  headers=$((headers + 1))
done
[ "${headers}" -gt 0 ] || fail "no headers under include/lock_free_map"
echo "installed ${headers} headers, the CMake package config and lock_free_map.pc"

say "each installed header compiles on its own (g++ and clang++)"
for h in $(cd "${prefix}/include" && find lock_free_map -type f -name '*.hpp' | sort); do
  for cxx in g++ clang++; do
    echo "#include <${h}>" | "${cxx}" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I"${prefix}/include" -x c++ - || fail "${h} does not compile on its own with ${cxx}"
  done
done

say "compiled as C++17, the public header stops with its one message naming C++20"
for cxx in g++ clang++; do
  out="$(echo "#include <lock_free_map/lock_free_map.hpp>" |
    "${cxx}" -std=c++17 -fsyntax-only -I"${prefix}/include" -x c++ - 2>&1)" &&
    fail "the public header compiles as C++17 with ${cxx}"
  printf '%s\n' "${out}" | grep -q 'needs C++20' || fail "${cxx}: no message naming C++20: ${out}"
  [ "$(printf '%s\n' "${out}" | grep -c ': error')" = 1 ] ||
    fail "${cxx}: more than the one error: ${out}"
done

if [ "$(uname -m)" = x86_64 ]; then
  say "without -mcx16, a map of 64-bit keys stops at the one message naming -mcx16; int keys compile"
  for cxx in g++ clang++; do
    out="$(printf '%s\n' '#include <cstdint>' '#include <lock_free_map/lock_free_map.hpp>' \
      'lfm::LockFreeMap<std::uint64_t, std::uint64_t> m;' |
      "${cxx}" -std=c++20 -mno-cx16 -fsyntax-only -I"${prefix}/include" -x c++ - 2>&1)" &&
      fail "a 64-bit map compiles without -mcx16 with ${cxx}"
    printf '%s\n' "${out}" | grep -q 'compile with -mcx16' || fail "${cxx}: no message naming -mcx16: ${out}"
    printf '%s\n' '#include <lock_free_map/lock_free_map.hpp>' 'lfm::LockFreeMap<int, int> m;' |
      "${cxx}" -std=c++20 -mno-cx16 -Wall -Wextra -Werror -fsyntax-only -I"${prefix}/include" \
        -x c++ - || fail "LockFreeMap<int, int> needs more than 64-bit atomics with ${cxx}"
  done
fi

say "consumer example through find_package(lock_free_map CONFIG REQUIRED)"
cmake -S examples/consumer -B "${work}/consumer-package" -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
grep -qx "lock_free_map_DIR:PATH=${cmakedir}" "${work}/consumer-package/CMakeCache.txt" ||
  fail "find_package did not pick the package installed in ${prefix}"
grep -q -- "${prefix}/include" "${work}/consumer-package/compile_commands.json" ||
  fail "the consumer does not compile with the installed include directory"
! grep -q -- "${root}/include" "${work}/consumer-package/compile_commands.json" ||
  fail "the consumer built from the package still sees the source tree's headers"
cmake --build "${work}/consumer-package" -j "${jobs}" >/dev/null
"${work}/consumer-package/consumer"
"${work}/consumer-package/counter"
"${work}/consumer-package/registry"

say "package version rules (SameMajorVersion)"
mkdir -p "${work}/version"
cat >"${work}/version/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(lfm_version_probe LANGUAGES CXX)
find_package(lock_free_map ${major}.0 CONFIG REQUIRED)
if(NOT lock_free_map_VERSION STREQUAL "${version}" OR NOT TARGET lfm::lock_free_map)
  message(FATAL_ERROR "found version '\${lock_free_map_VERSION}', expected ${version} with lfm::lock_free_map")
endif()
find_package(lock_free_map $((major + 1)).0 CONFIG QUIET)
if(lock_free_map_FOUND)
  message(FATAL_ERROR "version ${version} was accepted for a request of $((major + 1)).0")
endif()
CMAKE
cmake -S "${work}/version" -B "${work}/version/build" -DCMAKE_PREFIX_PATH="${prefix}" >/dev/null ||
  fail "version rules"
echo "${major}.0 accepted, $((major + 1)).0 refused"

say "consumer example through pkg-config"
pc_version="$(PKG_CONFIG_PATH="${prefix}/lib/pkgconfig" pkg-config --modversion lock_free_map)"
[ "${pc_version}" = "${version}" ] || fail "pkg-config says version ${pc_version}, not ${version}"
# shellcheck disable=SC2046 # word splitting of the flags is intended
c++ -std=c++20 -O1 -o "${work}/consumer-pc" examples/consumer/main.cpp \
  $(PKG_CONFIG_PATH="${prefix}/lib/pkgconfig" pkg-config --cflags --libs lock_free_map)
"${work}/consumer-pc"
# The 64-bit map needs the 16-byte CAS flag on x86-64: the .pc file's Cflags carry it.
# shellcheck disable=SC2046 # word splitting of the flags is intended
c++ -std=c++20 -O1 -o "${work}/registry-pc" examples/consumer/registry.cpp \
  $(PKG_CONFIG_PATH="${prefix}/lib/pkgconfig" pkg-config --cflags --libs lock_free_map)
"${work}/registry-pc"

say "consumer example through add_subdirectory(../..)"
cmake -S examples/consumer -B "${work}/consumer-subdir" -DLFM_EXAMPLE_USE_PACKAGE=OFF >/dev/null
for opt in LFM_BUILD_TESTS LFM_BUILD_DRIVER LFM_BUILD_TOOLS LFM_BUILD_BENCH LFM_INSTALL; do
  grep -qx "${opt}:BOOL=OFF" "${work}/consumer-subdir/CMakeCache.txt" ||
    fail "${opt} is not OFF when the map is a subproject"
done
cmake --build "${work}/consumer-subdir" -j "${jobs}" >/dev/null
"${work}/consumer-subdir/consumer"
"${work}/consumer-subdir/counter"
"${work}/consumer-subdir/registry"
cmake --install "${work}/consumer-subdir" --prefix "${work}/subdir-prefix" >/dev/null
[ ! -e "${work}/subdir-prefix/include" ] || fail "a subproject installed headers without LFM_INSTALL=ON"
cmake "${work}/consumer-subdir" -DLFM_INSTALL=ON >/dev/null
cmake --install "${work}/consumer-subdir" --prefix "${work}/subdir-prefix" >/dev/null
[ -f "${work}/subdir-prefix/lib/cmake/lock_free_map/lock_free_mapConfig.cmake" ] ||
  fail "LFM_INSTALL=ON in a subproject did not install the package config"
echo "subproject: no tests/driver/install by default; LFM_INSTALL=ON installs the package"

if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "${root}" ]; then
  commit="$(git rev-parse HEAD)"
  say "consumer example through FetchContent of commit ${commit:0:12} (committed files only)"
  mkdir -p "${work}/fetch"
  cp examples/consumer/main.cpp "${work}/fetch/main.cpp"
  cat >"${work}/fetch/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(lfm_fetch_consumer LANGUAGES CXX)
include(FetchContent)
FetchContent_Declare(lock_free_map GIT_REPOSITORY "${root}" GIT_TAG ${commit})
FetchContent_MakeAvailable(lock_free_map)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE lfm::lock_free_map)
CMAKE
  cmake -S "${work}/fetch" -B "${work}/fetch/build" >"${work}/fetch.log" 2>&1 ||
    { cat "${work}/fetch.log"; fail "FetchContent configure"; }
  cmake --build "${work}/fetch/build" -j "${jobs}" >/dev/null
  "${work}/fetch/build/consumer"
else
  say "not a git work tree: FetchContent consumer skipped"
fi

say "README quick-start, counter and registry examples against the examples"
tools/check_readme_example.sh
tools/check_readme_example.sh README.md examples/consumer/counter.cpp counter
tools/check_readme_example.sh README.md examples/consumer/registry.cpp registry
say "done"
