#!/usr/bin/env bash
# Counts the instructions (callgrind) that a fixed single-thread mix of LockFreeMap<int, int>
# operations takes (op_mix.cpp), built at -O2 against the headers of a git revision and against
# those of the work tree, with each compiler:
#
#   tools/codegen/count_instructions.sh <revision> [compiler ...]   (default: g++ clang++)
#
# Instruction counts do not depend on the machine's load, so they compare two revisions where
# timings on a shared machine cannot. Needs valgrind. Prints one line per compiler.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rev="${1:?usage: tools/codegen/count_instructions.sh <revision> [compiler ...]}"
shift
compilers=("$@")
[ "${#compilers[@]}" -gt 0 ] || compilers=(g++ clang++)
command -v valgrind >/dev/null || { echo "count_instructions: valgrind not found" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/lfm-count.XXXXXX")"
trap 'rm -rf "${work}"' EXIT
mkdir -p "${work}/old"
git -C "${root}" archive "${rev}" include | tar -x -C "${work}/old"

count() {  # <compiler> <include dir> <name>
  "$1" -std=c++20 -O2 -I"$2" "${root}/tools/codegen/op_mix.cpp" -o "${work}/$3" -pthread
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "${work}/$3" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

for cxx in "${compilers[@]}"; do
  before=$(count "${cxx}" "${work}/old/include" "old-${cxx}")
  after=$(count "${cxx}" "${root}/include" "new-${cxx}")
  awk -v c="${cxx}" -v r="${rev}" -v a="${before}" -v b="${after}" \
    'BEGIN { printf "%s: %s instructions at %s, %s in the work tree (%+.1f%%)\n", c, a, r, b, 100 * (b - a) / a }'
done
