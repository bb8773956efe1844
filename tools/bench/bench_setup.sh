# What the bureau benchmarks share, sourced by them: their usage text and
# finding the programs of the build and the data directory.

# Prints the head comment of the script (its usage) and ends it.
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 2
}

# bench_setup NAME BUILD_DIR DATA_DIR sets kvcheck, kvwrite and timer to the
# programs (kvcheck and tools/kvwrite of the build, /usr/bin/time) and data
# to the data directory as an absolute path, made if need be; it ends the
# script, naming it NAME, when the build or a program is not there.
bench_setup() {
  local name=$1 build=$2
  [[ -d $build ]] || { echo "$name: $build is not a directory" >&2; exit 1; }
  build=$(cd "$build" && pwd)  # the checks run from DATA_DIR
  kvcheck=$build/kvcheck
  kvwrite=$build/tools/kvwrite
  timer=/usr/bin/time
  local tool
  for tool in "$kvcheck" "$kvwrite" "$timer"; do
    [[ -x $tool ]] || { echo "$name: $tool not found" >&2; exit 1; }
  done
  mkdir -p "$3"
  data=$(cd "$3" && pwd)
}
