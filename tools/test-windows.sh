#!/usr/bin/env bash
# Cross-builds kvcheck.exe with its tests and runs them under wine, then
# checks kvcheck.exe against the Linux kvcheck on the same data (same lines
# apart from paths and line ends). Uses a wine prefix of its own in the build
# directory, with one persistent wineserver for the whole run (a test then
# starts in a fraction of a second instead of seconds), stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-win
start=$(date +%s)

KV_TESTS=ON bash tools/build-windows.sh "$build_dir" >/dev/null

export WINEPREFIX="$PWD/$build_dir/wineprefix"
source tools/wine-env.sh

if [ ! -d "$WINEPREFIX" ]; then
  wine64 wineboot >/dev/null 2>&1  # makes the prefix (the first time only)
  "$wineserver" -w
fi
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
wine64 "$build_dir/kvcheck.exe" -V >/dev/null  # warm-up

echo "== Windows build and tests under wine"
ninja -C "$build_dir"
# A test whose wine process fails to start under load is run once more; a
# test that fails twice fails the run.
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --repeat until-pass:2

echo "== console keys, under a terminal (wine gives a program a console there)"
script -qec "wine64 $build_dir/tests/platform_tests.exe --gtest_filter='WindowsConsole.*' --gtest_color=no" \
  /dev/null >"$build_dir/console-test.log" 2>&1 || { cat "$build_dir/console-test.log"; exit 1; }
# The test skips itself without a console: here it must have run.
if sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$build_dir/console-test.log" | tr -d ' ' | grep -q SKIPPED; then
  echo "the console test found no console"; exit 1
fi
echo "console keys: passed"

echo "== kvcheck.exe against kvcheck"
bash tools/compare-windows.sh "$build_dir"
tools_dir=$(mktemp -d)
build/tools/kvwrite file config "$tools_dir/kvconfig.dat" >/dev/null
bash tools/windows-drives.sh "$build_dir" "$tools_dir/kvconfig.dat"
rm -rf "$tools_dir"

echo "Windows tests took $(( $(date +%s) - start )) s"
