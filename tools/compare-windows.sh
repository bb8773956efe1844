#!/usr/bin/env bash
# Runs kvcheck.exe (under wine) and the Linux kvcheck on the same data
# directories and compares what they write: standard output, standard error
# and the exit status must be the same, apart from the form of the paths
# ("Z:\tmp\x\sample" against "/tmp/x/sample") and the line ends (CR LF).
# Also checks the options that show the walk (-s2, -e, a tree walk) and a
# bureau, clean and damaged. Expects wine on PATH with its server running.
# usage: tools/compare-windows.sh [WINDOWS_BUILD_DIR [LINUX_BUILD_DIR]]
set -euo pipefail
cd "$(dirname "$0")/.."
win_build=${1:-build-win}
linux_build=${2:-build}
[ -f "$linux_build/build.ninja" ] ||
  cmake -G Ninja -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$linux_build" kvcheck kvwrite >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$linux_build/tools/kvwrite" sample "$work/sample" >/dev/null
"$linux_build/tools/kvwrite" bureau "$work/clean" --companies 3 --years 110,111 --employees 20 --archives 2 >/dev/null
"$linux_build/tools/kvwrite" bureau "$work/damaged" --companies 3 --years 110,111 --employees 20 --archives 2 \
  --damage checksum >/dev/null
mkdir -p "$work/tree/a/b" && cp -r "$work/sample/." "$work/tree/a/b/"

# The Windows name of a Linux path: wine's drive Z: is the root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Windows output in the Linux form: no CR, the Windows root of the data as
# the Linux one, every other "\" as "/".
normalise() { tr -d '\r' | sed "s|Z:\\\\|/|g; s|\\\\|/|g"; }

failures=0
compare() {  # name, then the arguments (paths in Linux form; DIR/* for a tree)
  local name=$1; shift
  local linux_args=() win_args=()
  for a in "$@"; do
    linux_args+=("$a")
    if [[ $a == /* ]]; then win_args+=("$(winpath "$a")"); else win_args+=("$a"); fi
  done
  local ls=0 ws=0
  (cd "$work" && "$OLDPWD/$linux_build/kvcheck" "${linux_args[@]}" >"$work/$name.lout" 2>"$work/$name.lerr") || ls=$?
  local try
  for try in 1 2; do
    ws=0
    (cd "$work" && wine64 "$OLDPWD/$win_build/kvcheck.exe" "${win_args[@]}" >"$work/$name.wout" 2>"$work/$name.werr") || ws=$?
    normalise <"$work/$name.wout" >"$work/$name.wout.n"
    normalise <"$work/$name.werr" >"$work/$name.werr.n"
    # Every run compared here writes its banner to standard output: a wine
    # process that wrote none failed to start or was lost under load, and
    # is run once more, as the tests are; a difference twice fails.
    [[ $try == 1 && ! -s $work/$name.wout ]] || break
    echo "wine wrote nothing for $name (status $ws): run once more"
  done
  if [[ $ls != "$ws" ]] || ! diff -u "$work/$name.lout" "$work/$name.wout.n" || ! diff -u "$work/$name.lerr" "$work/$name.werr.n"; then
    echo "DIFFERENT: $name (status $ls on Linux, $ws on Windows)"
    failures=$((failures + 1))
  else
    echo "same: $name (status $ls, $(wc -l <"$work/$name.lout") lines)"
  fi
  if ls "$work"/*/*.LKF "$work"/*.LKF >/dev/null 2>&1; then
    echo "LOCK FILE LEFT after $name"; failures=$((failures + 1))
  fi
}

compare sample -s2 "$work/sample"
compare sample-errors -e -b -g -v0 "$work/sample"
compare sample-levels -l5 -s1 "$work/sample" 1-2 config system bank
compare tree "$work/tree/*"
compare bureau-clean -s2 "$work/clean"
compare bureau-damaged -s2 "$work/damaged"
exit $((failures > 0))
