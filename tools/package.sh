#!/usr/bin/env bash
# Makes the packages of kvcheck in dist/ (or $KV_DIST):
#   kvcheck_<version>_<arch>.deb    the Debian package (CPack): kvcheck, its manual page
#   kvcheck-<version>-win64.zip     kvcheck.exe, the manual as text, a README (CPack)
#   kvcheck-<version>-win64.msi     an installer into Program Files (wixl)
# The version is the CMake project version and the build number: the commit
# count of the checkout, or $KV_BUILD_NUMBER. kvwrite is not packaged. The
# Linux package is built in build-pkg/, the Windows ones in build-pkg-win/.
set -euo pipefail
cd "$(dirname "$0")/.."
dist=${KV_DIST:-dist}
build_number=${KV_BUILD_NUMBER:-$(git rev-list --count HEAD 2>/dev/null || echo 0)}
jobs=(-j "${KV_JOBS:-$(nproc)}")
# The date of the Debian changelog entry: the commit's, so that a package
# built again from the same commit carries the same text.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

bash tools/install-deps.sh packaging

options=(-DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_PACKAGE=ON -DKV_BUILD_NUMBER="$build_number")
cmake -G Ninja -S . -B build-pkg "${options[@]}" >/dev/null
ninja -C build-pkg "${jobs[@]}" kvcheck kv_package_files >/dev/null
version=$(cat build-pkg/package-version.txt)

toolchain=()  # given once: a configured build directory keeps its compiler
[ -f build-pkg-win/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -G Ninja -S . -B build-pkg-win "${toolchain[@]}" "${options[@]}" >/dev/null
ninja -C build-pkg-win "${jobs[@]}" kvcheck kv_package_files >/dev/null

rm -rf "$dist"
mkdir -p "$dist"
rm -rf build-pkg/packages build-pkg-win/packages
(cd build-pkg && cpack -G DEB >/dev/null)
(cd build-pkg-win && cpack -G ZIP >/dev/null)
cp build-pkg/packages/kvcheck_"$version"_*.deb "$dist/"
cp build-pkg-win/packages/kvcheck-"$version"-win64.zip "$dist/"
dist_dir=$(cd "$dist" && pwd)
(cd build-pkg-win && wixl -a x64 -o "$dist_dir/kvcheck-$version-win64.msi" kvcheck.wxs)
echo "made in $dist/:"
(cd "$dist" && ls -1 kvcheck*)
