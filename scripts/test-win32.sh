#!/bin/sh
# Builds the addon's core, its C++ tests and the fake SDK DLLs for 32-bit
# Windows with MinGW-w64, and runs the tests under Wine, one process each.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/out/win32"
export WINEDEBUG=-all
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
cmake --build "$build" --parallel
# Wine creates its prefix on first start; do it once before the tests run
# side by side.
# side by side, with its output away from ours: the server it leaves running
# would otherwise hold our output open. It is stopped when we are done.
wineboot --init </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$build" --output-on-failure --parallel 4
