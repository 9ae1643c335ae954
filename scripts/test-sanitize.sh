#!/bin/sh
# Runs the tests under sanitizers: the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the JavaScript suite against an addon built
# with both, loaded into Node with the sanitizer's runtime preloaded; then the
# C++ tests with ThreadSanitizer. Every sanitizer halts on its first report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
node_include=$(node -p "require('path').resolve(process.execPath, '../../include/node')")

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: C++ tests"
cmake -S "$root" -B "$root/out/asan" -DUSBKEY_SANITIZE=address,undefined \
  -DUSBKEY_NODE_INCLUDE_DIR="$node_include" >/dev/null
cmake --build "$root/out/asan" --parallel
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  ctest --test-dir "$root/out/asan" --output-on-failure --parallel 4

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: JavaScript tests"
# Node itself is not built with the sanitizer; its own allocations that live
# until exit are not leaks of ours, so leak detection is off here.
LD_PRELOAD=$(gcc -print-file-name=libasan.so) \
ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
USBKEY_ADDON="$root/out/asan/node/addon.node" \
USBKEY_NATIVE_BUILD="$root/out/asan" \
  node --test "$root"/test/js/*.test.js

echo "== ThreadSanitizer: C++ tests"
cmake -S "$root" -B "$root/out/tsan" -DUSBKEY_SANITIZE=thread >/dev/null
cmake --build "$root/out/tsan" --parallel
ctest --test-dir "$root/out/tsan" --output-on-failure --parallel 4
