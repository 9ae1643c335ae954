'use strict';
// The processes of a test run, found by a tag in their environment: every
// process that a test starts inherits it, and passes it on to those it
// starts in turn, whatever process group or parent they have by then. A
// test's own tag ends its processes when the test ends, its test file's
// those of the file, the run's whatever is left at the run's end.
//
// Linux only: /proc shows each process's environment. Under Wine, /proc is
// the Unix one, of other process ids; the Win32 run stops Wine's server of
// its prefix, and every Windows process with it.
const fs = require('node:fs');

const tagVariable = 'USBKEY_TEST_PROCESS';

// The ids of the processes whose tag is `tag` or begins with `tag` and "/".
function tagged(tag) {
  if (process.platform !== 'linux') return [];
  const exact = Buffer.from(`${tagVariable}=${tag}\0`);
  const within = Buffer.from(`${tagVariable}=${tag}/`);
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    let environment;
    try {
      environment = fs.readFileSync(`/proc/${pid}/environ`);
    } catch {
      continue;
    }
    if (environment.includes(exact) || environment.includes(within)) found.push(pid);
  }
  return found;
}

// The process group of `pid`, or null when it is gone.
function processGroup(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  } catch {
    return null;
  }
}

// Ends every process of `tag`, and the whole process group of each that
// leads one of its own: a group can hold processes that were started with
// an environment of their own. Returns the ids it found.
function endTagged(tag) {
  const ownGroup = processGroup(process.pid);
  const found = tagged(tag);
  for (const pid of found) {
    const group = processGroup(pid);
    try {
      process.kill(group === pid && group !== ownGroup ? -pid : pid, 'SIGKILL');
    } catch {
      // It ended meanwhile.
    }
  }
  return found;
}

module.exports = { endTagged, tagVariable };
