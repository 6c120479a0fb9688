#!/usr/bin/env bash
# Model check of the bucket states and the growth protocol with SPIN: the sound
# model is verified exhaustively at the CI bounds and every deliberately broken
# variant must yield a counterexample (model/README.md). About a minute on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash model/check.sh
