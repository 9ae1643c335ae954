#!/bin/sh
# Builds the libFuzzer targets (the fuzz workflow preset: the pinned LLVM's
# clang) and runs each for a bounded time:
#   scripts/fuzz.sh [seconds per target]   (default 20)
# New inputs go to out/fuzz/corpus; the seeds in test/fuzz/corpus stay as
# they are.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/out/fuzz"
seconds=${1:-20}
cd "$root"
node "$root/scripts/native-build.js" fuzz
export LD_LIBRARY_PATH="$build/sdk/full"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in key_data_cache drive_scan handler; do
  mkdir -p "$build/corpus/$target"
  log="$build/fuzz_$target.log"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/$target-" "$build/corpus/$target" \
      "$root/test/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target found a failing input; see $log"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz_$target: $runs inputs in $seconds s, no finding"
done
