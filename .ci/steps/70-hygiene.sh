#!/usr/bin/env bash
# Hygiene: the sources are clang-formatted, clang-tidy finds nothing, and every target builds
# warning-free with g++ and with clang++. The warning builds are the test command's own: its
# presets build with -Werror, release with g++ (every target: tests, driver, tools, benchmarks)
# and asan with clang++ (every target too); this step checks that they were, and compiles the
# few units that they define but leave out of "all" (the long tests), with each build's own
# command (tools/check_unbuilt.sh). Every check runs; the step fails if any did.
#
# clang-tidy runs in tools/lint.sh's ci scope: every header under include/ (the map instantiated
# for each layout), the consumer examples, translation units that between them include every
# other header of the project, and the units changed by the commit under test (against its first
# parent; a clone without one lints everything). LFM_LINT_SCOPE=full lints every unit.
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

# The test command's build in build/<preset> has every target on, -Werror and the expected
# compiler, and is built through. (A missing build fails: this step relies on the test command
# having run first, as in CI.)
preset_build() {
  local preset="$1" compiler="$2" cache="build/$1/CMakeCache.txt"
  [ -f "${cache}" ] || { echo "build/${preset} missing: run tools/run_tests.sh ${preset} first"; return 1; }
  grep -qx 'LFM_WERROR:BOOL=ON' "${cache}" || { echo "build/${preset} is not built with LFM_WERROR=ON"; return 1; }
  local cxx
  cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "${cache}")"
  [ "$(basename "${cxx}")" = "${compiler}" ] || { echo "build/${preset} is built with '${cxx}', not ${compiler}"; return 1; }
  local t
  for t in LFM_BUILD_TESTS LFM_BUILD_DRIVER LFM_BUILD_TOOLS LFM_BUILD_BENCH; do
    grep -qx "${t}:BOOL=ON" "${cache}" || { echo "build/${preset} has ${t} off"; return 1; }
  done
  # Built through: after the test command this has nothing left to do.
  cmake --build "build/${preset}" -j "${jobs}" >"build/${preset}/hygiene-build.log" 2>&1 ||
    { cat "build/${preset}/hygiene-build.log"; return 1; }
  echo "build/${preset}: every target built by ${compiler} with -Werror"
}

lint_base=""
if git rev-parse -q --verify 'HEAD^1^{commit}' >/dev/null 2>&1; then lint_base=HEAD^1; fi

run "format check" tools/format.sh --check
run "g++ -Werror build (release preset)" preset_build release g++
run "clang++ -Werror build (asan preset)" preset_build asan clang++
run "units the builds left out, -Werror" env LFM_JOBS="${jobs}" tools/check_unbuilt.sh build/release build/asan
run "clang-tidy (${LFM_LINT_SCOPE:=ci})" env LFM_LINT_SCOPE="${LFM_LINT_SCOPE}" LFM_LINT_BASE="${lint_base}" \
  LFM_LINT_BUILD_DIR=build-ci-lint LFM_JOBS="${jobs}" tools/lint.sh

if [ "${#failed[@]}" -gt 0 ]; then
  echo "70-hygiene: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "70-hygiene: all checks passed ($(($(date +%s) - t0))s)"
