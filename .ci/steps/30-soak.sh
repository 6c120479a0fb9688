#!/usr/bin/env bash
# Soak under ThreadSanitizer: 8 threads for 60 s from capacity 1 on LockFreeMap<int, int>, then
# 25 s on LockFreeMap<uint64_t, uint64_t> (--types u64: the wide layout, with 64-bit keys and
# values that differ in one half only), every window checked for linearizability, then the
# single-writer final phase. Fails on any TSan report or a non-zero exit of the tool. Budget:
# build + runs under 5 minutes on 2 cores.
set -euo pipefail
dir=build-ci-soak-tsan
cmake -S . -B "${dir}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLFM_SANITIZER=thread \
  -DLFM_BUILD_TESTS=OFF -DLFM_BUILD_BENCH=OFF -DLFM_BUILD_DRIVER=OFF >/dev/null
cmake --build "${dir}" -j "${LFM_JOBS:-2}" --target lfm_soak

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
