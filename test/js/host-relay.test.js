'use strict';
// The host through a relay, as a 64-bit Windows app uses it: in the Win32
// run the app is a 64-bit node.exe (USBKEY_TEST_NODE_X64) and its child runs
// in this 32-bit one; elsewhere the app is this runtime, made to take the
// relay all the same. The app runs in a process of its own that writes what
// it saw to a file: between node.exe programs of two pointer sizes no pipe
// of child_process survives, and under Wine node.exe cannot write to one
// from the Unix side.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  crashExit, envWithSdk, isWindows, loadFactor, root, sdkDir, spawnSync, test, testTimeoutMs, waitMs,
} = require('./support');
const {
  alive, delay, ended, hostClassModule, tempFolder, test: hostTest,
} = require('./host-support');

const x64 = process.env.USBKEY_TEST_NODE_X64;
const reportParent = path.join(root, 'test', 'fixtures', 'report_parent.js');

// The host as the app opens it: with this node.exe for the child, found as
// a 64-bit app finds it; or with the relay asked for outright. The relay
// and the child start one after the other before the child's hello, so its
// bound grows with the load factor (under the sanitizers with a loaded
// machine, both took longer than the default's 10 s).
const helloMs = 10000 * loadFactor;
const openBridged = x64
  ? `(options, timings) => new UsbKeyHost({ ...options, node: ${JSON.stringify(process.execPath)} },
      { helloMs: ${helloMs}, ...timings })`
  : `(options, timings) => new UsbKeyHost(options, { helloMs: ${helloMs}, ...timings },
      { execPath: process.execPath, arch: process.arch, relay: true })`;

