#!/bin/sh
# The Win32 run: builds everything for 32-bit Windows (scripts/build-win32.sh)
# and runs, under Wine, the C++ tests one process each, then the JavaScript
# suite in a real 32-bit node.exe against the prebuilt module that the
# package ships, made from that build (scripts/prebuild.js).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
node "$root/scripts/prebuild.js" win32-ia32
node_dir=$(sh "$root/scripts/win32-node.sh")
export WINEDEBUG=-all

# Wine creates its prefix on first start; do it once before the tests run
# side by side, with its output away from ours: the server it leaves running
# would otherwise hold our output open. Node 22 refuses Wine's default
# Windows version. The server is stopped when we are done.
wineboot --init </dev/null >/dev/null 2>&1 || true
winecfg -v win10 </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== C++ tests under Wine"
ctest --test-dir "$root/out/win32" --output-on-failure --parallel 4

echo "== JavaScript tests in node.exe $(basename "$node_dir") (ia32) under Wine"
# node.exe cannot write to a pipe that Wine hands it from the Unix side, so
# its report goes to a file.
report="$root/out/win32/js-tests.log"
status=0
cd "$root"
USBKEY_ADDON=$(winepath -w "$(ls "$root"/prebuilds/win32-ia32/node.abi*.node)") \
USBKEY_NATIVE_BUILD=$(winepath -w "$root/out/win32") \
  wine "$node_dir/bin/node.exe" --test --test-timeout=600000 --test-reporter=spec test/js/*.test.js \
  </dev/null >"$report" 2>&1 || status=$?
tr -d '\r' <"$report"
[ $status -eq 0 ] || exit $status

echo "== node.exe started by Wine, standard output in text mode"
# A process that libuv starts gets its standard output in binary mode, so
# the suite sees "\n" line ends; one that the system starts directly has it
# in text mode, where each trace line must end in CR LF.
trace="$root/out/win32/text-mode-trace.txt"
control=$(winepath -w "$root/out/win32/node/fake_sdk_control.node" | sed 's/\\/\\\\/g')
addon=$(winepath -w "$root/build/win32-ia32/addon.node" | sed 's/\\/\\\\/g')
WINEPATH=$(winepath -w "$root/out/win32/sdk/full") wine "$node_dir/bin/node.exe" -e "
  const fake = require('$control');
  fake.setDrives('E');
  fake.setKey('E', 'text mode');
  require('$addon').init();" </dev/null >"$trace" 2>&1
node -e "
  const trace = require('fs').readFileSync(process.argv[1], 'latin1');
  if (!/^drives:[0-9A-F]{8}\r\ndata:text mode\r\n\$/.test(trace)) {
    console.error('unexpected trace: ' + JSON.stringify(trace));
    process.exit(1);
  }
  console.log('ok: ' + JSON.stringify(trace));" "$trace"

echo "== an SDK in the 16-bit system folder is loaded, before one in the Windows folder"
# Run alone, after the suite: while the files lie there every other run
# would find them before its own SDK.
system16="$(winepath -u 'C:\windows\system')/USBKeySDK.dll"
windows_dir="$(winepath -u 'C:\windows')/USBKeySDK.dll"
cp "$root/out/win32/sdk/full/USBKeySDK.dll" "$system16"
cp "$root/out/win32/sdk/no_init_sdk/USBKeySDK.dll" "$windows_dir"
trace="$root/out/win32/system16-trace.txt"
(cd "$root/out/win32/sdk/missing" && wine "$node_dir/bin/node.exe" -e "require('$addon').init()" \
  </dev/null >"$trace" 2>&1) || true
rm -f "$system16" "$windows_dir"
node -e "
  const trace = require('fs').readFileSync(process.argv[1], 'latin1');
  if (!/^drives:[0-9A-F]{8}\r\n\$/.test(trace)) {
    console.error('unexpected trace: ' + JSON.stringify(trace));
    process.exit(1);
  }
  console.log('ok: ' + JSON.stringify(trace));" "$trace"

echo "== a Windows build for another architecture than ia32 stops at once"
# The SDK is a 32-bit DLL; a module for x64 would load and then fail at
# every init. Its first compile error must say what to do.
message=$(echo '#include "usb_key_sdk.h"' | clang --target=x86_64-pc-windows-msvc \
  -std=c++17 -nostdinc++ -isystem /usr/lib/llvm-14/include/c++/v1 \
  -isystem /usr/i686-w64-mingw32/include -D_LIBCPP_NO_VCRUNTIME -D__CRT__NO_INLINE \
  -include "$root/cmake/msvc_abi_prelude.h" -I"$root/src" -fsyntax-only -x c++ - 2>&1 || true)
if ! echo "$message" | grep -q 'build this addon for ia32 (node-gyp rebuild --arch=ia32'; then
  echo "no architecture message in: $message"
  exit 1
fi
echo "ok: $(echo "$message" | grep -m1 -o 'The USB key SDK is a 32-bit DLL[^"]*')"
