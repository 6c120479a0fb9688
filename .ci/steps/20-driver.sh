#!/usr/bin/env bash
# Builds and runs the driver with the README's own command: it must build and exit 0. Its
# report, byte for byte and with its three counts equal, is checked by the test suite
# (DriverOutput in tests/driver, 20 runs per build), so it is not checked again here.
set -euo pipefail
command_line="$(grep -E '^cmake -S \. -B build/release .*lfm_driver$' README.md | head -n1)"
[ -n "${command_line}" ] || { echo "README lost its driver command" >&2; exit 1; }
bash -c "${command_line}" > /dev/null
echo "driver: the README's command built the driver and it exited 0"
