#!/usr/bin/env bash
# Builds and runs the driver with the README's own command, then runs it
# repeatedly: every run must exit 0 and report three equal counts after each
# phase.
set -euo pipefail
command_line="$(grep -E '^cmake -S \. -B build/release .*lfm_driver$' README.md | head -n1)"
[ -n "${command_line}" ] || { echo "README lost its driver command" >&2; exit 1; }
bash -c "${command_line}" > /dev/null
runs="${LFM_DRIVER_RUNS:-100}"
for run in $(seq "${runs}"); do
  out="$(build/release/driver/lfm_driver)" || { echo "driver run ${run} failed:"; echo "${out}"; exit 1; }
  # Each report has one "Final size" line and three count lines; all four
  # numbers of a report must be equal.
  echo "${out}" | awk -v run="${run}" '
    /^Final size: / { n = 0; v[n++] = $3 }
    /^ (size|keys|entries)\(\) = / { v[n++] = $3 }
    /^✓ Invariants OK$/ { reports++; for (i = 1; i < n; i++) if (v[i] != v[0]) bad = 1 }
    END { if (bad || reports != 2) { print "run " run ": counts differ or report incomplete"; exit 1 } }' \
    || { echo "${out}"; exit 1; }
done
echo "driver: ${runs} runs, every report exact with equal counts"