// Runs `code` in the app's process, with `openBridged`, `UsbKeyHost`,
// `log(value)` (one JSON line to the report file), and `gone(pid)`; it is
// ended when the test ends. `lines(count)` waits for that many lines,
// `result` for the app's exit.
function app(t, code, { env = process.env, cwd, ms = testTimeoutMs * 0.8 } = {}) {
  const report = path.join(tempFolder(t), 'report.txt');
  fs.writeFileSync(report, '');
  const script = [
    `const { UsbKeyHost } = require(${JSON.stringify(hostClassModule)});`,
    `const openBridged = ${openBridged};`,
    `const log = (value) => require('fs').appendFileSync(${JSON.stringify(report)}, JSON.stringify(value) + '\\n');`,
    'const gone = (pid) => { try { process.kill(pid, 0); return false; } catch { return true; } };',
    code,
  ].join('\n');
  const child = spawn(x64 || process.execPath, ['-e', script], { env, cwd, stdio: 'ignore' });
  let exited = false;
  t.after(() => { if (!exited) child.kill('SIGKILL'); });
  // The report goes with the test's folder, maybe before the app's exit.
  const read = () => (fs.existsSync(report) ? fs.readFileSync(report, 'utf8') : '')
    .split('\n').filter(Boolean).map((line) => JSON.parse(line));
  child.result = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the app did not end in ${ms} ms: ${JSON.stringify(read())}`)), ms);
    child.on('exit', (status, signal) => {
      exited = true;
      clearTimeout(timer);
      resolve({ status, signal, lines: read() });
    });
  });
  child.result.catch(() => {});
  // The app, the relay and the child start one after the other.
  child.lines = async (count, lineMs = 2 * waitMs) => {
    const start = Date.now();
    for (;;) {
      const lines = read();
      if (lines.length >= count) return lines;
      if (exited || Date.now() - start > lineMs) throw new Error(`${count} lines wanted, got ${JSON.stringify(lines)}`);
      await delay(20);
    }
  };
  return child;
}

// The relay's process id, as the child wrote it (test/fixtures/report_parent.js).
function relayPid(file) {
  return Number(fs.readFileSync(file, 'utf8'));
}

// Ends `pids` that are still there when the test ends.
function endLeftovers(t, pids) {
  t.after(() => {
    for (const pid of pids) if (alive(pid)) process.kill(pid, 'SIGKILL');
  });
}

hostTest('through the relay: ready, each change once and whole, read() and clear(), and close() leaves no process', async (t) => {
  const folder = tempFolder(t);
  const parentFile = path.join(folder, 'parent');
  fs.writeFileSync(path.join(folder, 'F'), 'there at the start');
  const keyFile = path.join(folder, 'E');
  const parent = app(t, `
    const key = openBridged({ simulator: ${JSON.stringify(folder)},
      env: { NODE_OPTIONS: ${JSON.stringify(`--require ${JSON.stringify(reportParent)}`)},
        USBKEY_TEST_PARENT_FILE: ${JSON.stringify(parentFile)} } });
    const changes = [];
    const connections = [];
    key.on('connection', (event) => connections.push(event));
    const changed = () => new Promise((resolve) => key.once('change', resolve));
    key.on('change', (text) => changes.push(text));
    (async () => {
      const first = changed();
      await key.ready;
      await first;
      const read = await key.read();
      const plugged = changed();
      // Written whole (plugKey in test/js/support.js), for one arrival.
      require('fs').writeFileSync(${JSON.stringify(`${keyFile}.plugging`)}, 'line one\\nline two\\r\\nline three');
      require('fs').renameSync(${JSON.stringify(`${keyFile}.plugging`)}, ${JSON.stringify(keyFile)});
      await plugged;
      const pulled = changed();
      require('fs').unlinkSync(${JSON.stringify(keyFile)});
      await pulled;
      const cleared = (await key.clear()) === undefined;
      const afterClear = await key.read();
      const pids = { child: key.pid, relay: Number(require('fs').readFileSync(${JSON.stringify(parentFile)}, 'utf8')) };
      await key.close();
      log({ read, changes, connections, cleared, afterClear, pids, gone: [gone(pids.child), gone(pids.relay)] });
    })().catch((error) => log({ error: error.stack }));`);
  const { status, lines: [outcome] } = await parent.result;
  assert.equal(status, 0, JSON.stringify(outcome));
  assert.equal(outcome.error, undefined, outcome.error);
  assert.notEqual(outcome.pids.child, outcome.pids.relay);
  assert.deepEqual({ ...outcome, pids: undefined }, {
    read: 'there at the start',
    changes: ['there at the start', 'line one\nline two\r\nline three', ''],
    connections: [{ drive: 'E:\\', present: true }, { drive: 'E:\\', present: false }],
    cleared: true,
    afterClear: '',
    pids: undefined,
    gone: [true, true],
  });
});

hostTest('through the relay: a child that crashes is restarted, and the app goes on', async (t) => {
  // The crash comes that long after InitSDK; Wine takes seconds to start.
  const crashAfterMs = isWindows ? 1500 : 300;
  const parent = app(t, `
    const key = openBridged({ restart: true }, { restartDelays: [50] });
    const outcome = {};
    (async () => {
      await key.ready;
      const error = await new Promise((resolve) => key.once('error', resolve));
      outcome.error = [error.code, error.exitCode, error.signal];
      await new Promise((resolve) => key.once('restart', resolve));
      await key.ready;
      outcome.readyAgain = true;
      await key.close();
      log(outcome);
    })().catch((error) => log({ failed: error.stack, outcome }));`, {
    env: envWithSdk(sdkDir('crashes_after_init'), { FAKE_SDK_CRASH_AFTER_MS: String(crashAfterMs) }),
  });
  const { status, lines: [outcome] } = await parent.result;
  assert.equal(status, 0, JSON.stringify(outcome));
  assert.deepEqual(outcome, {
    error: ['ERR_USBKEY_HOST_EXITED', crashExit.exitCode, crashExit.signal],
    readyAgain: true,
  });
});

hostTest('through the relay: the SDK\'s own "sdk: " before the addon\'s lines: ready, the trace and every connection', async (t) => {
  const parent = app(t, `
    const key = openBridged({});
    const traces = [];
    const connections = [];
    key.on('trace', (line) => traces.push(line));
    key.on('connection', (event) => connections.push(event));
    (async () => {
      await key.ready;
      while (connections.length < 10) await new Promise((resolve) => key.once('connection', resolve));
      await key.close();
      log({ traces, connections });
    })().catch((error) => log({ failed: error.stack }));`, {
    env: envWithSdk(sdkDir('writes_to_stdout'), { FAKE_SDK_STDOUT: 'load init events' }),
  });
  const { status, lines: [outcome] } = await parent.result;
  assert.equal(status, 0, JSON.stringify(outcome));
  assert.equal(outcome.failed, undefined, outcome.failed);
  assert.deepEqual(outcome.connections, Array.from({ length: 10 }, (_, i) => ({ drive: 'E:\\', present: i % 2 === 0 })));
  assert.equal(outcome.traces[0], 'sdk: ', outcome.traces.join('|'));
  // The SDK's text is a line of its own, and the host's own line never
  // reaches the app.
  for (const line of outcome.traces) {
    assert.ok(/^(sdk: )+$/.test(line) || !line.includes('sdk: '), outcome.traces.join('|'));
    assert.doesNotMatch(line, /[0-9a-f]{32}/);
  }
});

hostTest('through the relay: the app killed while InitSDK hangs leaves neither the child nor the relay after 2 s', async (t) => {
  const folder = tempFolder(t);
  const parentFile = path.join(folder, 'parent');
  const parent = app(t, `
    const key = openBridged({});
    key.on('trace', (line) => { if (line.startsWith('drives:')) log(key.pid); });
    setInterval(() => {}, 1000);`, {
    env: envWithSdk(sdkDir('init_never_returns'), {
      NODE_OPTIONS: `--require ${JSON.stringify(reportParent)}`, USBKEY_TEST_PARENT_FILE: parentFile,
    }),
  });
  const [childPid] = await parent.lines(1);
  const relay = relayPid(parentFile);
  endLeftovers(t, [childPid, relay]);
  assert.equal(alive(childPid), true);
  assert.equal(alive(relay), true);
  parent.kill('SIGKILL');
  const [childTook, relayTook] = await Promise.all([ended(childPid, 5000), ended(relay, 5000)]);
  assert.ok(childTook < 2000 && relayTook < 2000, `the child ended ${childTook} ms, the relay ${relayTook} ms after the app`);
});

hostTest('through the relay: close() with a child hung in InitSDK ends the child and the relay', async (t) => {
  const folder = tempFolder(t);
  const parentFile = path.join(folder, 'parent');
  const parent = app(t, `
    const key = openBridged({});
    key.ready.catch((error) => log({ ready: error.code }));
    key.on('trace', async (line) => {
      if (!line.startsWith('drives:')) return;
      const pids = { child: key.pid, relay: Number(require('fs').readFileSync(${JSON.stringify(parentFile)}, 'utf8')) };
      const start = Date.now();
      await key.close();
      log({ took: Date.now() - start, gone: [gone(pids.child), gone(pids.relay)] });
    });`, {
    env: envWithSdk(sdkDir('init_never_returns'), {
      NODE_OPTIONS: `--require ${JSON.stringify(reportParent)}`, USBKEY_TEST_PARENT_FILE: parentFile,
    }),
  });
  const { status, lines } = await parent.result;
  assert.equal(status, 0, JSON.stringify(lines));
  const closed = lines.find((line) => line.took !== undefined);
  assert.ok(closed && closed.took < 3000, JSON.stringify(lines));
  assert.deepEqual(closed.gone, [true, true]);
  assert.deepEqual(lines.filter((line) => line.ready), [{ ready: 'ERR_USBKEY_HOST_CLOSED' }]);
});

hostTest('through the relay: unref() lets the app end by itself', async (t) => {
  const folder = tempFolder(t);
  const parent = app(t, `
    const key = openBridged({ simulator: ${JSON.stringify(folder)} });
    key.ready.then(() => { key.unref(); log('unref'); });`);
  const { status, lines } = await parent.result;
  assert.equal(status, 0, JSON.stringify(lines));
  assert.deepEqual(lines, ['unref']);
});

hostTest('through the relay: a Ctrl-C in the terminal leaves the relay and the child running',
  { skip: isWindows && 'a console Ctrl-C cannot be sent from here' }, async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'still here');
    // The app has its own process group, as a program in a terminal has.
    const report = path.join(tempFolder(t), 'report.txt');
    const script = `
      const { UsbKeyHost } = require(${JSON.stringify(hostClassModule)});
      const log = (value) => require('fs').appendFileSync(${JSON.stringify(report)}, JSON.stringify(value) + '\\n');
      const key = (${openBridged})({ simulator: ${JSON.stringify(folder)} });
      const errors = [];
      key.on('error', (error) => errors.push(error.code));
      process.on('SIGINT', () => {
        setTimeout(() => key.read().then((text) => {
          log({ text, errors });
          return key.close();
        }, (error) => log({ read: error.code, errors })), 300);
      });
      key.ready.then(() => log('ready'));`;
    const parent = spawn(process.execPath, ['-e', script], { detached: true, stdio: 'ignore' });
    const exited = new Promise((resolve) => parent.on('exit', resolve));
    t.after(() => parent.kill('SIGKILL'));
    const start = Date.now();
    while (!fs.existsSync(report) || fs.readFileSync(report, 'utf8') === '') {
      assert.ok(Date.now() - start < waitMs, 'no ready');
      await delay(20);
    }
    process.kill(-parent.pid, 'SIGINT');
    assert.equal(await exited, 0);
    const lines = fs.readFileSync(report, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    assert.deepEqual(lines, ['ready', { text: 'still here', errors: [] }]);
  });

hostTest('through the relay, an SDK in the current folder: the error names the folder of the child\'s node.exe',
  { skip: !isWindows && 'the current folder is a Windows matter' }, async (t) => {
    const folder = tempFolder(t);
    fs.copyFileSync(path.join(sdkDir('full'), 'USBKeySDK.dll'), path.join(folder, 'USBKeySDK.dll'));
    const parent = app(t, `
      openBridged({}).ready.catch((error) => log({ code: error.code, message: error.message }));`,
    { cwd: folder, env: envWithSdk(sdkDir('missing')) });
    const { status, lines: [outcome] } = await parent.result;
    assert.equal(status, 0);
    assert.equal(outcome.code, 'ERR_USBKEY_SDK_NOT_LOADED');
    assert.ok(outcome.message.includes(`Put it beside the host's 32-bit node.exe (${path.dirname(process.execPath)})`), outcome.message);
    assert.match(outcome.message, /The USBKeySDK\.dll in the current folder \(.+\) is not loaded from there\./);
  });

