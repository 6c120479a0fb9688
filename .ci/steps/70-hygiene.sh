#!/usr/bin/env bash
# Hygiene: everything (tests, driver, tools, benchmarks) builds warning-free with g++ and with
# clang++ under -Werror (LFM_WERROR=ON; build only, other steps run the tests), the sources are
# clang-formatted, and clang-tidy finds nothing. Every check runs; the step fails if any did.
set -uo pipefail
cd "$(dirname "$0")/../.."
jobs="${LFM_JOBS:-$(nproc)}"
t0=$(date +%s)
failed=()

run() {
  local name="$1"
  shift
  local start=$(date +%s)
  echo "--- 70-hygiene [$((start - t0))s] ${name}"
  if "$@"; then
    echo "--- 70-hygiene ${name}: ok ($(($(date +%s) - start))s)"
  else
    echo "--- 70-hygiene ${name}: FAILED ($(($(date +%s) - start))s)"
    failed+=("${name}")
  fi
}

# -Werror build of every target; test discovery is left to CTest time, so nothing runs here.
werror_build() {
  local compiler="$1" build_type="$2" dir="build-ci-werror-$1"
  cmake -S . -B "${dir}" -DCMAKE_CXX_COMPILER="${compiler}" -DCMAKE_BUILD_TYPE="${build_type}" \
    -DLFM_WERROR=ON -DLFM_BUILD_TESTS=ON -DLFM_BUILD_DRIVER=ON -DLFM_BUILD_TOOLS=ON \
    -DLFM_BUILD_BENCH=ON -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null &&
    cmake --build "${dir}" -j "${jobs}"
}

run "format check" tools/format.sh --check
run "g++ -Werror build (Release)" werror_build g++ Release
run "clang++ -Werror build (Debug)" werror_build clang++ Debug
run "clang-tidy (${LFM_LINT_SCOPE:=full})" env LFM_LINT_SCOPE="${LFM_LINT_SCOPE}" \
  LFM_LINT_BUILD_DIR=build-ci-lint LFM_JOBS="${jobs}" tools/lint.sh

if [ "${#failed[@]}" -gt 0 ]; then
  echo "70-hygiene: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "70-hygiene: all checks passed ($(($(date +%s) - t0))s)"
