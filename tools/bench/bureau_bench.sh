#!/usr/bin/env bash
# Full-check benchmark over a bureau directory.
#
# Makes a bureau directory with the data file writer (and one with a quarter
# of its companies), then, with the files warm in the page cache, times
# `kvcheck -x DIR > /dev/null` against plain reading (`cat DIR/* > /dev/null`)
# over several runs, with its workers and with one (KVCHECK_WORKERS=1: the
# files checked one after another in one process), and measures kvcheck's
# peak memory on both directories: the largest resident set of any one of
# its processes (/usr/bin/time) and the peak of their proportional sets
# added up (sampled from /proc). Prints the medians, the throughput of each
# in MB/s, their ratios and the peak memory figures.
#
# usage: tools/bench/bureau_bench.sh BUILD_DIR DATA_DIR [options]
#   BUILD_DIR            build directory holding kvcheck and tools/kvwrite
#   DATA_DIR             where the directories are made (outside the repository)
#   --companies N        companies in the full directory (default 48; the
#                        quarter directory gets N / 4)
#   --years LIST         tax years (default 110,111,112,113)
#   --employees N        employees per payroll year file (default 3700)
#   --archives N         archive records per employee (default 12)
#   --runs N             timed runs of each (default 5)
#   --workers N          workers of the main runs (default: kvcheck's own,
#                        one per processor)
#   --keep               keep the directories afterwards (default: delete them)
#
# The defaults make a directory of about 1.1 GB. Needs bash, /usr/bin/time,
# cat, du, sort, awk and pgrep.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 2
}

[[ $# -ge 2 ]] || usage
build=$1
data=$2
shift 2
companies=48
years=110,111,112,113
employees=3700
archives=12
runs=5
keep=0
workers=
while [[ $# -gt 0 ]]; do
  case $1 in
    --companies) companies=$2; shift 2 ;;
    --years) years=$2; shift 2 ;;
    --employees) employees=$2; shift 2 ;;
    --archives) archives=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done

kvcheck=$build/kvcheck
kvwrite=$build/tools/kvwrite
timer=/usr/bin/time
for tool in "$kvcheck" "$kvwrite" "$timer"; do
  [[ -x $tool ]] || { echo "bureau_bench: $tool not found" >&2; exit 1; }
done

full=$data/bureau-full
quarter=$data/bureau-quarter
mkdir -p "$data"
cleanup() {
  if [[ $keep -eq 0 ]]; then rm -rf "$full" "$quarter"; fi
}
trap cleanup EXIT

make_bureau() {  # DIR COMPANIES
  if [[ ! -d $1 ]]; then
    echo "making $1 ($2 companies, years $years, $employees employees, $archives archives each)"
    "$kvwrite" bureau "$1" --companies "$2" --years "$years" --employees "$employees" --archives "$archives" >/dev/null
  fi
}
make_bureau "$full" "$companies"
make_bureau "$quarter" $(( companies / 4 > 0 ? companies / 4 : 1 ))

# The median of the numbers on standard input.
median() {
  sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Elapsed seconds of one run of a command (its output discarded).
elapsed() {
  local log
  log=$(mktemp)
  "$timer" -f '%e' -o "$log" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$log"
  rm -f "$log"
}

# Peak resident memory (KB) of any one process of a kvcheck run over a
# directory.
peak_kb() {
  local log
  log=$(mktemp)
  "$timer" -f '%M' -o "$log" "$kvcheck" -x "$1" >/dev/null 2>&1 || true
  tail -n 1 "$log"
  rm -f "$log"
}

# Peak of the proportional set sizes (KB) of a kvcheck run and its workers
# added up, sampled every 10 ms, and how many processes there were then.
peak_sum_kb() {
  "$kvcheck" -x "$1" >/dev/null 2>&1 &
  local pid=$! peak=0 processes=0
  while kill -0 "$pid" 2>/dev/null; do
    local sum=0 n=0 p kb
    for p in $pid $(pgrep -P "$pid"); do
      kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
      if [[ -n $kb ]]; then sum=$((sum + kb)); n=$((n + 1)); fi
    done
    if (( sum > peak )); then peak=$sum; processes=$n; fi
    sleep 0.01
  done
  wait "$pid" || true
  echo "$peak $processes"
}

# Each check runs from the data directory, where kvcheck's error file lives
# for the run.
cd "$data"
if [[ -n $workers ]]; then export KVCHECK_WORKERS=$workers; fi
status=0
"$kvcheck" -x "$full" >/dev/null 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
  echo "bureau_bench: kvcheck -x $full ended with status $status (a clean bureau gives 0)" >&2
  exit 1
fi

bytes=$(du -sb "$full/" | awk '{ print $1 }')
cat "$full"/* >/dev/null  # warm the page cache
cat_times=()
check_times=()
one_times=()
for (( i = 0; i < runs; i++ )); do
  cat_times+=("$(elapsed bash -c 'cat "$0"/* > /dev/null' "$full")")
  check_times+=("$(elapsed "$kvcheck" -x "$full")")
  one_times+=("$(KVCHECK_WORKERS=1 elapsed "$kvcheck" -x "$full")")
done
cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
check_median=$(printf '%s\n' "${check_times[@]}" | median)
one_median=$(printf '%s\n' "${one_times[@]}" | median)

peak_full=$(peak_kb "$full")
peak_quarter=$(peak_kb "$quarter")
read -r sum_full procs_full < <(peak_sum_kb "$full")
read -r sum_quarter procs_quarter < <(peak_sum_kb "$quarter")
quarter_bytes=$(du -sb "$quarter/" | awk '{ print $1 }')

awk -v bytes="$bytes" -v qbytes="$quarter_bytes" -v cat_s="$cat_median" -v check_s="$check_median" \
    -v runs="$runs" -v pf="$peak_full" -v pq="$peak_quarter" -v cats="${cat_times[*]}" \
    -v checks="${check_times[*]}" -v one_s="$one_median" -v ones="${one_times[*]}" \
    -v sf="$sum_full" -v nf="$procs_full" -v sq="$sum_quarter" -v nq="$procs_quarter" 'BEGIN {
  mb = bytes / 1e6
  cat_rate = (cat_s > 0) ? mb / cat_s : 0
  check_rate = (check_s > 0) ? mb / check_s : 0
  printf "directory:        %.1f MB (quarter: %.1f MB)\n", mb, qbytes / 1e6
  printf "cat runs (s):     %s\n", cats
  printf "kvcheck runs (s): %s\n", checks
  printf "one worker (s):   %s\n", ones
  printf "cat:              median %.2f s, %.0f MB/s\n", cat_s, cat_rate
  printf "kvcheck -x:       median %.2f s, %.1f MB/s\n", check_s, check_rate
  slowdown = (check_rate > 0) ? cat_rate / check_rate : 0
  ratio = (cat_rate > 0) ? check_rate / cat_rate : 0
  printf "ratio:            kvcheck runs at 1/%.1f of plain reading speed (%.4f)\n", slowdown, ratio
  one_rate = (one_s > 0) ? mb / one_s : 0
  printf "one worker:       median %.2f s, %.1f MB/s, 1/%.1f of plain reading speed\n", one_s, one_rate,
         (one_rate > 0) ? cat_rate / one_rate : 0
  printf "peak memory:      largest process %d KB on the full directory, %d KB on the quarter\n", pf, pq
  printf "                  all processes %d KB (%d of them) on the full directory, %d KB (%d) on the quarter\n",
         sf, nf, sq, nq
}'
