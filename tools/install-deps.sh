#!/usr/bin/env bash
# Installs what building and testing kvcheck needs on a Debian machine; given
# "packaging", what making and testing the packages needs (tools/package.sh,
# tools/test-packages.sh); given package names, those packages. Only what is
# missing is installed.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
          python3-jsonschema)
packaging=(cmake ninja-build g++ nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine64 groff-base gzip dpkg-dev lintian wixl msitools)
if [ "${1-}" = packaging ]; then
  packages=("${packaging[@]}")
elif (($#)); then
  packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
