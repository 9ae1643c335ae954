#!/bin/sh
# Runs a Wine command (wine, winepath, wineserver) in this checkout's own
# Wine prefix, out/wine, so that the Win32 run never changes the developer's
# own Wine setup or stops their other Wine programs, and checkouts side by
# side each have their own server:
#   scripts/wine.sh wine node.exe ...    scripts/wine.sh winepath -w FILE
# The prefix is a 64-bit one, which runs 32-bit and 64-bit programs alike
# (WoW64), so that a 64-bit node.exe can start the 32-bit one. It is made on
# first use, under a lock, for the tests that start side by side; one left
# by an older checkout, a 32-bit one, is made again. Node 22 refuses Wine's
# default Windows version, so it is set to Windows 10. Wine's own output of
# that goes away from ours: the server it leaves running would otherwise
# hold our output open.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$root/out/wine"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Debian's wine64 puts its loader here, with no command on PATH; `wine`
# itself starts 32-bit programs and hands 64-bit ones to it.
wine64=/usr/lib/wine/wine64
ready="$WINEPREFIX/.usbkey-ready-win64"
if [ ! -f "$ready" ]; then
  mkdir -p "$root/out"
  (
    flock -w 300 9
    if [ ! -f "$ready" ]; then
      if [ -d "$WINEPREFIX" ]; then
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
      fi
      "$wine64" wineboot --init </dev/null >/dev/null 2>&1 || true
      "$wine64" winecfg -v win10 </dev/null >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$root/out/wine.lock"
fi
# A program that crashes (the crash tests' fake SDKs do, on purpose) would
# start Wine's debugger, winedbg, and stay until it has attached and
# written its report, seconds under load; with no debugger named it ends at
# once. Wine still prints its one line about the crash.
no_debugger="$WINEPREFIX/.usbkey-no-debugger"
if [ ! -f "$no_debugger" ]; then
  (
    flock -w 300 9
    if [ ! -f "$no_debugger" ]; then
      for view in 'Microsoft' 'Wow6432Node\Microsoft'; do
        "$wine64" reg add "HKLM\\Software\\$view\\Windows NT\\CurrentVersion\\AeDebug" \
          /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
      done
      touch "$no_debugger"
    fi
  ) 9>"$root/out/wine.lock"
fi
exec "$@"
