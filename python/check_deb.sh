#!/usr/bin/env bash
# python3-xantnlm as Debian installs it, checked from the packages that make
# deb left in PACKAGES: what it holds and depends on, then the module
# imported from the unpacked package, loading the unpacked libxantnlm.so.1
# by its soname (no XANTNLM_LIBRARY), and used: an open refused by a deny
# mode, a lock, the listing through the unpacked xantctl.
#
#   python/check_deb.sh PACKAGES SCRATCH
set -euo pipefail

packages=$(cd "$1" && pwd)
scratch=$2

fail() {
  echo "FAIL: python3-xantnlm: $*" >&2
  exit 1
}

deb=$(ls "$packages"/python3-xantnlm_*_all.deb 2>/dev/null | head -n1)
[[ -n "$deb" ]] || fail "no python3-xantnlm package in $packages"
lib_deb=$(ls "$packages"/libxantnlm[0-9]*_*.deb | grep -v dbgsym | head -n1)
tools_deb=$(ls "$packages"/xantnlm-tools_*.deb | grep -v dbgsym | head -n1)

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libxantnlm1* ]] || fail "depends on '$depends', without libxantnlm1"
[[ $depends == *python3* ]] || fail "depends on '$depends', without python3"
listing=$(dpkg-deb -c "$deb")
for file in __init__.py _lib.py py.typed; do
  grep -q "/usr/lib/python3/dist-packages/xantnlm/$file\$" <<<"$listing" || fail "lacks $file"
done
! grep -Eq '\.pyc$|__pycache__' <<<"$listing" || fail "holds byte code: $listing"

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
for package in "$deb" "$lib_deb" "$tools_deb"; do
  dpkg -x "$package" "$scratch/root"
done
libdir=$(dirname "$(find "$scratch/root" -name libxantnlm.so.1 | head -n1)")

cat >"$scratch/prefs.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>DB_Location</key>
	<string>$scratch/nlm.db</string>
	<key>DB_INIT_SIZE</key>
	<integer>65536</integer>
</dict>
</plist>
PLIST

env -u XANTNLM_LIBRARY -u XANTNLM_XANTCTL -u PYTHONPATH \
  PYTHONDONTWRITEBYTECODE=1 LD_LIBRARY_PATH="$libdir" PATH="$scratch/root/usr/bin:$PATH" \
  XANT_PREFS="$scratch/prefs.plist" SCRATCH="$scratch" \
  /usr/bin/python3 -I -S -c '
import os, sys
sys.path.insert(0, os.environ["SCRATCH"] + "/root/usr/lib/python3/dist-packages")
import xantnlm
assert xantnlm.__file__.startswith(os.environ["SCRATCH"]), xantnlm.__file__
target = os.environ["SCRATCH"] + "/file"
with xantnlm.open(target, "rw", deny="w", create=True, session=1) as f:
    try:
        xantnlm.open(target, "rw", session=2)
        raise SystemExit("an open under a deny mode was granted")
    except xantnlm.OpenDeniedError as error:
        assert error.name == "XantOpenDenied", error
    with f.lock(0, 100, write=True):
        rows = xantnlm.status(target)
        assert {row["type"] for row in rows} == {"DENY-WRITE", "WRITE"}, rows
loaded = [line.split()[-1] for line in open("/proc/self/maps") if "libxantnlm.so" in line]
assert loaded and all(path.startswith(os.environ["SCRATCH"]) for path in loaded), loaded
print("python3-xantnlm: the installed module works, on", xantnlm.library_version())
' || fail "the unpacked module does not work"
