#!/bin/sh
# The crash, claim, stop-signal and sync tests at a larger size, for CI:
#
#   tests/crash_sweep.sh [SCALE] [PAIRS]
#
# SCALE (default 40) repeats the sample records of every board that many
# times, so that the files grow past one copy transfer and the sweep cuts
# the run off at many more points; PAIRS (default 100) is the number of
# pairs of packs started together per mode. Builds into build/ first.
set -eu
cd "$(dirname "$0")/.."
scale=${1:-40}
pairs=${2:-100}
make JOBS="${JOBS:-6}" all >/dev/null
CRASH_SWEEP_SCALE=$scale CLAIM_PAIRS=$pairs build/tests/e2e/crash_tests
