#!/usr/bin/env bash
# Benchmark of one directory holding a bureau's many companies.
#
# Makes (once; later runs reuse them) two bureau directories with the data
# file writer, of small company and payroll year files (ten tax years each,
# one employee): one of 100 companies (1,103 files) and one of 999
# (10,992 files, about 122 MB). With the files warm in the page cache it
# times `kvcheck -x DIR > /dev/null`, in pairs run one after the other so
# that the figures hold on a machine whose speed drifts, and prints the
# median over the pairs of:
#   - the time per file on 999 companies over the time per file on 100,
#     with one worker and with kvcheck's default (near 1 when checking a
#     file does not depend on how many others share its directory);
#   - the time on 999 companies with one worker over the time with the
#     default (the speed-up that workers give there).
#
# usage: tools/bench/directory_bench.sh BUILD_DIR DATA_DIR [--runs N] [--remove]
#   BUILD_DIR   build directory holding kvcheck and tools/kvwrite
#   DATA_DIR    where the directories are made and kept (outside the
#               repository; about 140 MB)
#   --runs N    timed pairs of each (default 5)
#   --remove    delete the directories afterwards (default: keep them)
#
# Needs bash, /usr/bin/time, sort and awk.
set -euo pipefail

# shellcheck source=tools/bench/bench_setup.sh
source "$(dirname "$0")/bench_setup.sh"
[[ $# -ge 2 ]] || usage
build=$1
data=$2
shift 2
runs=5
remove=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --remove) remove=1; shift ;;
    *) usage ;;
  esac
done

bench_setup directory_bench "$build" "$data"
small=$data/companies-100
large=$data/companies-999
years=110,111,112,113,114,115,116,117,118,119

cleanup() {
  if [[ $remove -eq 1 ]]; then rm -rf "${small:?}" "${large:?}"; fi
}
trap cleanup EXIT

make_directory() {  # DIR COMPANIES
  if [[ ! -f $1.complete ]]; then
    rm -rf "$1"
    echo "making $1 ($2 companies, tax years $years)"
    "$kvwrite" bureau "$1" --companies "$2" --years "$years" --employees 1 --archives 1 >/dev/null
    touch "$1.complete"
  fi
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Elapsed seconds of one check of DIR with WORKERS (empty: the default).
elapsed() {  # DIR WORKERS
  local log
  log=$(mktemp)
  if [[ -n $2 ]]; then
    KVCHECK_WORKERS=$2 "$timer" -f '%e' -o "$log" "$kvcheck" -x "$1" >/dev/null 2>&1 || true
  else
    "$timer" -f '%e' -o "$log" "$kvcheck" -x "$1" >/dev/null 2>&1 || true
  fi
  tail -n 1 "$log"
  rm -f "$log"
}

files_in() { find "$1" -maxdepth 1 -iname '*.dat' | wc -l; }

cd "$data"
make_directory "$small" 100
make_directory "$large" 999
for dir in "$small" "$large"; do
  status=0
  "$kvcheck" -x "$dir" >/dev/null 2>&1 || status=$?
  [[ $status -eq 0 ]] || { echo "directory_bench: kvcheck -x $dir ended with status $status" >&2; exit 1; }
done
small_files=$(files_in "$small")
large_files=$(files_in "$large")
echo "$small_files files in $small, $large_files in $large; $runs pairs each, warm page cache"

for workers in 1 ""; do
  ratios=() small_times=() large_times=()
  for (( i = 0; i < runs; i++ )); do
    s=$(elapsed "$small" "$workers")
    l=$(elapsed "$large" "$workers")
    small_times+=("$s")
    large_times+=("$l")
    ratios+=("$(awk -v s="$s" -v l="$l" -v sf="$small_files" -v lf="$large_files" \
                'BEGIN { print (s > 0) ? (l / lf) / (s / sf) : 0 }')")
  done
  awk -v label="${workers:-default}" -v r="$(printf '%s\n' "${ratios[@]}" | median)" -v rs="${ratios[*]}" \
      -v s="$(printf '%s\n' "${small_times[@]}" | median)" -v l="$(printf '%s\n' "${large_times[@]}" | median)" \
      'BEGIN { printf "  workers %-8s time per file, 999 over 100 companies: %.2f (pairs: %s; medians %.2f s and %.2f s)\n", label, r, rs, s, l }'
done

ratios=()
for (( i = 0; i < runs; i++ )); do
  one=$(elapsed "$large" 1)
  default=$(elapsed "$large" "")
  ratios+=("$(awk -v o="$one" -v d="$default" 'BEGIN { print (d > 0) ? o / d : 0 }')")
done
awk -v r="$(printf '%s\n' "${ratios[@]}" | median)" -v rs="${ratios[*]}" \
    'BEGIN { printf "  999 companies, one worker over the default: %.2f times as long (pairs: %s)\n", r, rs }'
