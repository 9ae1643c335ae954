#!/bin/sh
# Runs a Wine command (wine, winepath, wineserver) in this checkout's own
# Wine prefix, out/wine, so that the Win32 run never changes the developer's
# own Wine setup or stops their other Wine programs, and checkouts side by
# side each have their own server:
#   scripts/wine.sh wine node.exe ...    scripts/wine.sh winepath -w FILE
# The prefix is made on first use, under a lock, for the tests that start
# side by side; Node 22 refuses Wine's default Windows version, so it is set
# to Windows 10. Wine's own output of that goes away from ours: the server it
# leaves running would otherwise hold our output open.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/out/wine"
export WINEDEBUG="${WINEDEBUG:--all}"
ready="$WINEPREFIX/.usbkey-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$root/out"
  (
    flock -w 300 9
    if [ ! -f "$ready" ]; then
      wineboot --init </dev/null >/dev/null 2>&1 || true
      winecfg -v win10 </dev/null >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$root/out/wine.lock"
fi
exec "$@"
