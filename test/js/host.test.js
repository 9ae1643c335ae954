'use strict';
// The host: the addon in a child process, driven by the simulator and by
// the fake SDK.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  envWithSdk, isWindows, next, root, sdkDir, spawnSync, test, waitMs,
} = require('./support');

const { open } = require(path.join(root, 'host.js'));

function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-host-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 }));
  return folder;
}

test('key files of the simulator arrive as changes, whole, newlines included', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'F'), 'there at the start');
  const key = open({ simulator: folder });
  t.after(() => key.close());
  const first = next(key, 'change');
  await key.ready;
  assert.equal(await first, 'there at the start');
  assert.equal(await key.read(), 'there at the start');

  const connections = next(key, 'connection');
  const plugged = next(key, 'change');
  fs.writeFileSync(path.join(folder, 'E'), 'line one\nline two\r\nline three');
  assert.equal(await plugged, 'line one\nline two\r\nline three');
  assert.deepEqual(await connections, { drive: 'E:\\', present: true });

  const pulled = next(key, 'change');
  fs.unlinkSync(path.join(folder, 'E'));
  assert.equal(await pulled, '');
  await key.clear();
  assert.equal(await key.read(), '');
});

test('each change is reported once, and the trace lines come as events', async (t) => {
  const folder = tempFolder(t);
  const key = open({ simulator: folder });
  t.after(() => key.close());
  const changes = [];
  const traces = [];
  key.on('change', (text) => changes.push(text));
  key.on('trace', (line) => traces.push(line));
  await key.ready;
  fs.writeFileSync(path.join(folder, 'E'), 'once');
  await next(key, 'change');
  // The slow poll and the reads after each trace line find nothing new.
  await new Promise((resolve) => setTimeout(resolve, 700));
  assert.deepEqual(changes, ['once']);
  assert.ok(traces.includes('ConnectionState: E:\\:1'), traces.join('|'));
  assert.ok(traces.includes('data:once'), traces.join('|'));
});

test('a missing SDK rejects ready with a code, the system error and a way out', async (t) => {
  const key = open({ env: envWithSdk(sdkDir('missing')) });
  t.after(() => key.close());
  await assert.rejects(key.ready, (error) => {
    assert.equal(error.code, 'ERR_USBKEY_SDK_NOT_LOADED');
    assert.equal(typeof error.systemCode, 'number');
    assert.match(error.message, /USBKeySDK|libUSBKeySDK/);
    assert.match(error.message, /PATH|LD_LIBRARY_PATH|DYLD_LIBRARY_PATH/);
    assert.match(error.message, /32-bit Windows/);
    assert.match(error.message, /simulator/);
    return true;
  });
  await assert.rejects(key.read(), { code: 'ERR_USBKEY_SDK_NOT_LOADED' });
});

test('an SDK that crashes takes down the host, not the app, and restart brings it back', async (t) => {
  const key = open({ env: envWithSdk(sdkDir('crashes_in_get_data')), restart: true });
  t.after(() => key.close());
  const error = await next(key, 'error');
  assert.equal(error.code, 'ERR_USBKEY_HOST_EXITED');
  if (isWindows) assert.equal(error.exitCode, 0xC0000005);
  else if (!process.env.ASAN_OPTIONS) assert.equal(error.signal, 'SIGSEGV');
  await assert.rejects(key.ready, { code: 'ERR_USBKEY_HOST_EXITED' });
  const firstReady = key.ready;
  await next(key, 'restart');
  assert.notEqual(key.ready, firstReady);
  await assert.rejects(key.ready, { code: 'ERR_USBKEY_HOST_EXITED' });
  // The app goes on: this process is still here, and the next crash comes.
  assert.equal((await next(key, 'error')).code, 'ERR_USBKEY_HOST_EXITED');
});

// Runs `code` in a parent process of its own that uses the host, and
// returns that process, which ends with the test.
function parentProcess(t, code, env) {
  const parent = spawn(process.execPath, ['-e', `const { open } = require(${JSON.stringify(path.join(root, 'host.js'))});\n${code}`],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => parent.kill('SIGKILL'));
  return parent;
}

test('nothing that the addon writes reaches the app\'s stdout', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'secret key data');
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)} });
    key.ready.then(() => key.read()).then((text) => {
      process.stderr.write(text);
      return key.close();
    });`);
  let stdout = '';
  let stderr = '';
  parent.stdout.on('data', (chunk) => { stdout += chunk; });
  parent.stderr.on('data', (chunk) => { stderr += chunk; });
  const [status] = await once(parent, 'exit');
  assert.equal(status, 0, stderr);
  assert.equal(stderr, 'secret key data');
  assert.equal(stdout, '');
});

test('a parent killed outright leaves no host process behind', async (t) => {
  const folder = tempFolder(t);
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)} });
    key.ready.then(() => console.log(key.pid));
    setInterval(() => {}, 1000);`);
  const [chunk] = await once(parent.stdout, 'data');
  const hostPid = Number(chunk.toString());
  assert.ok(hostPid > 0);
  parent.kill('SIGKILL');
  await once(parent, 'exit');
  const alive = () => {
    try {
      process.kill(hostPid, 0);
      return true;
    } catch {
      return false;
    }
  };
  // The host ends when it sees its channel close, which may take Wine a
  // while; until then it is ended with the test.
  t.after(() => alive() && process.kill(hostPid, 'SIGKILL'));
  for (const deadline = Date.now() + waitMs; alive() && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.equal(alive(), false, `host ${hostPid} outlived its parent`);
});

test('the host opens on a worker thread', () => {
  const code = `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(`
      const { open } = require(${JSON.stringify(path.join(root, 'host.js'))});
      const key = open({ simulator: require('node:os').tmpdir() });
      key.ready.then(() => key.read()).then((text) => { console.log(typeof text); return key.close(); });`)},
    { eval: true });`;
  const result = spawnSync(process.execPath, ['-e', code]);
  assert.equal(result.stdout.toString(), 'string\n', result.stderr.toString());
});
