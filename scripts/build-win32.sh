#!/bin/sh
# Cross-builds for 32-bit Windows (the win32 preset): the addon as
# build/win32-ia32/addon.node, the simulator as
# simulator/build/win32-ia32/USBKeySDK.dll, and in out/win32 the C++ tests,
# the fake SDK DLLs and the test modules. The configure fetches node.exe
# and its headers once (scripts/win32-node.sh).
set -eu
cd "$(dirname "$0")/.."
cmake --preset win32 >/dev/null
cmake --build --preset win32 --parallel
