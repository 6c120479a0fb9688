#!/usr/bin/env bash
# Formats the repository's C++ sources with clang-format and the style in .clang-format.
#
#   tools/format.sh            rewrite every file that is not formatted
#   tools/format.sh --check    change nothing; list unformatted files and exit 1 if there are any
#   tools/format.sh [--check] FILE...   the same, for the given files only
#
# Without FILE arguments it takes every *.hpp/*.cpp/*.h/*.cc file tracked by git (build
# directories are never tracked; they are excluded again in case someone forces one in).
# CLANG_FORMAT selects the binary (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format="${CLANG_FORMAT:-clang-format}"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.hpp' '*.cpp' '*.h' '*.cc' |
    grep -Ev '(^|/)(build[^/]*|out)/' || true)
fi
if [ "${#files[@]}" = 0 ]; then
  echo "format: no C++ files to look at" >&2
  exit 0
fi
command -v "${clang_format}" >/dev/null || { echo "format: ${clang_format} not found" >&2; exit 2; }

if [ "${check}" = 0 ]; then
  "${clang_format}" -i --style=file -- "${files[@]}"
  echo "format: formatted ${#files[@]} files"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  if ! "${clang_format}" --style=file --dry-run --Werror -- "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "format: ${#bad[@]} of ${#files[@]} files are not formatted (run tools/format.sh):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: all ${#files[@]} files formatted"
