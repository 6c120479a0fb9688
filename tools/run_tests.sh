#!/usr/bin/env bash
# Builds the project three times (optimised, ThreadSanitizer, Address- and
# UndefinedBehaviorSanitizer) and runs the whole test suite in each build.
# Tests labelled "long" run only when LFM_LONG=1.
# Usage: tools/run_tests.sh [release|tsan|asan ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${LFM_JOBS:-$(nproc)}"
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(release tsan asan)
exclude=()
[ "${LFM_LONG:-0}" = 1 ] || exclude=(-LE long)

for build in "${builds[@]}"; do
  case "${build}" in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFM_SANITIZER=thread -DLFM_BUILD_BENCH=OFF) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFM_SANITIZER=address -DLFM_BUILD_BENCH=OFF) ;;
    *) echo "unknown build '${build}' (expected release, tsan or asan)" >&2; exit 2 ;;
  esac
  dir="build/test-${build}"
  echo "--- ${build}: configure and build in ${dir}"
  cmake -S . -B "${dir}" "${flags[@]}" >/dev/null
  cmake --build "${dir}" -j "${jobs}"
  echo "--- ${build}: test"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 ${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}" \
    ctest --test-dir "${dir}" -j "${jobs}" --output-on-failure --timeout 900 "${exclude[@]}"
done
echo "--- all test builds passed: ${builds[*]}"
