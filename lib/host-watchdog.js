'use strict';
// The watchdog thread of the host's child: ends the child when the parent
// is gone, even while the child's main thread is held up in the SDK. A
// parent that ended leaves its child to another parent (POSIX), or is no
// longer there to be signalled (Windows).
const { workerData } = require('worker_threads');
const endChild = require('./host-child-end');

const { parentPid, parentAtStart, intervalMs } = workerData;

function parentGone() {
  if (process.ppid !== parentAtStart) return true;
  try {
    process.kill(parentPid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
}

setInterval(() => {
  if (parentGone()) endChild();
}, intervalMs);
