#!/usr/bin/env bash
# Checks that a code block of the README is the code of an example.
#
#   tools/check_readme_example.sh [README.md] [examples/consumer/main.cpp] [quick-start]
#
# The third argument names the region (default quick-start). README side: the first fenced
# code block between the lines `<!-- NAME -->` and `<!-- /NAME -->`. Example side: the lines
# between the two `// [NAME]` lines.
# Both sides lose their common leading indentation before they are compared, so the README
# can quote the body of main() flush left. Exit status 0 when they match, 1 otherwise.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
readme="${1:-${root}/README.md}"
example="${2:-${root}/examples/consumer/main.cpp}"
name="${3:-quick-start}"

# Prints stdin without the indentation that all its non-blank lines share.
dedent() {
  awk '{ line[NR] = $0
         if ($0 ~ /[^ \t]/) { match($0, /^[ \t]*/); if (min == "" || RLENGTH < min) min = RLENGTH } }
       END { for (i = 1; i <= NR; i++) print substr(line[i], min + 1) }'
}

fail() { echo "check_readme_example: $*" >&2; exit 1; }

[ -f "${readme}" ] || fail "${readme} not found"
[ -f "${example}" ] || fail "${example} not found"

readme_code="$(awk -v opening="<!-- ${name} -->" -v closing="<!-- /${name} -->" '
  { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line) }
  line == opening { inside = 1; next }
  line == closing { inside = 0; next }
  inside && !done && /^[ \t]*```/ { if (fenced) { done = 1 } else { fenced = 1 }; next }
  inside && fenced && !done { print }
  END { if (!done) exit 3 }' "${readme}" | dedent)" ||
  fail "${readme}: no closed code block between <!-- ${name} --> and <!-- /${name} -->"

mark="// [${name}]"
marks="$(awk -v mark="${mark}" '{ line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line) }
  line == mark { n++ } END { print n + 0 }' "${example}")"
[ "${marks}" = 2 ] || fail "${example}: expected two '${mark}' lines, found ${marks}"
example_code="$(awk -v mark="${mark}" '
  { line = $0; sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line) }
  line == mark { inside = !inside; next }
  inside { print }' "${example}" | dedent)"

[ -n "${example_code}" ] || fail "${example}: the ${name} region is empty"
if [ "${readme_code}" != "${example_code}" ]; then
  echo "check_readme_example: README ${name} differs from ${example}:" >&2
  diff -u --label "README ${name}" --label "example region" \
    <(printf '%s\n' "${readme_code}") <(printf '%s\n' "${example_code}") >&2 || true
  exit 1
fi
echo "check_readme_example: README ${name} matches ${example#"${root}"/}"
