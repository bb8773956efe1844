#!/usr/bin/env bash
# Installs what is needed, builds kvcheck twice (plain, with the benchmark
# programs, and with AddressSanitizer + UndefinedBehaviorSanitizer), runs
# every test in both builds, runs the fuzz target over a bounded number of
# inputs, then cross-builds the Windows program and runs its tests under wine,
# and last makes the packages and tries each one (never installed on this
# machine: the .deb is unpacked, the MSI installed in a wine prefix of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

jobs=$(nproc)

echo "== plain build"
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BENCH=ON >/dev/null
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build"
cmake -G Ninja -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON >/dev/null
ninja -C build-san
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs"

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "== fuzzing (bounded)"
  CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
    -DKV_SANITIZE=ON -DKV_FUZZ=ON -DKV_TESTS=OFF >/dev/null
  ninja -C build-fuzz check_fuzz check_fuzz_seeds
  bash tests/fuzz/run.sh build-fuzz
fi

echo "== Windows: cross-built kvcheck.exe, every test under wine"
bash tools/test-windows.sh

echo "== packages: the .deb, the zip and the MSI, made and tried"
bash tools/test-packages.sh
