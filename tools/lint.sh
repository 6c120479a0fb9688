#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy, every finding an error) on the project's sources.
#
#   tools/lint.sh            every translation unit of the project (tests, driver, tools, bench),
#                            each in every build of it (the soak tool's fault builds, the long
#                            tests), the library headers and the consumer examples
#   tools/lint.sh --quick    the library headers, the consumer examples, and the driver
#   tools/lint.sh --ci       the library headers and the consumer examples; translation units
#                            that between them include every other header of the project (chosen
#                            from the compilation database: the unit that includes the most
#                            headers not yet covered, in turn); and every translation unit
#                            changed since the git revision LFM_LINT_BASE, if set, in every build
#                            of it (a revision that does not exist lints everything)
#
# Every scope lints the library headers (every header under include/, the map instantiated in
# full for each of its layouts, in one translation unit of its own) and the consumer examples
# main.cpp and counter.cpp.
#
# It configures a dedicated build directory (LFM_LINT_BUILD_DIR, default build-lint) with
# clang++ only to get compile_commands.json; nothing is compiled. LFM_JOBS sets the parallelism;
# LFM_LINT_SCOPE (full, quick or ci) the scope when no option is given; CLANG_TIDY, CLANG_CXX
# and CLANG_SCAN_DEPS select the binaries.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "${root}"
clang_tidy="${CLANG_TIDY:-clang-tidy}"
clang_cxx="${CLANG_CXX:-clang++}"
jobs="${LFM_JOBS:-$(nproc)}"
build="$(realpath -m "${LFM_LINT_BUILD_DIR:-build-lint}")"
scope="${LFM_LINT_SCOPE:-full}"
case "${1:-}" in
  --quick) scope=quick ;;
  --ci) scope=ci ;;
  "") ;;
  *) echo "usage: tools/lint.sh [--quick | --ci]" >&2; exit 2 ;;
esac
case "${scope}" in
  full | quick | ci) ;;
  *) echo "lint: LFM_LINT_SCOPE must be full, quick or ci, not '${scope}'" >&2; exit 2 ;;
esac

command -v "${clang_tidy}" >/dev/null || { echo "lint: ${clang_tidy} not found" >&2; exit 2; }
command -v python3 >/dev/null || { echo "lint: python3 not found" >&2; exit 2; }

