#!/usr/bin/env bash
# Builds the project three times and runs the test suite in each build,
# through the CMake presets of the same names (build directories
# build/<preset>, warnings as errors in all three):
#   release  g++, optimised: every test
#   tsan     g++ with ThreadSanitizer: the tests labelled concurrent, those
#            that run the map's code on more than one thread (the others are
#            not built there; see cmake/lfm_test_builds.cmake)
#   asan     clang++ with AddressSanitizer and UndefinedBehaviorSanitizer:
#            every test but the few that do not depend on the build's flags,
#            which the release build runs
# The presets' test environment holds the sanitizer options; TSAN_OPTIONS,
# ASAN_OPTIONS and UBSAN_OPTIONS set by the caller are appended to them.
# Tests labelled "long" are built and run only when LFM_LONG=1 (the
# LFM_BUILD_LONG_TESTS option and the <build>-long test presets). The SPIN
# model check (label model) is not part of this suite: it runs on its own with
# `bash model/check.sh`.
# Usage: tools/run_tests.sh [release|tsan|asan ...]   (default: all three)
# LFM_JOBS sets the parallelism of the builds and the tests (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${LFM_JOBS:-$(nproc)}"
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(release tsan asan)
suffix=""
long=OFF
if [ "${LFM_LONG:-0}" = 1 ]; then
  suffix="-long"
  long=ON
fi

for build in "${builds[@]}"; do
  case "${build}" in
    release | tsan | asan) ;;
    *) echo "unknown build '${build}' (expected release, tsan or asan)" >&2; exit 2 ;;
  esac
  start=$(date +%s)
  echo "--- ${build}: configure and build in build/${build}"
  cmake --preset "${build}" -DLFM_BUILD_LONG_TESTS="${long}" >/dev/null
  cmake --build --preset "${build}" -j "${jobs}"
  built=$(date +%s)
  echo "--- ${build}: test (preset ${build}${suffix})"
  ctest --preset "${build}${suffix}" -j "${jobs}" --timeout 900
  echo "--- ${build}: built in $((built - start)) s, tested in $(($(date +%s) - built)) s"
done
echo "--- all test builds passed: ${builds[*]}"
