#!/usr/bin/env bash
# Benchmark smoke pass: a Release build of lfm_bench alone, then every workload and every map
# built in at a tiny scale (one run, 1 and 2 threads). It checks that the harness works and
# that every map agrees on the single-thread checksums (lfm_bench exits non-zero on a
# mismatch, a failed insert of a fresh key or a missed find of a published key); the figures
# it prints say nothing about speed. Then bench/plot.py draws the smoke CSV. Budget: well
# under 3 minutes on 2 cores (build about a minute, run a few seconds).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "${root}"
jobs="${LFM_JOBS:-$(nproc)}"
build=build-ci-bench
t0=$(date +%s)
say() { echo "--- 50-bench-smoke [$(($(date +%s) - t0))s] $*"; }

say "configure and build lfm_bench (Release) in ${build}"
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DLFM_BUILD_TESTS=OFF \
  -DLFM_BUILD_DRIVER=OFF -DLFM_BUILD_TOOLS=OFF -DLFM_BUILD_BENCH=ON -DLFM_INSTALL=OFF \
  >"${build}.configure.log" 2>&1 || { cat "${build}.configure.log"; exit 1; }
grep '^-- skipped:' "${build}.configure.log" || true
cmake --build "${build}" --target lfm_bench -j "${jobs}"

say "smoke run"
"${build}/bench/lfm_bench" --scale 0.001 --runs 1 --threads 1,2 --lgrow-finders 2 \
  --csv "${build}/smoke.csv" >"${build}/smoke.md"
cat "${build}/smoke.md"

# Debian's interpreter, where python3-matplotlib lives (a python3 earlier on PATH may lack it).
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
if "${py}" -c 'import matplotlib' 2>/dev/null; then
  say "plot the smoke CSV"
  "${py}" bench/plot.py "${build}/smoke.csv" --out "${build}/plots"
  ls "${build}/plots"
else
  echo "50-bench-smoke: python3-matplotlib not installed; plot.py not exercised" >&2
  exit 1
fi
say "done"