command -v ninja >/dev/null || { echo "lint: ninja not found (apt-get install ninja-build)" >&2; exit 2; }
# The directory is lint's own: one configured with another generator is started afresh.
if [ -f "${build}/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "${build}/CMakeCache.txt"; then
  rm -rf "${build}"
fi
# Long tests on, so that their translation units are in the database too.
cmake -S . -B "${build}" -G Ninja -DCMAKE_CXX_COMPILER="${clang_cxx}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DLFM_INSTALL=OFF -DLFM_CCACHE=OFF \
  -DLFM_BUILD_TESTS=ON -DLFM_BUILD_DRIVER=ON -DLFM_BUILD_TOOLS=ON -DLFM_BUILD_BENCH=ON \
  -DLFM_BUILD_LONG_TESTS=ON >"${build}.configure.log" 2>&1 ||
  { cat "${build}.configure.log" >&2; exit 2; }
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

# The library headers: one translation unit that includes every header under include/ and
# explicitly instantiates the map for each layout (int keys and values: the narrow one; 64-bit
# and pointer values: the wide one), so that every member is a checked function body, not just
# the ones some caller uses.
tu="${build}/lint_headers.cpp"
{
  echo "#include <cstdint>"
  (cd include && find lock_free_map -name '*.hpp' | LC_ALL=C sort) | sed 's/.*/#include <&>/'
  echo "template class lfm::LockFreeMap<int, int>;"
  echo "template class lfm::LockFreeMap<std::uint64_t, std::uint64_t>;"
  echo "template class lfm::LockFreeMap<std::int64_t, std::int64_t>;"
  echo "template class lfm::LockFreeMap<std::uint32_t, const void*>;"
} >"${tu}"
# The header unit and the examples, which are not part of the build, join the database's
# entries in databases of lint's own, with the flags a consumer of the CMake target gets.
# clang-tidy checks a file once per entry: lint-db-all keeps every entry (the soak tool's
# main.cpp is also built as four fault builds, real_map_test.cpp as the long test), lint-db
# only each file's first (lfm_soak, lin_real_map_test).
extra_flags="-std=c++20 -I${root}/include -Wall -Wextra -Wpedantic -pthread"
[ "$(uname -m)" = x86_64 ] && extra_flags+=" -mcx16"
extra=("${tu}" "${root}/examples/consumer/main.cpp" "${root}/examples/consumer/counter.cpp")
python3 - "${db}" "${build}" "${clang_cxx}" "${extra_flags}" "${extra[@]}" <<'PY'
import json, os, shlex, sys
db, build, cxx, flags, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
entries = json.load(open(db))
for f in files:
    entries.append({"directory": os.path.dirname(f), "file": f,
                    "command": " ".join([shlex.quote(cxx)] + shlex.split(flags) +
                                        ["-c", shlex.quote(f), "-o", "/dev/null"])})
first = {}
for e in entries:
    first.setdefault(e["file"], e)
for name, chosen in (("lint-db-all", entries), ("lint-db", list(first.values()))):
    os.makedirs(os.path.join(build, name), exist_ok=True)
    json.dump(chosen, open(os.path.join(build, name, "compile_commands.json"), "w"), indent=1)
PY

# Project headers outside include/ that a translation unit includes, from clang-scan-deps:
# prints "<tu> <header>" lines.
header_deps() {
  local scan="${CLANG_SCAN_DEPS:-}"
  if [ -z "${scan}" ]; then
    for candidate in clang-scan-deps clang-scan-deps-14 /usr/lib/llvm-*/bin/clang-scan-deps; do
      if command -v "${candidate}" >/dev/null; then scan="${candidate}"; break; fi
    done
  fi
  [ -n "${scan}" ] || { echo "lint: clang-scan-deps not found (Debian: clang-tools)" >&2; return 2; }
  "${scan}" -compilation-database="${db}" -j "${jobs}" | python3 -c '
import re, sys
root = sys.argv[1]
text = sys.stdin.read().replace("\\\n", " ")
for line in text.splitlines():
    if ":" not in line:
        continue
    deps = line.split(":", 1)[1].split()
    if not deps:
        continue
    tu = deps[0]
    for d in deps[1:]:
        if (d.startswith(root + "/") and not d.startswith(root + "/include/")
                and not re.match(re.escape(root) + r"/(build[^/]*|out)/", d)):
            print(tu, d)
' "${root}"
}

# Translation units that between them include every project header outside include/: the
# unit that includes the most headers not yet covered, in turn (ties: the first by name).
covering_units() {
  local deps
  deps="$(header_deps)" || return 2
  printf '%s\n' "${deps}" | python3 -c '
import sys
units = {}
for line in sys.stdin:
    parts = line.split()
    if len(parts) == 2:
        units.setdefault(parts[0], set()).add(parts[1])
uncovered = set().union(*units.values()) if units else set()
while uncovered:
    best = min(units, key=lambda u: (-len(units[u] & uncovered), u))
    print(best)
    uncovered -= units.pop(best)
'
}

# Files linted once (first entry, lint-db) and with every entry of theirs (lint-db-all).
once=("${extra[@]}")
every=()
case "${scope}" in
  full)
    mapfile -t every < <(db_sources)
    every=("${extra[@]}" "${every[@]}")
    once=()
    ;;
  quick)
    mapfile -t -O "${#once[@]}" once < <(db_sources | grep "^${root}/driver/" || true)
    ;;
  ci)
    base="${LFM_LINT_BASE:-}"
    if [ -n "${base}" ] && ! git rev-parse -q --verify "${base}^{commit}" >/dev/null; then
      echo "lint: LFM_LINT_BASE '${base}' is no revision here: every translation unit"
      mapfile -t every < <(db_sources)
    else
      mapfile -t cover < <(covering_units) || exit 2
      [ "${#cover[@]}" -gt 0 ] || { echo "lint: no translation unit includes a project header" >&2; exit 2; }
      echo "lint: ${#cover[@]} translation units include every project header outside include/"
      if [ -n "${base}" ]; then
        mapfile -t every < <(git diff --name-only "${base}" -- '*.cpp' '*.cc' | sed "s|^|${root}/|" |
          grep -Fx -f <(db_sources) || true)
        echo "lint: ${#every[@]} translation units changed since ${base}"
      fi
      mapfile -t -O "${#once[@]}" once < <(printf '%s\n' "${cover[@]}" | grep -Fxv -f <(printf '%s\n' "${every[@]}" "/") || true)
    fi
    ;;
esac
# Drops clang's per-file tallies of warnings in system headers, which clang-tidy prints even
# with --quiet; findings and errors pass through. (pipefail keeps clang-tidy's exit status.)
log="${build}/lint.log"
: >"${log}"
quiet() {
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' | tee -a "${log}" || true
}

status=0
echo "lint (${scope}): $((${#once[@]} + ${#every[@]})) files, ${jobs} at a time:" \
  "$(printf '%s\n' "${once[@]}" "${every[@]}" | grep . | sed "s|^${build}/||; s|^${root}/||" | tr '\n' ' ')"
{
  for f in "${every[@]}"; do printf '%s\0%s\0' "${build}/lint-db-all" "${f}"; done
  for f in "${once[@]}"; do printf '%s\0%s\0' "${build}/lint-db" "${f}"; done
} | xargs -0 -n 2 -P "${jobs}" "${clang_tidy}" --quiet -p 2>&1 | quiet || status=1

if [ "${status}" != 0 ]; then
  # A finding in a header shows up once per translation unit that includes it: list each once.
  echo "lint: clang-tidy findings (each listed once):" >&2
  grep -E '^[^ ].*: (error|warning): ' "${log}" | sed "s|^${root}/||" | sort -u >&2 || true
  exit 1
fi
echo "lint: clean"
