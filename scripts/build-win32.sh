#!/bin/sh
# Cross-builds for 32-bit Windows with MinGW-w64 (and clang for the files
# that use V8): the addon as build/win32-ia32/addon.node, the simulator as
# simulator/build/win32-ia32/USBKeySDK.dll, and in out/win32 the C++ tests,
# the fake SDK DLLs and the test modules.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
node_dir=$(sh "$root/scripts/win32-node.sh")
cmake -S "$root" -B "$root/out/win32" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DUSBKEY_WIN32_NODE_DIR="$node_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/out/win32" --parallel