hostTest('the tool in a 64-bit node.exe reads the key through the relay, with USBKEY_NODE naming this one',
  { skip: !x64 && 'the Win32 run has the 64-bit node.exe' }, async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'read by the tool');
    // The tool's output reaches the app's process through a pipe of its own
    // size.
    const parent = app(t, `
      const result = require('child_process').spawnSync(process.execPath,
        [${JSON.stringify(path.join(root, 'bin', 'usbkey.js'))}, 'read', '--simulator', ${JSON.stringify(folder)}],
        { env: { ...process.env, USBKEY_NODE: ${JSON.stringify(process.execPath)} }, timeout: ${waitMs} });
      log({ status: result.status, stdout: String(result.stdout), stderr: String(result.stderr) });`);
    const { status, lines: [outcome] } = await parent.result;
    assert.equal(status, 0);
    assert.deepEqual(outcome, { status: 0, stdout: '"read by the tool"\n', stderr: '' });
  });

test('in a packaged Electron app, node.exe gets the paths of the files unpacked beside the asar archive', () => {
  // In a process of its own that passes for Electron's.
  const result = spawnSync(process.execPath, ['-e', `
    process.versions.electron = '30.0.0';
    const { outsideAsar } = require(${JSON.stringify(path.join(root, 'lib', 'host', 'parent-spawn.js'))});
    console.log(JSON.stringify(${JSON.stringify([
    'C:\\app\\resources\\app.asar\\node_modules\\usbkey-addon\\lib\\host\\relay.js',
    '/opt/app/resources/app.asar/node_modules/usbkey-addon/lib/host/child.js',
    'C:\\app\\resources\\app.asar.unpacked\\node_modules\\usbkey-addon\\lib',
    'C:\\app\\resources\\my.asarfile\\lib',
  ])}.map(outsideAsar)));`]);
  assert.deepEqual(JSON.parse(result.stdout), [
    'C:\\app\\resources\\app.asar.unpacked\\node_modules\\usbkey-addon\\lib\\host\\relay.js',
    '/opt/app/resources/app.asar.unpacked/node_modules/usbkey-addon/lib/host/child.js',
    'C:\\app\\resources\\app.asar.unpacked\\node_modules\\usbkey-addon\\lib',
    'C:\\app\\resources\\my.asarfile\\lib',
  ], result.stderr.toString());
});
