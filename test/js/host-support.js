'use strict';
// What the host's tests share: temporary folders, bounded waits for
// events, and parent processes of their own that use the host.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  loadFactor, next, root, tempFolder, test: plainTest, testTimeoutMs, waitMs,
} = require('./support');
const { checkVariable, hostProblem } = require('./host-check');

const hostModule = path.join(root, 'host.js');

// test() for a test that starts a host: when no host can start here
// (host-check.js), the first such test of this file fails with the reason,
// and the others are skipped at once.
let problemShown = false;
function test(name, options, fn) {
  if (typeof options === 'function') return test(name, {}, options);
  return plainTest(name, options, async (t) => {
    const problem = await hostProblem();
    if (problem) {
      // Handed over by the test script, which shows it itself.
      if (problemShown || process.env[checkVariable]) return t.skip(problem);
      problemShown = true;
      throw new Error(problem);
    }
    return fn(t);
  });
}
const hostClassModule = path.join(root, 'lib', 'host', 'parent.js');
const { defaultTimeouts } = require(path.join(root, 'lib', 'host', 'parent-options.js'));

// The host's own time limits, grown by the load factor as every bound of
// the tests is: a child that Wine or a busy machine starts slowly is no
// hang. A test of a limit gives its own.
const hostLimits = Object.fromEntries(Object.entries(defaultTimeouts).map(([name, ms]) => [name, ms * loadFactor]));

// The host's open(), with those limits unless the test gives others.
function open(options) {
  return require(hostModule).open({ ...hostLimits, ...options });
}

// The first value for which `wanted` holds, or a failure after `ms`.
function nextWhere(emitter, event, wanted, ms = waitMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${event}: none wanted within ${ms} ms`)), ms);
    emitter.on(event, function listener(value) {
      if (!wanted(value)) return;
      clearTimeout(timer);
      emitter.off(event, listener);
      resolve(value);
    });
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `promise`, or a failure if it has not settled within `ms`.
function bounded(promise, ms = waitMs, what = 'promise') {
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not settle within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Whether a process runs; one that ended and waits for its parent to
// collect it does not. Its first thread is a zombie as soon as it has
// ended, while the others may still be ending, its files still open.
// Under Wine, /proc is the Unix one, of other process ids.
function alive(pid) {
  if (process.platform === 'linux') {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z' || fs.readdirSync(`/proc/${pid}/task`).length > 1;
    } catch {
      return false;
    }
  }
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Waits until `pid` has ended, for `ms` at most; returns how long it took,
// or Infinity.
async function ended(pid, ms) {
  const start = Date.now();
  while (alive(pid)) {
    if (Date.now() - start > ms) return Infinity;
    await delay(20);
  }
  return Date.now() - start;
}

// Runs `code` in a parent process of its own, with `open` (the one above)
// and `UsbKeyHost` at hand; it is ended when the test ends. `result` settles with its exit
// and output, or fails after `ms`, within the test's own bound.
function parentProcess(t, code, {
  env = process.env, cwd, detached = false, args = [], ms = testTimeoutMs * 0.8,
} = {}) {
  const script = [
    `const { open: hostOpen } = require(${JSON.stringify(hostModule)});`,
    `const open = (options) => hostOpen({ ...${JSON.stringify(hostLimits)}, ...options });`,
    `const { UsbKeyHost } = require(${JSON.stringify(hostClassModule)});`,
    code,
  ].join('\n');
  const parent = spawn(process.execPath, [...args, '-e', script],
    { env, cwd, detached, stdio: ['ignore', 'pipe', 'pipe'] });
  let exited = false;
  // A parent of its own process group is ended with the group. It may have
  // ended already, its output not yet closed.
  t.after(() => {
    if (exited) return;
    try {
      process.kill(detached ? -parent.pid : parent.pid, 'SIGKILL');
    } catch (error) {
      if (error.code !== 'ESRCH') throw error;
    }
  });
  let stdout = '';
  let stderr = '';
  parent.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
  parent.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
  parent.result = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`parent did not end in ${ms} ms: ${stdout} ${stderr}`)), ms);
    parent.on('close', (status, signal) => {
      exited = true;
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
  parent.result.catch(() => {});
  // The first line of its stdout, or a failure after `ms`.
  parent.firstLine = (lineMs = waitMs) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line in ${lineMs} ms: ${stderr}`)), lineMs);
    const look = () => {
      if (!stdout.includes('\n')) return;
      clearTimeout(timer);
      parent.stdout.off('data', look);
      resolve(stdout.slice(0, stdout.indexOf('\n')));
    };
    parent.stdout.on('data', look);
    look();
  });
  return parent;
}

module.exports = {
  alive, bounded, delay, ended, hostClassModule, next, nextWhere, open, parentProcess, tempFolder, test,
};
