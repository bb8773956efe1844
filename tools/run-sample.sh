#!/usr/bin/env bash
# Installs what is needed, builds kvcheck and the data file writer, makes
# the sample payroll directory and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kvcheck kvwrite
rm -rf sample
build/tools/kvwrite sample sample
status=0
build/kvcheck -s2 sample || status=$?
echo "kvcheck exit status: $status"
