#!/usr/bin/env bash
# Full-check benchmark over two bureau directories of at least 1 GiB each.
#
# Makes (once; later runs reuse them) two bureau directories with the data
# file writer: a monthly bureau (12 archive records per employee and tax
# year) and a weekly one (52). On each, with the files warm in the page
# cache, times `kvcheck -x DIR > /dev/null` with KVCHECK_WORKERS=1, 2 and
# kvcheck's own default (one per processor), each run paired with plain
# reading of the same files (`cat DIR/* > /dev/null`) just before it, and
# gives kvcheck's speed as a fraction of plain reading: the median over the
# pairs of cat's time / kvcheck's time, quoted as 1/N (kvcheck needs N
# times as long). Pairing keeps the figure sound on a machine whose speed
# drifts, as a shared one does. Then, where the page cache can be dropped
# (root, /proc/sys/vm/drop_caches), the same with cold files: the cache is
# dropped before every run of either. Last, the peak memory: the largest
# resident set of any one kvcheck process (/usr/bin/time), with one worker
# and with the default, on each bureau and on a bureau of a quarter of its
# companies, to show it does not grow with the directory.
#
# usage: tools/bench/bureau_bench.sh BUILD_DIR DATA_DIR [options]
#   BUILD_DIR            build directory holding kvcheck and tools/kvwrite
#   DATA_DIR             where the bureaus are made and kept (outside the
#                        repository; about 2.6 GB)
#   --runs N             timed pairs of each (default 5)
#   --cold-runs N        cold-cache pairs of each (default 3; 0: none)
#   --only monthly|weekly  one bureau only
#   --remove             delete the bureaus afterwards (default: keep them)
#
# Needs bash, /usr/bin/time, cat, du, sort and awk.
set -euo pipefail

# shellcheck source=tools/bench/bench_setup.sh
source "$(dirname "$0")/bench_setup.sh"
[[ $# -ge 2 ]] || usage
build=$1
data=$2
shift 2
runs=5
cold_runs=3
only=
remove=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cold-runs) cold_runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --remove) remove=1; shift ;;
    *) usage ;;
  esac
done

bench_setup bureau_bench "$build" "$data"

# name companies years employees archives
bureaus=(
  "monthly 48 110,111,112,113 3700 12"
  "weekly 40 109,110,111,112,113 1100 52"
)

cleanup() {
  if [[ $remove -eq 1 ]]; then
    for b in "${bureaus[@]}"; do
      read -r name _ <<<"$b"
      rm -rf "${data:?}/$name" "${data:?}/$name-quarter"
    done
  fi
}
trap cleanup EXIT

make_bureau() {  # DIR COMPANIES YEARS EMPLOYEES ARCHIVES
  if [[ ! -f $1/.complete ]]; then
    rm -rf "$1"
    echo "making $1 ($2 companies, years $3, $4 employees, $5 archives each)"
    "$kvwrite" bureau "$1" --companies "$2" --years "$3" --employees "$4" --archives "$5" >/dev/null
    touch "$1/.complete"
  fi
}

# The median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Elapsed seconds of one run of a command, its output discarded.
elapsed() {
  local log
  log=$(mktemp)
  "$timer" -f '%e' -o "$log" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$log"
  rm -f "$log"
}

can_drop=0
if [[ -w /proc/sys/vm/drop_caches ]] && sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then
  can_drop=1
fi
drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# Pairs of cat and kvcheck over DIR with the workers given (empty: the
# default). COLD: drop the page cache before each run. Prints the pair
# ratios' median as 1/N, with the medians of the times.
paired() {  # DIR WORKERS COUNT COLD
  local dir=$1 workers=$2 count=$3 cold=$4 i c k
  local cats=() checks=() ratios=()
  for (( i = 0; i < count; i++ )); do
    [[ $cold -eq 1 ]] && drop_caches
    c=$(elapsed bash -c 'cat "$0"/*.dat > /dev/null' "$dir")
    [[ $cold -eq 1 ]] && drop_caches
    if [[ -n $workers ]]; then
      k=$(KVCHECK_WORKERS=$workers elapsed "$kvcheck" -x "$dir")
    else
      k=$(elapsed "$kvcheck" -x "$dir")
    fi
    cats+=("$c")
    checks+=("$k")
    ratios+=("$(awk -v c="$c" -v k="$k" 'BEGIN { print (c > 0) ? k / c : 0 }')")
  done
  local label=${workers:-default}
  awk -v label="$label" -v r="$(printf '%s\n' "${ratios[@]}" | median)" \
      -v c="$(printf '%s\n' "${cats[@]}" | median)" -v k="$(printf '%s\n' "${checks[@]}" | median)" \
      -v rs="${ratios[*]}" 'BEGIN {
    printf "  workers %-8s 1/%-6.1f of cat (pairs: %s; medians kvcheck %.2f s, cat %.2f s)\n", label, r, rs, k, c
  }'
}

peak_kb() {  # DIR WORKERS
  local log
  log=$(mktemp)
  if [[ -n $2 ]]; then
    KVCHECK_WORKERS=$2 "$timer" -f '%M' -o "$log" "$kvcheck" -x "$1" >/dev/null 2>&1 || true
  else
    "$timer" -f '%M' -o "$log" "$kvcheck" -x "$1" >/dev/null 2>&1 || true
  fi
  tail -n 1 "$log"
  rm -f "$log"
}

# Each check runs from the data directory, where kvcheck's error file lives
# for the run.
cd "$data"
for b in "${bureaus[@]}"; do
  read -r name companies years employees archives <<<"$b"
  [[ -n $only && $only != "$name" ]] && continue
  dir=$data/$name
  quarter=$data/$name-quarter
  make_bureau "$dir" "$companies" "$years" "$employees" "$archives"
  make_bureau "$quarter" $(( companies / 4 )) "$years" "$employees" "$archives"
  status=0
  "$kvcheck" -x "$dir" >/dev/null 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    echo "bureau_bench: kvcheck -x $dir ended with status $status (a clean bureau gives 0)" >&2
    exit 1
  fi
  bytes=$(du -sb "$dir/" | awk '{ print $1 }')
  echo "$name bureau: $(awk -v b="$bytes" 'BEGIN { printf "%.2f GiB", b / 1073741824 }'), $archives archives per employee"
  echo " warm page cache, $runs pairs each:"
  cat "$dir"/*.dat >/dev/null
  for workers in 1 2 ""; do paired "$dir" "$workers" "$runs" 0; done
  if [[ $cold_runs -gt 0 ]]; then
    if [[ $can_drop -eq 1 ]]; then
      echo " cold cache (dropped before every run), $cold_runs pairs each:"
      for workers in 1 ""; do paired "$dir" "$workers" "$cold_runs" 1; done
    else
      echo " cold cache: skipped, the page cache cannot be dropped here (needs root and /proc/sys/vm/drop_caches)"
    fi
  fi
  echo " peak memory, largest process (KB): one worker $(peak_kb "$dir" 1), default $(peak_kb "$dir" "");" \
       "on the quarter bureau: one worker $(peak_kb "$quarter" 1), default $(peak_kb "$quarter" "")"
done
