#!/bin/sh
# The crash, fault, claim, stop-signal and sync tests at a larger size, for
# CI:
#
#   tests/crash_sweep.sh [SCALE] [PAIRS]
#
# SCALE (default 40) repeats the sample records of every board that many
# times, so that the files grow past one copy transfer and the sweeps cut
# the run off (or fail its calls) at many more points; PAIRS (default 100)
# is the number of pairs of packs started together per mode. Builds into
# build/ first; ends with the figures of every sweep (kill or fault points
# tried per mode, files left marked, records lost) and the tests' verdict.
set -eu
cd "$(dirname "$0")/.."
scale=${1:-40}
pairs=${2:-100}
make JOBS="${JOBS:-6}" all >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
CRASH_SWEEP_SCALE=$scale CLAIM_PAIRS=$pairs build/tests/e2e/crash_tests >"$out" 2>&1 || status=$?
grep -E '^\[  (FAILED|PASSED) ' "$out" || true
grep -E ': Failure$' -A8 "$out" | head -100 || true
echo "Figures at scale $scale, $pairs pairs:"
grep -E '^mode ' "$out" || true
exit $status
