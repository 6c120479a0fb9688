#!/usr/bin/env bash
# Soak under ThreadSanitizer: 8 threads for 60 s from capacity 1 on LockFreeMap<int, int>, then
# 25 s on LockFreeMap<uint64_t, uint64_t> (--types u64: the wide layout, with 64-bit keys and
# values that differ in one half only), every window checked for linearizability, then the
# single-writer final phase. Fails on any TSan report or a non-zero exit of the tool. The tool is
# the test command's own ThreadSanitizer build of it (preset tsan, build/tsan), built here only
# if this step runs on its own. Budget: the runs' 85 s and a few seconds more.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build/tsan
if [ ! -f "${dir}/CMakeCache.txt" ]; then
  cmake --preset tsan >/dev/null
fi
cmake --build "${dir}" -j "${LFM_JOBS:-2}" --target lfm_soak >"${dir}/soak-build.log" 2>&1 ||
  { cat "${dir}/soak-build.log"; exit 1; }

# soak <name> <lfm_soak arguments...>
soak() {
  local name="$1"
  shift
  local log="${dir}/soak-${name}.log"
  local status=0
  echo "--- 30-soak: ${name}: lfm_soak $*"
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    "${dir}/tools/soak/lfm_soak" "$@" 2>"${log}" || status=$?
  # Progress lines are many; show the last ones and everything that is not progress.
  grep -v '^\[ *[0-9.]*s\] ops' "${log}" || true
  tail -n 3 "${log}"
  if grep -q 'WARNING: ThreadSanitizer' "${log}"; then
    echo "30-soak: ${name}: ThreadSanitizer report" >&2
    exit 1
  fi
  if [ "${status}" -ne 0 ]; then
    echo "30-soak: ${name}: lfm_soak exited with status ${status}" >&2
    exit 1
  fi
}

soak int --threads 8 --seconds 60 --capacity 1 --check
soak u64 --threads 8 --seconds 15 --capacity 1 --check --types u64
# Inserts and erases on few keys (tails re-keyed all the time) with finds racing them: the wide
# layout reads a bucket a word at a time.
soak u64-rekey-reads --threads 8 --seconds 10 --keys 8 --capacity 1 --check --mix 35,30,0,35 \
  --types u64
