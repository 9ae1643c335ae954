'use strict';
// Preloaded into the host's child process by the benchmark (NODE_OPTIONS):
// once init has run, fires numbered arrivals from an SDK thread of the fake
// SDK, then writes when each entered the handler (steady clock, ns) to the
// file that USBKEY_BENCH_STAMPS names.
const fs = require('fs');
const { isMainThread } = require('worker_threads');

// NODE_OPTIONS preloads this into the child's watchdog thread too, where
// it has nothing to do.
if (isMainThread) {
  const { control, stamps, count, gapMicros } = JSON.parse(process.env.USBKEY_BENCH_HOST);
  const fake = require(control);

  setTimeout(function fire() {
    fake.startTimedRun(count, gapMicros, 1, 0);
    const done = setInterval(() => {
      if (!fake.timedRunDone()) return;
      clearInterval(done);
      const { entered } = fake.timedRunStamps(count);
      fs.writeFileSync(stamps, JSON.stringify(Array.from(entered, String)));
    }, 10);
  }, 1000);
}
