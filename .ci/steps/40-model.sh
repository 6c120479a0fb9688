#!/usr/bin/env bash
# SPIN model check of the bucket states and the growth protocol (model/check.sh): the sound
# model at the CI bounds must verify over a complete search and every broken variant must give
# a counterexample. Fails if spin is missing (it is in .ci/packages): a model that is not
# checked must not pass. Budget: about 7 to 8 minutes on 2 cores, two searches at a time (three
# complete searches of 1.1e8 states take 2.5 to 3 minutes each).
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v spin >/dev/null || { echo "40-model: spin not found (apt-get install spin)" >&2; exit 1; }
exec bash model/check.sh
