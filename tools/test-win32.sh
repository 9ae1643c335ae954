#!/bin/sh
# The Win32 run: builds everything for 32-bit Windows and runs, under Wine,
# the C++ tests one process each (the win32 workflow preset, in out/win32),
# then the JavaScript suite in a real 32-bit node.exe against the module of
# that build, in a copy of the package where it is the prebuilt module
# (tools/win32-package.js, in out/win32/package), then part of it in a
# copy of node.exe of another name. The suite also has a 64-bit
# node.exe (USBKEY_TEST_NODE_X64) for what a 64-bit Windows app meets. Wine
# runs in the checkout's own prefix, out/wine (tools/wine.sh), a 64-bit
# one that runs both, whose server is stopped when we are done.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
wine="$root/tools/wine.sh"
node_dir=$(node "$root/tools/node-dist.js" win32-ia32)
node_x64_dir=$(node "$root/tools/node-dist.js" win32-x64)
module="$root/out/win32/node/addon.node"
# The SDKs that the last step puts in the prefix's system folders go too,
# however the run ends: left there, every later run would load them.
remove_planted() { rm -f ${system16:+"$system16"} ${windows_dir:+"$windows_dir"}; }
# Kills every process of this checkout's prefix, found by its environment.
# Each thread's is read, not only the process's own: a Wine program whose
# first thread has ended shows none there, while its other threads wait
# for a dead server, and nothing could wait for it (seen under load). The
# signal to the process id ends all its threads.
end_prefix_processes() {
  for environ in $(grep -lxzF "WINEPREFIX=$root/out/wine" /proc/[0-9]*/task/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    kill -9 "${pid%%/*}" 2>/dev/null || true
  done
}
# Stopping the server ends the programs connected to it; what the prefix
# still runs then goes too: a console host (conhost.exe) that started as
# the server went stayed behind, waiting, in a load run.
trap 'remove_planted; sh "$wine" wineserver -k >/dev/null 2>&1 || true; end_prefix_processes' EXIT
# A signal ends the run by way of the exit above, which also ends every
# Windows process of the run, the tests' own included.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# One server for the whole run: Wine's own stops a few seconds after its
# last program, and a program that starts just then loses its connection
# ("recvmsg: Connection reset by peer"), as happened on a loaded machine.
# One that runs already (making the prefix leaves one) is not persistent.
# Its first program starts Wine's own services, which then live as long as
# it does: they get no output of ours to hold open.
# Its own output goes to a file, where a crash of it shows (below).
server_log="$root/out/win32/wineserver.log"
start_server() {
  sh "$wine" wineserver -k >/dev/null 2>&1 || true
  sh "$wine" wineserver -w
  mkdir -p "$(dirname "$server_log")"
  : >"$server_log"
  sh "$wine" wineserver -p 2>>"$server_log"
  sh "$wine" wine cmd /c exit </dev/null >/dev/null 2>&1
}
start_server
windows_path() { sh "$wine" winepath -w "$1"; }
# A path as a JavaScript string literal's body.
js_path() { windows_path "$1" | sed 's/\\/\\\\/g'; }
# Shows the report of a test run in file $1. The tests whose fake SDK
# crashes on purpose, by writing to address 0, each make Wine print its own
# line about it ("wine: Unhandled page fault on write access to 00000000 ...
# starting debugger..."), wherever the runner's output then stands: those
# lines are counted at the end instead, and stay in the file. Any other
# crash is shown where it comes.
show_report() {
  tr -d '\r' <"$1" | grep -v "$crash_on_purpose" || true
  crashes=$(tr -d '\r' <"$1" | grep -c "$crash_on_purpose" || true)
  if [ "$crashes" -gt 0 ]; then
    echo "Wine's crash reports: $crashes writes to address 0, which the fake SDKs of the crash tests make on purpose (the lines are in out/win32/$(basename "$1"))"
  fi
}
crash_on_purpose='^wine: Unhandled page fault on write access to 00000000 at address [0-9A-F]* (thread [0-9a-f]*), starting debugger\.\.\.$'
# Checks that the trace in file $1 matches the JavaScript pattern $2.
expect_trace() {
  node -e "
    const trace = require('fs').readFileSync(process.argv[1], 'latin1');
    if (!new RegExp(process.argv[2]).test(trace)) {
      console.error('unexpected trace: ' + JSON.stringify(trace));
      process.exit(1);
    }
    console.log('ok: ' + JSON.stringify(trace));" "$1" "$2"
}
# The node-gyp of this side's npm, for the install step's compile in a prefix
# that has neither Python nor Visual Studio.
node_gyp=$(node -p "require(process.argv[1]).nodeGypScript()" "$root/scripts/build.js")
# Runs a node.exe ($2, with the arguments that follow) under Wine, with the
# suite's modules and programs, into the report file $1, since node.exe
# cannot write to a pipe that Wine hands it from the Unix side; then shows
# the report and fails as the run did.
#
# Wine 8.0's server crashes during this suite now and then, more often on
# a loaded machine (3 of 12 runs one day here; in one load run, 4 crashes
# in 20 runs, two of them in one run): a segmentation fault while it wakes the
# threads that wait on an event. Its programs then wait for it forever.
# That is no test's fault, so the suite runs again with a new server, and
# says so, up to 3 times in all; a third crash fails the run.
suite_report() {
  report=$1
  shift
  attempt=1
  while :; do
    status=0
    run_suite "$@" || status=$?
    server_crashed || break
    mv "$report" "$report.server-crash-$attempt"
    echo "Wine's server crashed during the suite (\"$(cat "$server_log")\"), a fault of Wine's own; its report is in out/win32/$(basename "$report").server-crash-$attempt."
    if [ "$attempt" -ge 3 ]; then
      status=1
      break
    fi
    attempt=$((attempt + 1))
    echo "The suite runs again with a new server (attempt $attempt of 3)."
    start_server
  done
  if [ -f "$report" ]; then
    show_report "$report"
  else
    show_report "$report.server-crash-$attempt"
  fi
  return $status
}
server_crashed() { grep -q 'wineserver crashed' "$server_log"; }
# Runs the suite into $report; when the server crashes, ends what runs in
# the prefix, which the server can no longer do.
run_suite() {
  USBKEY_ADDON=$(windows_path "$module") \
  USBKEY_NATIVE_BUILD=$(windows_path "$root/out/win32") \
  USBKEY_TEST_NODE_X64=$(windows_path "$node_x64_dir/bin/node.exe") \
  USBKEY_TEST_NODE_GYP=$(windows_path "$node_gyp") \
    sh "$wine" wine "$@" </dev/null >"$report" 2>&1 &
  suite=$!
  while kill -0 "$suite" 2>/dev/null; do
    if server_crashed; then
      end_prefix_processes
      break
    fi
    sleep 1
  done
  wait "$suite"
}
# The bound on a node.exe run of one init, Wine's slow start included.
single_run_bound=120
# The bound on a test file, which outlasts every bound of its tests
# together, and on the second run of three files; both grow with the load
# factor of the tests' bounds (test/js/support.js).
file_bound=$(node -p "600000 * (Number(process.env.USBKEY_TEST_LOAD_FACTOR) || 1)")
app_run_bound=$(node -p "900000 * (Number(process.env.USBKEY_TEST_LOAD_FACTOR) || 1)")
cd "$root"

echo "== the Win32 build, and its C++ tests under Wine"
node "$root/tools/cmake-build.js" win32
package=$(node "$root/tools/win32-package.js")
cd "$package"

echo "== a 64-bit node.exe $(basename "$node_x64_dir") and the 32-bit one in the prefix"
arches="$root/out/win32/arches.txt"
for exe in "$node_x64_dir/bin/node.exe" "$node_dir/bin/node.exe"; do
  timeout "$single_run_bound" sh "$wine" wine "$exe" -p process.arch </dev/null
done >"$arches" 2>&1
expect_trace "$arches" '^x64\r?\nia32\r?\n$'

echo "== whether a host can start under Wine"
# When none can, the host tests stop with this one reason instead of each
# waiting out its bound (test/js/host-check.js). node.exe cannot write to a
# pipe that Wine hands it from the Unix side, so its report goes to a file.
check="$root/out/win32/host-check.txt"
sh "$wine" wine "$node_dir/bin/node.exe" test/js/host-check.js </dev/null >"$check" 2>&1 || true
USBKEY_TEST_HOST_CHECK=$(tr -d '\r' <"$check")
export USBKEY_TEST_HOST_CHECK="${USBKEY_TEST_HOST_CHECK:-the host check printed nothing}"
echo "$USBKEY_TEST_HOST_CHECK"

echo "== JavaScript tests in node.exe $(basename "$node_dir") (ia32) under Wine"
suite_report "$root/out/win32/js-tests.log" \
  "$node_dir/bin/node.exe" --test --test-timeout="$file_bound" --test-reporter=spec test/js/*.test.js

echo "== the module in a copy of node.exe named app.exe, no node.exe in reach"
# The modules import Node's API from "node.exe" on its first call, and their
# hook hands back the running program for it: without the hook, a program
# of another name fails to load them, or Wine loads a second node.exe found
# on the search path. The suites' children are app.exe too.
app="$root/out/win32/app/app.exe"
mkdir -p "$(dirname "$app")" && cp "$node_dir/bin/node.exe" "$app"
suite_report "$root/out/win32/app-tests.log" "$app" -e "
    if (!/[\\\\/]app\\.exe\$/.test(process.execPath)) throw new Error('running in ' + process.execPath);
    require('node:child_process').execFileSync(process.execPath, ['--test', '--test-timeout=$file_bound',
      '--test-reporter=spec', 'test/js/usb_key_access.test.js', 'test/js/host.test.js',
      'test/js/loading.test.js'], { stdio: 'inherit', timeout: $app_run_bound });"

echo "== node.exe started by Wine, standard output in text mode"
# A process that libuv starts gets its standard output in binary mode, so
# the suite sees "\n" line ends; one that the system starts directly has it
# in text mode, where each trace line must end in CR LF.
trace="$root/out/win32/text-mode-trace.txt"
control=$(js_path "$root/out/win32/node/fake_sdk_control.node")
addon=$(js_path "$module")
WINEPATH=$(windows_path "$root/out/win32/sdk/full") timeout "$single_run_bound" \
  sh "$wine" wine "$node_dir/bin/node.exe" -e "
  const fake = require('$control');
  fake.setDrives('E');
  fake.setKey('E', 'text mode');
  require('$addon').init();" </dev/null >"$trace" 2>&1
expect_trace "$trace" '^drives:[0-9A-F]{8}\r\ndata:text mode\r\n$'

echo "== an SDK in the 16-bit system folder is loaded, before one in the Windows folder"
# Run alone, after the suite: while the files lie there every other run
# would find them before its own SDK.
system16="$(sh "$wine" winepath -u 'C:\windows\system')/USBKeySDK.dll"
windows_dir="$(sh "$wine" winepath -u 'C:\windows')/USBKeySDK.dll"
cp "$root/out/win32/sdk/full/USBKeySDK.dll" "$system16"
cp "$root/out/win32/sdk/no_init_sdk/USBKeySDK.dll" "$windows_dir"
trace="$root/out/win32/system16-trace.txt"
(cd "$root/out/win32/sdk/missing" && timeout "$single_run_bound" \
  sh "$wine" wine "$node_dir/bin/node.exe" -e "require('$addon').init()" </dev/null >"$trace" 2>&1) || true
remove_planted
expect_trace "$trace" '^drives:[0-9A-F]{8}\r\n$'
[ "$USBKEY_TEST_HOST_CHECK" = ok ] || { echo "$USBKEY_TEST_HOST_CHECK" >&2; exit 1; }
