'use strict';
// Runs a piece of JavaScript against the addon in a child process, so that
// each run starts with a freshly loaded module and its standard output can be
// compared byte for byte. The fake SDK variant is chosen with the library
// search path, as a user's system would choose the vendor's library.
//
// The same suite runs in a Windows node.exe (tools/test-win32.sh), with
// the modules of the Win32 build: USBKEY_ADDON and USBKEY_NATIVE_BUILD name
// them.
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const nodeTest = require('node:test');
const { searchPathName } = require('../../lib/host/parent-spawn');
const { endTagged, tagVariable } = require('./processes');

const root = path.join(__dirname, '..', '..');
const isWindows = process.platform === 'win32';
// Whether the suite runs under the sanitizers (scripts/test-sanitize.sh).
const sanitized = Boolean(process.env.ASAN_OPTIONS);

// How many times longer than on a quiet Linux machine anything may take
// here, the one factor of every bound of the suites: the machine's load,
// USBKEY_TEST_LOAD_FACTOR (1 unless set; npm run test:load sets it), or
// the load the system reports when it is higher (Windows reports none),
// as other work on the machine slows every start of a process; times
// Wine's, which starts a process slowly, times the sanitizers', which slow
// every allocation.
// A whole number, as the bounds go to timers and to the child_process
// options, which take whole milliseconds only.
const reportedLoad = os.loadavg()[0] / os.cpus().length;
const loadFactor = Math.ceil(Math.max(Number(process.env.USBKEY_TEST_LOAD_FACTOR) || 1, reportedLoad))
  * (isWindows ? 6 : 1) * (sanitized ? 2 : 1);
// How a child ends whose fake SDK stores through a null pointer: on
// Windows with the access violation's code; elsewhere by SIGSEGV, unless
// the sanitizers catch the store first and end it with their exit code.
const crashExit = isWindows ? { exitCode: 0xC0000005, signal: null }
  : sanitized ? { exitCode: 1, signal: null } : { exitCode: null, signal: 'SIGSEGV' };
// How long a test waits for a child process to end: every test here takes
// under three seconds on a quiet Linux machine. A host that never gets
// ready fails each test that waits for it within about this bound.
const childTimeoutMs = 10000 * loadFactor;
// How long a test waits for one event of a child or a host: half that, so
// that the wait's own failure, which says what did come, is the one shown.
const waitMs = childTimeoutMs / 2;
// How long one test may take in all, its cases included: the bound of the
// waits that have none of their own.
const testTimeoutMs = 2 * childTimeoutMs;

// The processes that this file's tests start carry its tag, or a test's
// tag below it (processes.js), and end with the test or with this process.
const fileTag = `${process.env[tagVariable] || 'test'}/${process.pid}`;
process.env[tagVariable] = fileTag;
process.on('exit', () => endTagged(fileTag));
let testsStarted = 0;
// The temporary folders of the test that runs now (tempFolder()).
let testFolders = null;

// A temporary folder, removed with its contents; Wine may hold a program
// file in it for a moment after its process ended.
function removeFolder(folder) {
  fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 });
}

// node:test's test(), with that bound unless the options give another. The
// processes that it starts, and those that they start, end with it, after
// its own `t.after` hooks; then its temporary folders go, which a process
// that still ran would hold on Windows.
function test(name, options, fn) {
  if (typeof options === 'function') return test(name, {}, options);
  return nodeTest.test(name, { timeout: testTimeoutMs, ...options }, async (t) => {
    const tag = `${fileTag}/${++testsStarted}`;
    const folders = [];
    process.env[tagVariable] = tag;
    testFolders = folders;
    try {
      return await fn(t);
    } finally {
      process.env[tagVariable] = fileTag;
      testFolders = null;
      t.after(() => {
        endTagged(tag);
        for (const folder of folders) removeFolder(folder);
      });
    }
  });
}

// child_process.spawnSync(), with the child ended when it outlasts its
// bound: a test blocked in it cannot time out by itself.
function spawnSync(command, args, options = {}) {
  return childProcess.spawnSync(command, args, { timeout: childTimeoutMs, killSignal: 'SIGKILL', ...options });
}

// A temporary folder that goes when the test ends, after everything that
// the test ends itself.
// Plugs a key into the simulator folder whole: the file is written under
// another name and renamed into place. A file written in place can be seen
// by the simulator's poll while still empty, and then again with its text:
// two arrivals, as for a key that came and changed.
function plugKey(file, text) {
  fs.writeFileSync(`${file}.plugging`, text);
  fs.renameSync(`${file}.plugging`, file);
}

function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-test-'));
  if (testFolders) testFolders.push(folder);
  else t.after(() => removeFolder(folder));
  return folder;
}

