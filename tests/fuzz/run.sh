#!/usr/bin/env bash
# Runs the whole-file-check fuzz target over a bounded number of inputs,
# seeded with files from the data file writer and the saved regressions.
# Usage: tests/fuzz/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-20000}
here=$(cd "$(dirname "$0")" && pwd)
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$build/tests/fuzz/check_fuzz_seeds" "$corpus"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/fuzz/check_fuzz" -runs="$runs" -max_total_time=600 -timeout=10 \
  -rss_limit_mb=2048 -max_len=131072 "$corpus" "$here/regressions"
echo "fuzzing: $runs inputs, no crash, no leak, no hang"
