#!/usr/bin/env bash
# Builds and runs the driver with the README's own command: it must build and exit 0. Its
# report, byte for byte and with its three counts equal, is checked by the test suite
# (DriverOutput in tests/driver, 20 runs per build), so it is not checked again here. The
# command has a build directory of its own (build/driver): with one of the presets' directories
# (build/<preset>), a CMake whose default generator is not the presets' would refuse the later
# `cmake --preset`, and the preset's -Werror would change a user's plain build.
set -euo pipefail
cd "$(dirname "$0")/../.."
command_line="$(grep -E '^cmake -S \. -B build/[a-z]+ .*lfm_driver$' README.md | head -n1)"
[ -n "${command_line}" ] || { echo "README lost its driver command" >&2; exit 1; }
dir="$(printf '%s\n' "${command_line}" | sed -E 's|^cmake -S \. -B (build/[a-z]+) .*|\1|')"
for preset in $(sed -n 's/^ *"name": "\([a-z-]*\)",.*/\1/p' CMakePresets.json | sort -u); do
  [ "${dir}" != "build/${preset}" ] ||
    { echo "20-driver: the README's command builds in ${dir}, the preset ${preset}'s directory" >&2; exit 1; }
done
bash -c "${command_line}" >/dev/null
echo "driver: the README's command built the driver in ${dir} and it exited 0"
