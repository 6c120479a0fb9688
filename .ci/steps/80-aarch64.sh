#!/usr/bin/env bash
# AArch64: cross-compiled unit tests and driver, run under qemu, and the processor hints checked
# in the disassembly (tools/aarch64.sh). Uses its own build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
LFM_AARCH64_BUILD_DIR=build-ci-aarch64 exec tools/aarch64.sh
