#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, every finding an error) on the project's sources.
#
#   tools/lint.sh            every translation unit of the project: tests, driver, tools, bench
#   tools/lint.sh --quick    the library headers through one translation unit that instantiates
#                            LockFreeMap<int, int> in full, the consumer example, and the driver
#
# It configures a dedicated build directory (LFM_LINT_BUILD_DIR, default build-lint) with
# clang++ only to get compile_commands.json; nothing is compiled. LFM_JOBS sets the parallelism;
# CLANG_TIDY and CLANG_CXX select the binaries.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "${root}"
clang_tidy="${CLANG_TIDY:-clang-tidy}"
clang_cxx="${CLANG_CXX:-clang++}"
jobs="${LFM_JOBS:-$(nproc)}"
build="${LFM_LINT_BUILD_DIR:-build-lint}"
scope="${LFM_LINT_SCOPE:-full}"
if [ "${1:-}" = "--quick" ]; then scope=quick; fi

command -v "${clang_tidy}" >/dev/null || { echo "lint: ${clang_tidy} not found" >&2; exit 2; }

command -v ninja >/dev/null || { echo "lint: ninja not found (apt-get install ninja-build)" >&2; exit 2; }
# The directory is lint's own: one configured with another generator is started afresh.
if [ -f "${build}/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "${build}/CMakeCache.txt"; then
  rm -rf "${build}"
fi
cmake -S . -B "${build}" -G Ninja -DCMAKE_CXX_COMPILER="${clang_cxx}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DLFM_INSTALL=OFF \
  -DLFM_BUILD_TESTS=ON -DLFM_BUILD_DRIVER=ON -DLFM_BUILD_TOOLS=ON -DLFM_BUILD_BENCH=ON \
  >"${build}.configure.log" 2>&1 || { cat "${build}.configure.log" >&2; exit 2; }
db="${build}/compile_commands.json"
[ -f "${db}" ] || { echo "lint: ${db} was not generated" >&2; exit 2; }
# Headers that the build generates (custom commands) must exist before their includers are
# parsed; generate just those, compile nothing.
mapfile -t generated < <(ninja -C "${build}" -t targets all |
  sed -n 's/^\(.*\.\(h\|hh\|hpp\|inc\)\): CUSTOM_COMMAND$/\1/p')
if [ "${#generated[@]}" -gt 0 ]; then
  ninja -C "${build}" "${generated[@]}" >/dev/null || { echo "lint: generating ${generated[*]} failed" >&2; exit 2; }
fi

# Source files of the compilation database that belong to this repository.
db_sources() {
  grep -o '"file": *"[^"]*"' "${db}" | sed 's/"file": *"\(.*\)"/\1/' |
    grep "^${root}/" | grep -Ev "^${root}/(build[^/]*|out)/" | sort -u
}

# Drops clang's per-file tallies of warnings in system headers, which clang-tidy prints even
# with --quiet; findings and errors pass through. (pipefail keeps clang-tidy's exit status.)
log="${build}/lint.log"
: >"${log}"
quiet() {
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' | tee -a "${log}" || true
}

status=0
if [ "${scope}" = quick ]; then
  # One translation unit for the headers: explicit instantiation makes every member of
  # LockFreeMap<int, int> a checked function body, not just the ones some caller uses.
  tu="${build}/lint_headers.cpp"
  {
    for h in include/lock_free_map/*.hpp include/lock_free_map/detail/*.hpp; do
      echo "#include <${h#include/}>"
    done
    echo "template class lfm::LockFreeMap<int, int>;"
  } >"${tu}"
  flags=(-std=c++20 -I"${root}/include" -Wall -Wextra -Wpedantic -pthread)
  echo "lint: headers via ${tu}, examples/consumer/main.cpp and counter.cpp"
  "${clang_tidy}" --quiet "${tu}" examples/consumer/main.cpp examples/consumer/counter.cpp -- "${flags[@]}" 2>&1 | quiet ||
    status=1
  mapfile -t files < <(db_sources | grep "^${root}/driver/" || true)
else
  mapfile -t files < <(db_sources)
  # The example is not part of the main build; check it with the same flags.
  echo "lint: examples/consumer/main.cpp"
  "${clang_tidy}" --quiet examples/consumer/main.cpp -- \
    -std=c++20 -I"${root}/include" -Wall -Wextra -Wpedantic -pthread 2>&1 | quiet || status=1
fi

if [ "${#files[@]}" -gt 0 ]; then
  echo "lint: ${#files[@]} translation units from ${db}, ${jobs} at a time"
  printf '%s\0' "${files[@]}" |
    xargs -0 -n 1 -P "${jobs}" "${clang_tidy}" --quiet -p "${build}" 2>&1 | quiet || status=1
fi

if [ "${status}" != 0 ]; then
  # A finding in a header shows up once per translation unit that includes it: list each once.
  echo "lint: clang-tidy findings (each listed once):" >&2
  grep -E '^[^ ].*: (error|warning): ' "${log}" | sed "s|^${root}/||" | sort -u >&2 || true
  exit 1
fi
echo "lint: clean"
