#!/usr/bin/env bash
# Compares two builds of kvcheck on the same data: the sample payroll
# directory, a clean bureau, and bureaus damaged in every way the data file
# writer knows, each checked with several option sets and with one and
# several workers. Every standard output, error file and exit status of the
# new build must be byte for byte those of the old one.
#
#   tools/compare-builds.sh OLD_KVCHECK NEW_KVCHECK [KVWRITE]
#
# KV_COMPARE_OPTIONS overrides the option sets, one set per line (leave out
# -k when the old build is older than the key check).
#
# Prints each difference found and exits with 1 when there was one.
set -uo pipefail

old=$(realpath "$1")
new=$(realpath "$2")
kvwrite=$(realpath "${3:-$(dirname "$0")/../build/tools/kvwrite}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$kvwrite" sample "$work/sample" >/dev/null
"$kvwrite" bureau "$work/clean" --companies 3 --years 112,113 --employees 40 --archives 12 \
  --shapes yes >/dev/null
for fault in checksum:3 link-past-end:3 duplicate-slot:3 overrun-slot:3 free-units:3 \
             piece-loop piece-size crc diff-past-end chain-of-ten no-default missing-record \
             employee-field key-other-number keys-swapped code-key-archive id-key-other \
             employee-no-key archive-no-key truncate page1 signature; do
  name=${fault//:/-}
  "$kvwrite" bureau "$work/d-$name" --companies 2 --years 113 --employees 20 --archives 6 \
    --damage "$fault" >/dev/null
done

option_sets=${KV_COMPARE_OPTIONS:-$'-x\n-l5\n-s2 -b -g -e\n-xk\n-p\n-r -s1'}
failures=0
# Runs one build in a copy of nothing but the data: the error file is
# written where the run is started.
run_one() {  # build dir options workers -> out/err/status files under $work/r
  local build=$1 dir=$2 opts=$3 workers=$4 tag=$5
  local place="$work/r/$tag"
  rm -rf "$place" && mkdir -p "$place"
  (cd "$place" && KVCHECK_WORKERS=$workers "$build" $opts "$dir" >out 2>err </dev/null
   echo $? >status)
}

for dir in "$work"/sample "$work"/clean "$work"/d-*; do
  while IFS= read -r opts; do
    [ -n "$opts" ] || continue
    for workers in 1 3; do
      run_one "$old" "$dir" "$opts" "$workers" old
      run_one "$new" "$dir" "$opts" "$workers" new
      for f in out err status duvirav.err; do
        if ! cmp -s "$work/r/old/$f" "$work/r/new/$f" 2>/dev/null; then
          if [ -e "$work/r/old/$f" ] || [ -e "$work/r/new/$f" ]; then
            echo "differs: $(basename "$dir") '$opts' workers=$workers $f"
            diff "$work/r/old/$f" "$work/r/new/$f" | head -5
            failures=$((failures + 1))
          fi
        fi
      done
    done
  done <<<"$option_sets"
done
echo "compare-builds: $failures differences"
[ "$failures" -eq 0 ]
