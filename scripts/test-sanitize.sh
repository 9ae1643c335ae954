#!/bin/sh
# Runs the tests under sanitizers: the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan workflow preset), then the JavaScript
# suite against an addon built with both, loaded into Node with the
# sanitizer's runtime preloaded; then the C++ tests with ThreadSanitizer
# (the tsan workflow preset). Every sanitizer halts on its first report.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
node=$(command -v node)

# The hosts that the JavaScript suite starts load the package's own module
# and simulator: built first, as npm test builds them, so that a fresh clone
# (npm install --ignore-scripts) has them and no run takes stale ones.
echo "== The addon and the simulator SDK (node-gyp)"
"$node" "$root/scripts/build.js"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: C++ tests"
"$node" "$root/scripts/native-build.js" asan

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: JavaScript tests"
# Node itself is not built with the sanitizer; its own allocations that live
# until exit are not leaks of ours, so leak detection is off here.
LD_PRELOAD=$(gcc -print-file-name=libasan.so) \
ASAN_OPTIONS=halt_on_error=1:detect_leaks=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
USBKEY_ADDON="$root/out/asan/node/addon.node" \
USBKEY_NATIVE_BUILD="$root/out/asan" \
  "$node" --test "$root"/test/js/*.test.js

echo "== ThreadSanitizer: C++ tests"
"$node" "$root/scripts/native-build.js" tsan
