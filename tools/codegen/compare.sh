#!/usr/bin/env bash
# Compares the machine code of LockFreeMap<int, int> (every public operation, see
# int_map_functions.cpp) between the headers of a git revision and those of the work tree:
#
#   tools/codegen/compare.sh <revision> [compiler ...]     (default compilers: g++ clang++)
#
# Each compiler builds the file at -O2 against both sets of headers; the disassemblies are
# compared after dropping addresses, symbol names and section headers (so renamed internals do
# not count). Prints, per compiler, the instructions and how many lines differ; exit status 0
# when no line differs, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
rev="${1:?usage: tools/codegen/compare.sh <revision> [compiler ...]}"
shift
compilers=("$@")
[ "${#compilers[@]}" -gt 0 ] || compilers=(g++ clang++)
work="$(mktemp -d "${TMPDIR:-/tmp}/lfm-codegen.XXXXXX")"
trap 'rm -rf "${work}"' EXIT
mkdir -p "${work}/old"
git -C "${root}" archive "${rev}" include | tar -x -C "${work}/old"

normalized() {  # <compiler> <include dir> <output>
  "$1" -std=c++20 -O2 -I"$2" -c "${root}/tools/codegen/int_map_functions.cpp" -o "$3.o"
  objdump -d --no-show-raw-insn "$3.o" |
    sed -E 's/^ *[0-9a-f]+:\s*//; s/[0-9a-f]+ <[^>]*>/ADDR/g; s/ADDR.*$/ADDR/' |
    grep -v -e 'file format' -e '^Disassembly of section' >"$3"
}

status=0
for cxx in "${compilers[@]}"; do
  normalized "${cxx}" "${work}/old/include" "${work}/old.s"
  normalized "${cxx}" "${root}/include" "${work}/new.s"
  differing=$(diff "${work}/old.s" "${work}/new.s" | grep -c '^[<>]' || true)
  echo "${cxx}: $(grep -c . "${work}/new.s") lines of code, ${differing} differ from ${rev}"
  [ "${differing}" = 0 ] || status=1
done
exit "${status}"
