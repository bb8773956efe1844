#!/usr/bin/env bash
# Makes the packages (tools/package.sh) and tries each one without installing
# anything on this machine:
#   .deb  unpacked with dpkg-deb -x into a scratch folder; its files, version
#         and lintian's verdict (no error, no warning) are checked, and the
#         unpacked kvcheck must check the sample directory as the build's does;
#   .zip  unpacked into a scratch folder; the kvcheck.exe in it must check the
#         sample as the build's kvcheck.exe does (under wine);
#   .msi  installed under wine in a wine prefix of its own, the installed
#         kvcheck.exe run on the sample, upgraded by a newer build of the
#         installer (which must replace it), then uninstalled: no file of the
#         prefix and no registry entry may be left that was not there before.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash tools/package.sh  # installs what the packages and these tests need
version=$(cat build-pkg/package-version.txt)
msi_version=$(msiinfo export "dist/kvcheck-$version-win64.msi" Property | tr -d '\r' |
  awk -F'\t' '$1 == "ProductVersion" {print $2}')
arch=$(dpkg --print-architecture)
deb=dist/kvcheck_${version}_$arch.deb
zip=dist/kvcheck-$version-win64.zip
msi=dist/kvcheck-$version-win64.msi

[ -f build/build.ninja ] || cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kvcheck kvwrite >/dev/null

work=$(mktemp -d)
export WINEPREFIX="$work/wineprefix"
source tools/wine-env.sh
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
build/tools/kvwrite sample "$work/sample" >/dev/null
win_sample="Z:${work//\//\\}\\sample"

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Runs a program on the sample directory from the scratch folder and keeps
# what it writes: standard output, standard error and the exit status.
run_sample() {  # name, program and its runner, then the sample's path
  local name=$1 status=0; shift
  (cd "$work" && "$@" -s2 >"$work/$name.out" 2>"$work/$name.err") || status=$?
  echo "$status" >"$work/$name.status"
}
same_run() {  # what, name of the reference run, name of the run checked
  if cmp -s "$work/$2.out" "$work/$3.out" && cmp -s "$work/$2.err" "$work/$3.err" &&
    cmp -s "$work/$2.status" "$work/$3.status" && [ -s "$work/$3.out" ]; then
    pass "$1: same output as the build's ($(wc -l <"$work/$3.out") lines, status $(cat "$work/$3.status"))"
  else
    fail "$1: output differs from the build's"; diff "$work/$2.out" "$work/$3.out" | head -20 || true
  fi
}

echo "== $deb"
[ "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = "kvcheck $version" ] && pass "deb: name and version $version" ||
  fail "deb: name or version"
expected="./usr/bin/kvcheck
./usr/share/doc/kvcheck/changelog.gz
./usr/share/doc/kvcheck/copyright
./usr/share/doc/kvcheck/report.schema.json
./usr/share/man/man1/kvcheck.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] && pass "deb: its files, and no kvwrite" || fail "deb: files are"$'\n'"$files"
dpkg-deb -x "$deb" "$work/deb"
zcat "$work/deb/usr/share/man/man1/kvcheck.1.gz" | cmp -s - doc/kvcheck.1 && pass "deb: the manual page" ||
  fail "deb: the manual page is not doc/kvcheck.1"
run_sample linux "$PWD/build/kvcheck" "$work/sample"
run_sample deb "$work/deb/usr/bin/kvcheck" "$work/sample"
same_run "deb: the unpacked kvcheck" linux deb
if lintian_out=$(lintian --allow-root --fail-on error,warning "$deb" 2>&1) && ! grep -q '^[EW]:' <<<"$lintian_out"; then
  pass "deb: lintian reports no error and no warning"
else
  fail "deb: lintian"; echo "$lintian_out"
fi

if [ ! -d "$WINEPREFIX" ]; then
  wine64 wineboot >/dev/null 2>&1  # the prefix of this test alone
  "$wineserver" -w
fi
"$wineserver" -p

