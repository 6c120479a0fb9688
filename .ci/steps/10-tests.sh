#!/usr/bin/env bash
# The README's test command, taken from the README itself so the two cannot drift.
set -euo pipefail
command_line="$(grep -E '^tools/run_tests\.sh$' README.md | head -n1)"
[ -n "${command_line}" ] || { echo "README lost its test command" >&2; exit 1; }
bash -c "${command_line}"
