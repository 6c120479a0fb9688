#!/usr/bin/env bash
# Builds the project three times (optimised, ThreadSanitizer, Address- and
# UndefinedBehaviorSanitizer) and runs the test suite in each build, through
# the CMake presets of the same names (build directories build/<preset>).
# The presets' test environment holds the sanitizer options; TSAN_OPTIONS,
# ASAN_OPTIONS and UBSAN_OPTIONS set by the caller are appended to them.
# Tests labelled "long" run only when LFM_LONG=1 (the <build>-long test
# presets). The SPIN model check (label model) is not part of this suite:
# it runs on its own with `bash model/check.sh`.
# Usage: tools/run_tests.sh [release|tsan|asan ...]   (default: all three)
# LFM_JOBS sets the parallelism of the builds and the tests (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${LFM_JOBS:-$(nproc)}"
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(release tsan asan)
suffix=""
[ "${LFM_LONG:-0}" = 1 ] && suffix="-long"

for build in "${builds[@]}"; do
  case "${build}" in
    release | tsan | asan) ;;
    *) echo "unknown build '${build}' (expected release, tsan or asan)" >&2; exit 2 ;;
  esac
  echo "--- ${build}: configure and build in build/${build}"
  cmake --preset "${build}" >/dev/null
  cmake --build --preset "${build}" -j "${jobs}"
  echo "--- ${build}: test (preset ${build}${suffix})"
  ctest --preset "${build}${suffix}" -j "${jobs}" --timeout 900
done
echo "--- all test builds passed: ${builds[*]}"
