#!/usr/bin/env bash
# Cross-compiles the unit tests and the driver for AArch64 Linux, runs them under user-mode QEMU,
# and checks in the disassembly that the processor hints became the Arm instructions meant:
# cpu_relax() -> `yield`, prefetch_for_read() -> `prfm pldl1keep`, and that a 64-bit map's
# 16-byte CAS is made of lock-free instructions (`caspal`, or an `ldaxp`/`stlxp` loop).
#
#   tools/aarch64.sh
#
# Needs Debian's g++-aarch64-linux-gnu, qemu-user-static and the GoogleTest sources of
# libgtest-dev (/usr/src/googletest), which are built for aarch64 first (once per build dir).
# Environment:
#   LFM_AARCH64_BUILD_DIR  build directory (default build-aarch64)
#   LFM_AARCH64_TEST_DIRS  test directories under tests/ to build and run (default: unit)
#   LFM_TEST_SCALE         passed to the tests; under emulation it defaults to 0.5
#   LFM_JOBS               parallel compile and test jobs (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "${root}"
jobs="${LFM_JOBS:-$(nproc)}"
build="$(realpath -m "${LFM_AARCH64_BUILD_DIR:-build-aarch64}")"
test_dirs="${LFM_AARCH64_TEST_DIRS:-unit}"
toolchain="${root}/cmake/toolchain-aarch64.cmake"
sysroot=/usr/aarch64-linux-gnu
export LFM_TEST_SCALE="${LFM_TEST_SCALE:-0.5}"
t0=$(date +%s)
say() { echo "--- aarch64 [$(($(date +%s) - t0))s] $*"; }
fail() { echo "aarch64: FAILED: $*" >&2; exit 1; }

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-objdump qemu-aarch64-static; do
  command -v "${tool}" >/dev/null || fail "${tool} not found (apt-get install g++-aarch64-linux-gnu qemu-user-static)"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || fail "/usr/src/googletest missing (apt-get install libgtest-dev)"
qemu=(qemu-aarch64-static -L "${sysroot}")

# Every file this script writes, logs included, goes inside the build directory.
mkdir -p "${build}"

# GoogleTest for the target, installed under <gtest-root>/usr so that the toolchain's extra
# root finds it where find_package(GTest) looks on any Debian system.
gtest_root="${build}/gtest-root"
if [ ! -f "${gtest_root}/usr/lib/cmake/GTest/GTestConfig.cmake" ]; then
  say "GoogleTest from /usr/src/googletest for aarch64"
  cmake -S /usr/src/googletest -B "${build}/googletest" -DCMAKE_TOOLCHAIN_FILE="${toolchain}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >"${build}/googletest.log" 2>&1 ||
    { cat "${build}/googletest.log"; fail "GoogleTest configure"; }
  cmake --build "${build}/googletest" -j "${jobs}" >>"${build}/googletest.log" 2>&1 ||
    { cat "${build}/googletest.log"; fail "GoogleTest build"; }
  DESTDIR="${gtest_root}" cmake --install "${build}/googletest" >>"${build}/googletest.log" 2>&1 ||
    { cat "${build}/googletest.log"; fail "GoogleTest install"; }
fi

say "configure (tests: ${test_dirs}; driver)"
cmake -S . -B "${build}/project" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="${toolchain}" \
  -DLFM_AARCH64_EXTRA_ROOT="${gtest_root}" -DCMAKE_BUILD_TYPE=Release -DLFM_INSTALL=OFF \
  -DLFM_BUILD_TESTS=ON -DLFM_BUILD_DRIVER=ON -DLFM_BUILD_TOOLS=OFF -DLFM_BUILD_BENCH=OFF \
  >"${build}/configure.log" 2>&1 || { cat "${build}/configure.log"; fail "configure"; }

say "build the driver"
cmake --build "${build}/project" --target lfm_driver -j "${jobs}"
driver="${build}/project/driver/lfm_driver"
readelf -h "${driver}" | grep -q 'Machine:.*AArch64' || fail "${driver} is not an AArch64 program"

ran_dirs=()
for d in ${test_dirs}; do
  if [ ! -d "${build}/project/tests/${d}" ]; then
    echo "tests/${d} has no CMakeLists.txt yet: skipped"
    continue
  fi
  # Building inside a subdirectory of the build tree builds exactly that directory's targets.
  say "build tests/${d}"
  make -C "${build}/project/tests/${d}" -j "${jobs}" --no-print-directory
  ran_dirs+=("${d}")
done

say "processor hints in the driver's code"
asm="${build}/lfm_driver.s"
aarch64-linux-gnu-objdump -d --no-show-raw-insn "${driver}" >"${asm}"
yields=$(grep -cE $'\tyield$' "${asm}" || true)
prefetches=$(grep -cE $'\tprfm\tpldl1keep, ' "${asm}" || true)
echo "yield: ${yields}   prfm pldl1keep: ${prefetches}"
grep -m1 -E $'\tyield$' "${asm}" || true
grep -m1 -E $'\tprfm\tpldl1keep, ' "${asm}" || true
[ "${yields}" -gt 0 ] || fail "cpu_relax() did not compile to yield in the driver"
[ "${prefetches}" -gt 0 ] || fail "prefetch_for_read() did not compile to prfm pldl1keep in the driver"

say "the 16-byte CAS of a 64-bit map: lock-free instructions, no library call"
registry="${build}/registry"
aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -I"${root}/include" \
  -o "${registry}" "${root}/examples/consumer/registry.cpp"
aarch64-linux-gnu-objdump -d --no-show-raw-insn "${registry}" >"${registry}.s"
pair_cas=$(grep -cE $'\t(caspal|ldaxp|stlxp)\t' "${registry}.s" || true)
echo "caspal/ldaxp/stlxp: ${pair_cas}"
[ "${pair_cas}" -gt 0 ] || fail "no 16-byte CAS instruction in the 64-bit map's code"
! grep -qE '<(__atomic_compare_exchange_16|__sync_val_compare_and_swap_16)(@plt)?>' "${registry}.s" ||
  fail "the 64-bit map calls a library for its 16-byte CAS (may take a lock)"
"${qemu[@]}" "${registry}" || fail "the 64-bit registry example failed under qemu"

say "run the driver under qemu"
"${qemu[@]}" "${driver}" ${LFM_AARCH64_DRIVER_ARGS:-} >"${build}/driver.out" 2>&1 ||
  { cat "${build}/driver.out"; fail "the driver failed under qemu"; }
tail -n 6 "${build}/driver.out"

for d in "${ran_dirs[@]}"; do
  say "run tests/${d} under qemu (LFM_TEST_SCALE=${LFM_TEST_SCALE}, label long excluded)"
  ctest --test-dir "${build}/project/tests/${d}" -j "${jobs}" --output-on-failure \
    --no-tests=error -LE long --timeout 300
done
say "done"
