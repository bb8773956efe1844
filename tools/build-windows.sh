#!/usr/bin/env bash
# Cross-builds the Windows programs kvcheck.exe and kvwrite.exe on a Debian
# machine with mingw-w64: installs the compiler (and wine, which runs the
# tests) when missing, then builds into build-win/ (or the directory given).
# The programs are static: they need no DLL beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-win}

bash tools/install-deps.sh cmake ninja-build g++-mingw-w64-x86-64-posix wine64 libgtest-dev nlohmann-json3-dev

toolchain=()  # given once: a configured build directory keeps its compiler
[ -f "$build_dir/CMakeCache.txt" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -G Ninja -S . -B "$build_dir" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DKV_TESTS="${KV_TESTS:-OFF}" >/dev/null
ninja -C "$build_dir" kvcheck kvwrite
echo "built $build_dir/kvcheck.exe and $build_dir/tools/kvwrite.exe"
