#!/usr/bin/env bash
# Benchmark smoke pass, drawn: bench/plot.py draws the CSV of the smoke run. The run itself
# (every workload, the 64-bit ones included, and every map built in at a tiny scale, one run, 1
# and 2 threads; lfm_bench exits non-zero on a checksum mismatch between maps, a failed insert of
# a fresh key or a missed find of a published key) is the test bench_smoke of the release build,
# which the test command has just run; it is run here only when its CSV is missing or older than
# lfm_bench (this step run on its own). The figures say nothing about speed. Budget: a few
# seconds after the test command, about a minute and a half on 2 cores on its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "${root}"
jobs="${LFM_JOBS:-$(nproc)}"
bench=build/release/bench/lfm_bench
csv=build/release/bench/bench_smoke.csv
t0=$(date +%s)
say() { echo "--- 50-bench-smoke [$(($(date +%s) - t0))s] $*"; }

if [ ! -x "${bench}" ] || [ ! "${csv}" -nt "${bench}" ]; then
  say "no up-to-date smoke CSV: build lfm_bench (preset release) and run the test bench_smoke"
  cmake --preset release >/dev/null
  cmake --build --preset release --target lfm_bench -j "${jobs}"
  ctest --preset release -R '^bench_smoke$'
fi
[ -f "${csv}" ] || { echo "50-bench-smoke: ${csv} missing after the smoke run" >&2; exit 1; }
echo "maps in the smoke run: $(grep -v '^#' "${csv}" | tail -n +2 | cut -d, -f2 | sort -u | tr '\n' ' ')"

# Debian's interpreter, where python3-matplotlib lives (a python3 earlier on PATH may lack it).
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
if "${py}" -c 'import matplotlib' 2>/dev/null; then
  say "plot the smoke CSV"
  rm -rf build/release/bench/smoke-plots
  "${py}" bench/plot.py "${csv}" --out build/release/bench/smoke-plots
else
  echo "50-bench-smoke: python3-matplotlib not installed; plot.py not exercised" >&2
  exit 1
fi
say "done"