echo "== $zip"
files=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
top=kvcheck-$version-win64
[ "$files" = "$top/README.txt $top/kvcheck.exe $top/kvcheck.txt $top/report.schema.json " ] && pass "zip: its files" || fail "zip: files are $files"
mkdir "$work/zip" && (cd "$work/zip" && cmake -E tar xf "$OLDPWD/$zip")
grep -q "kvcheck $version for Windows" "$work/zip/$top/README.txt" && pass "zip: the README names version $version" ||
  fail "zip: the README does not name the version"
run_sample win-build wine64 "$PWD/build-pkg-win/kvcheck.exe" "$win_sample"
run_sample zip wine64 "$work/zip/$top/kvcheck.exe" "$win_sample"
same_run "zip: the unpacked kvcheck.exe" win-build zip

echo "== $msi"
program_files="$WINEPREFIX/drive_c/Program Files/kvcheck"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# What the prefix holds: its files (not the temporary ones) and, read once
# the server has written the registry out, every registry line naming the
# program or its installers.
snapshot() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  {
    (cd "$WINEPREFIX" && find drive_c -path '*/[Tt]emp' -prune -o -type f -print | sort)
    grep -i -h 'kvcheck\|Korvanta' "$WINEPREFIX"/*.reg || true
  } >"$1"
  "$wineserver" -p
}
installed_versions() {
  wine64 reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | grep -i -B4 -A14 'DisplayName *REG_SZ *kvcheck$' |
    awk '$1 == "DisplayVersion" {print $3}' | tr '\n' ' '
}
snapshot "$work/prefix-before"
wine64 msiexec /i "Z:${PWD//\//\\}\\${msi//\//\\}" /qn &&
  pass "msi: installed" || fail "msi: msiexec /i failed"
[ -f "$program_files/kvcheck.exe" ] && [ -f "$program_files/kvcheck.txt" ] && [ -f "$program_files/README.txt" ] &&
  cmp -s "$program_files/report.schema.json" doc/report.schema.json &&
  pass "msi: the files in Program Files" || fail "msi: the files are not in $program_files"
[ "$(installed_versions)" = "$msi_version " ] && pass "msi: installed as version $msi_version" ||
  fail "msi: installed versions are '$(installed_versions)'"
run_sample msi wine64 'C:\Program Files\kvcheck\kvcheck.exe' "$win_sample"
snapshot "$work/prefix-installed"  # the snapshot sees what an install leaves
grep -q 'kvcheck.exe' "$work/prefix-installed" && grep -q -i 'DisplayName.*kvcheck' "$work/prefix-installed" ||
  fail "msi: the installed program is not seen in the prefix's files and registry"
same_run "msi: the installed kvcheck.exe" win-build msi

# The next build's installer: the same source with the next build number and
# the product code that version gets.
next=$(( ${msi_version##*.} + 1 ))
next_version=${msi_version%.*}.$next
cmake -DKV_BUILD_NUMBER=$next build-pkg-win >/dev/null
(cd build-pkg-win && wixl -a x64 -o "$work/next.msi" kvcheck.wxs)
cmake -DKV_BUILD_NUMBER="${version##*.}" build-pkg-win >/dev/null
wine64 msiexec /i "Z:${work//\//\\}\\next.msi" /qn && pass "msi: the next build installed" ||
  fail "msi: msiexec /i of the next build failed"
[ "$(installed_versions)" = "$next_version " ] && pass "msi: the next build replaced the installed one ($next_version)" ||
  fail "msi: after the upgrade, installed versions are '$(installed_versions)'"
[ -f "$program_files/kvcheck.exe" ] || fail "msi: the upgrade left no kvcheck.exe"
wine64 msiexec /x "Z:${work//\//\\}\\next.msi" /qn && pass "msi: uninstalled" || fail "msi: msiexec /x failed"
snapshot "$work/prefix-after"
if diff "$work/prefix-before" "$work/prefix-after"; then
  pass "msi: nothing left behind (files, registry)"
else
  fail "msi: the uninstall left the lines above"
fi

echo "package tests took $(( $(date +%s) - start )) s"
if ((failures)); then echo "$failures package checks failed"; exit 1; fi
echo "all package checks passed"
