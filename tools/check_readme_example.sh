#!/usr/bin/env bash
# Checks that the README's quick-start code is the consumer example's code.
#
#   tools/check_readme_example.sh [README.md] [examples/consumer/main.cpp]
#
# README side: the first fenced code block between the lines `<!-- quick-start -->` and
# `<!-- /quick-start -->`. Example side: the lines between the two `// [quick-start]` lines.
# Both sides lose their common leading indentation before they are compared, so the README
# can quote the body of main() flush left. Exit status 0 when they match, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
readme="${1:-${root}/README.md}"
example="${2:-${root}/examples/consumer/main.cpp}"

# Prints stdin without the indentation that all its non-blank lines share.
dedent() {
  awk '{ line[NR] = $0
         if ($0 ~ /[^ \t]/) { match($0, /^[ \t]*/); if (min == "" || RLENGTH < min) min = RLENGTH } }
       END { for (i = 1; i <= NR; i++) print substr(line[i], min + 1) }'
}

fail() { echo "check_readme_example: $*" >&2; exit 1; }

[ -f "${readme}" ] || fail "${readme} not found"
[ -f "${example}" ] || fail "${example} not found"

readme_code="$(awk '
  /^[ \t]*<!-- quick-start -->[ \t]*$/  { inside = 1; next }
  /^[ \t]*<!-- \/quick-start -->[ \t]*$/ { inside = 0; next }
  inside && !done && /^[ \t]*```/ { if (fenced) { done = 1 } else { fenced = 1 }; next }
  inside && fenced && !done { print }
  END { if (!done) exit 3 }' "${readme}" | dedent)" ||
  fail "${readme}: no closed code block between <!-- quick-start --> and <!-- /quick-start -->"

marks="$(grep -c '^[ \t]*// \[quick-start\][ \t]*$' "${example}" || true)"
[ "${marks}" = 2 ] || fail "${example}: expected two '// [quick-start]' lines, found ${marks}"
example_code="$(awk '
  /^[ \t]*\/\/ \[quick-start\][ \t]*$/ { inside = !inside; next }
  inside { print }' "${example}" | dedent)"

[ -n "${example_code}" ] || fail "${example}: the quick-start region is empty"
if [ "${readme_code}" != "${example_code}" ]; then
  echo "check_readme_example: README quick-start differs from ${example}:" >&2
  diff -u --label "README quick-start" --label "example region" \
    <(printf '%s\n' "${readme_code}") <(printf '%s\n' "${example_code}") >&2 || true
  exit 1
fi
echo "check_readme_example: README quick-start matches ${example#"${root}"/}"