// A copy of the package's JavaScript, `files` and what the entry point
// needs to find its module, without any build or prebuilt module.
function packageCopy(t, files = ['index.js']) {
  const copy = tempFolder(t);
  for (const file of [...files, 'lib/addon-path.js']) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.cpSync(path.join(root, file), path.join(copy, file), { recursive: true });
  }
  fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'),
    path.join(copy, 'node_modules', 'node-gyp-build'), { recursive: true });
  return copy;
}

// Resolves with the next `count` values of `event` (one value when `count`
// is 1), or rejects when they have not all come within `ms`.
function next(emitter, event, count = 1, ms = waitMs) {
  const values = [];
  return new Promise((resolve, reject) => {
    const listener = (value) => {
      values.push(value);
      if (values.length < count) return;
      clearTimeout(timer);
      emitter.off(event, listener);
      resolve(count === 1 ? values[0] : values);
    };
    const timer = setTimeout(() => {
      emitter.off(event, listener);
      reject(new Error(`${event}: got ${JSON.stringify(values)} in ${ms} ms`));
    }, ms);
    emitter.on(event, listener);
  });
}
const nativeBuild = path.resolve(process.env.USBKEY_NATIVE_BUILD || path.join(root, 'out', 'native'));
const testedAddon = path.resolve(process.env.USBKEY_ADDON || path.join(root, 'build', 'Release', 'addon.node'));
const controlPath = path.join(nativeBuild, 'node', 'fake_sdk_control.node');

// The simulator as the package finds it.
const simulatorDir = require('../../lib/simulator-dir')();

function sdkDir(variant) {
  return path.join(nativeBuild, 'sdk', variant);
}

// The name of the variable that holds the library search path, as the
// host names it for its child.
const searchPathVariable = searchPathName(process.env);

// An environment whose library search path leads to `folder` first.
function envWithSdk(folder, extra = {}) {
  const env = { ...process.env };
  const rest = isWindows ? [env[searchPathVariable]] : [];
  env[searchPathVariable] = [folder, ...rest].filter(Boolean).join(path.delimiter);
  return { ...env, ...extra };
}

// `body` is a function (addon, fake, show) run in the child: `fake` drives the
// fake SDK, `show(value)` prints a value as one line of JSON.
function runInChild(body, { sdk = 'full', env = {}, cwd } = {}) {
  const code = [
    `const addon = require(${JSON.stringify(testedAddon)});`,
    `const fake = require(${JSON.stringify(controlPath)});`,
    'const show = (value) => console.log(JSON.stringify(value));',
    `(${body.toString()})(addon, fake, show);`,
  ].join('\n');
  const result = spawnSync(process.execPath, ['-e', code], {
    env: envWithSdk(sdkDir(sdk), env),
    cwd,
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.status !== 0) {
    throw new Error(`child exited with ${result.status} ${result.signal}:\n${result.stderr}`);
  }
  return { stdout: result.stdout, stderr: result.stderr.toString() };
}

// The "drives:" line: the address is not known in advance, only its form,
// as wide as a pointer of this process.
const addressDigits = ['ia32', 'arm'].includes(process.arch) ? 8 : 16;
const drivesLine = new RegExp(`^drives:[0-9A-F]{${addressDigits}}$`);

// Splits the child's output into lines, checking that each ends with "\n".
// A child that Node starts gets its standard output from libuv, which hands
// it to the C runtime in binary mode, so on Windows too the trace's lines
// end in "\n" there; in text mode they end in "\r\n", which
// tools/test-win32.sh checks with a node.exe that Wine starts itself.
function lines(stdout) {
  const text = stdout.toString('utf8');
  if (text === '') return [];
  if (!text.endsWith('\n')) throw new Error(`unterminated output: ${JSON.stringify(text)}`);
  return text.slice(0, -1).split('\n');
}

// What the install step reads of the package, with `prebuilt` (a module
// file, the addon unless named) as the prebuilt module for this runtime
// when it is set.
function installable(t, prebuilt) {
  const copy = tempFolder(t);
  for (const file of ['scripts/install.js', 'scripts/build.js', 'lib/addon-path.js', 'binding.gyp']) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(copy, file));
  }
  fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'),
    path.join(copy, 'node_modules', 'node-gyp-build'), { recursive: true });
  if (prebuilt) {
    const folder = path.join(copy, 'prebuilds', `${process.platform}-${process.arch}`);
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(prebuilt, path.join(folder, `node.abi${process.versions.modules}.node`));
  }
  return copy;
}

module.exports = {
  installable,
  testedAddon,
  childTimeoutMs,
  controlPath,
  crashExit,
  drivesLine,
  envWithSdk,
  isWindows,
  lines,
  loadFactor,
  nativeBuild,
  root,
  runInChild,
  next,
  packageCopy,
  plugKey,
  sdkDir,
  searchPathVariable,
  simulatorDir,
  spawnSync,
  tempFolder,
  test,
  testTimeoutMs,
  waitMs,
};
