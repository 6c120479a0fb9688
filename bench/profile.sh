#!/usr/bin/env bash
# Profiles one map on every workload with callgrind, single thread, small scale, and prints the
# top functions (exclusive and inclusive instruction counts) per workload.
#
#   bench/profile.sh [MAP] [OUTDIR]      (defaults: ours, build-bench-prof/callgrind)
#
# Builds lfm_bench with -O2 -g in build-bench-prof, then runs each workload once in-process
# (lfm_bench --child: no warm-up, no fork) under valgrind --tool=callgrind. The counts include
# the harness's own work (stream generation, the loop over the stream); the inclusive list,
# restricted to lfm:: functions, shows what the map's operations cost per call.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
map="${1:-ours}"
out="${2:-${root}/build-bench-prof/callgrind}"
build="${root}/build-bench-prof"
cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFM_BUILD_TESTS=OFF \
  -DLFM_BUILD_DRIVER=OFF -DLFM_BUILD_TOOLS=OFF -DLFM_INSTALL=OFF >/dev/null
cmake --build "${build}" --target lfm_bench -j "${LFM_JOBS:-$(nproc)}" >/dev/null
mkdir -p "${out}"
# workload and scale: large enough that the map's work dominates, small enough for valgrind.
for run in "mix 0.25" "read 0.5" "read-wide 0.5" "grow 0.05" "churn 0.05" "lgrow 0.05"; do
  set -- ${run}
  w=$1 scale=$2
  valgrind --tool=callgrind --callgrind-out-file="${out}/${w}.out" \
    "${build}/bench/lfm_bench" --child --workloads "${w}" --maps "${map}" --threads 1 \
    --scale "${scale}" --lgrow-finders 1 >"${out}/${w}.result" 2>"${out}/${w}.log"
  echo "=== ${w} (scale ${scale}): $(cat "${out}/${w}.result")"
  echo "--- exclusive"
  callgrind_annotate "${out}/${w}.out" | sed -n '/file:function/,$p' | sed -n 3,14p | cut -c1-200
  echo "--- inclusive, lfm:: only"
  callgrind_annotate --inclusive=yes "${out}/${w}.out" | sed -n '/file:function/,$p' |
    grep -E '^ *[0-9,]+ .*lfm::' | grep -v '=>' | head -12 | cut -c1-200
done
