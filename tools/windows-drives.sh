#!/usr/bin/env bash
# Walk mode "*" of kvcheck.exe under wine: gives the wine prefix a fixed
# drive F:, a network drive N: and a CD-ROM drive R:, each holding a
# directory with a configuration file, takes away drive Z: (the host's whole
# file system, too large to walk here), and checks that "*" walks the fixed
# and network drives (and C:) and leaves the CD-ROM out. The prefix is put
# back as it was afterwards.
# usage: tools/windows-drives.sh WINDOWS_BUILD_DIR SAMPLE_CONFIG_FILE
# (WINEPREFIX set, wine on PATH)
set -euo pipefail
win_build=$1
config=$2
: "${WINEPREFIX:?}"
devices=$WINEPREFIX/dosdevices
wineserver=$(command -v wineserver)
work=$(mktemp -d)
z_target=$(readlink "$devices/z:" || true)

restore() {
  "$wineserver" -k 2>/dev/null || true
  rm -f "$devices/f:" "$devices/n:" "$devices/r:" "$WINEPREFIX/drive_c/kvcheck.exe"
  [ -z "$z_target" ] || ln -sfn "$z_target" "$devices/z:"
  wine64 reg delete 'HKLM\Software\Wine\Drives' /v n: /f >/dev/null 2>&1 || true
  wine64 reg delete 'HKLM\Software\Wine\Drives' /v r: /f >/dev/null 2>&1 || true
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -p
  rm -rf "$work"
}
trap restore EXIT

for d in fixed net cd; do
  mkdir -p "$work/$d/pay"
  cp "$config" "$work/$d/pay/kvconfig.dat"
done
"$wineserver" -k 2>/dev/null || true
rm -f "$devices/z:"
ln -s "$work/fixed" "$devices/f:"
ln -s "$work/net" "$devices/n:"
ln -s "$work/cd" "$devices/r:"
wine64 reg add 'HKLM\Software\Wine\Drives' /v n: /d network /f >/dev/null
wine64 reg add 'HKLM\Software\Wine\Drives' /v r: /d cdrom /f >/dev/null
"$wineserver" -k  # the drive types are read when the server starts
"$wineserver" -p
cp "$win_build/kvcheck.exe" "$WINEPREFIX/drive_c/kvcheck.exe"
status=0
(cd "$work" && wine64 'C:\kvcheck.exe' -l2 -s0 '*' >"$work/out" 2>/dev/null) || status=$?
# C: is the prefix's own drive: what it holds (a test's temporary files
# among them) is walked too but is not this check's to judge; the drives
# made here are. A run that found errors there still ends with status 1.
headings=$(tr -d '\r' <"$work/out" | grep -E '^[A-Z]:\\' | grep -v '^C:' || true)
expected=$'F:\\pay\nN:\\pay'
if [[ ( $status == 0 || $status == 1 ) && $headings == "$expected" ]]; then
  echo "same: walk of every drive (fixed F: and network N: walked, CD-ROM R: left out)"
else
  echo "DIFFERENT: walk of every drive (status $status), directories found:"
  echo "$headings"
  exit 1
fi
