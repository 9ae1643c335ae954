'use strict';
// Which SDK library init loads, and that the module stays loaded while the
// SDK holds its handler.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  addonPath, controlPath, drivesLine, envWithSdk, isWindows, lines, root, runInChild, sdkDir,
  searchPathVariable, spawnSync, test,
} = require('./support');

const onlyWindows = isWindows ? false
  : 'the search order without the current folder is the Windows loader\'s; elsewhere dlopen searches LD_LIBRARY_PATH';

function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-loading-'));
  // Wine may hold a program file for a moment after its process ended.
  t.after(() => fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 }));
  return folder;
}

// What init writes and getUsbData returns when no SDK is found: Windows
// reports ERROR_MOD_NOT_FOUND, elsewhere the errno that dlopen left.
const loadFailure = [isWindows ? /^error:126$/ : /^error:\d+$/, /^could not load the dynamic library$/, /^""$/];

function assertLoadFailure(output) {
  assert.equal(output.length, loadFailure.length, JSON.stringify(output));
  loadFailure.forEach((line, i) => assert.match(output[i], line));
}

function initAndShow(addon, fake, show) {
  addon.init();
  show(addon.getUsbData());
}

test('an SDK only in the current folder is never loaded', () => {
  const { stdout } = runInChild(initAndShow, { sdk: 'missing', cwd: sdkDir('full') });
  assertLoadFailure(lines(stdout));
});

test('a relative PATH entry is not searched', { skip: onlyWindows }, () => {
  const { stdout } = runInChild(initAndShow, {
    sdk: 'missing',
    cwd: path.dirname(sdkDir('full')),
    env: { [searchPathVariable]: `.;full;${process.env[searchPathVariable]}` },
  });
  assertLoadFailure(lines(stdout));
});

test('an SDK on PATH is loaded', { skip: onlyWindows }, () => {
  const { stdout } = runInChild(initAndShow, { sdk: 'full', cwd: sdkDir('missing') });
  const output = lines(stdout);
  assert.match(output[0], drivesLine);
  assert.deepEqual(output.slice(1), ['""']);
});

test('an SDK beside node.exe wins over one on PATH, and the tool says so', { skip: onlyWindows }, (t) => {
  // A copy of node.exe in a folder of its own, with the variant that has no
  // InitSDK beside it, while PATH leads to the full fake SDK.
  const folder = tempFolder(t);
  const node = path.join(folder, 'node.exe');
  fs.copyFileSync(process.execPath, node);
  fs.copyFileSync(path.join(sdkDir('no_init_sdk'), 'USBKeySDK.dll'), path.join(folder, 'USBKeySDK.dll'));
  const run = (args) => spawnSync(node, args, { env: envWithSdk(sdkDir('full')) });

  const direct = run(['-e', `require(${JSON.stringify(addonPath)}).init(); console.log('done')`]);
  assert.equal(direct.stdout.toString(), 'done\n', direct.stderr.toString());

  const keys = tempFolder(t);
  const tool = run([path.join(root, 'bin', 'usbkey.js'), 'read', '--simulator', keys]);
  assert.match(tool.stderr.toString(),
    /the simulator was asked for, but another SDK was loaded first: .*USBKeySDK\.dll/i);
});

test('events reach the handler after a worker that loaded the module has exited', () => {
  // The worker loads the module itself (the package refuses workers), hands
  // the handler to the SDK and exits, which unloads what it loaded.
  const code = `
    const { Worker } = require('node:worker_threads');
    const fake = require(${JSON.stringify(controlPath)});
    fake.setKey('E', 'after the worker');
    new Worker(${JSON.stringify(`require(${JSON.stringify(addonPath)}).init()`)}, { eval: true })
      .on('exit', (code) => setTimeout(() => {
        console.log('worker exited ' + code);
        console.log(JSON.stringify(fake.fire('E:\\\\', 1)));
      }, 200));`;
  const result = spawnSync(process.execPath, ['-e', code], { env: envWithSdk(sdkDir('full')) });
  assert.equal(result.status, 0, `${result.signal} ${result.stderr}`);
  const output = lines(result.stdout);
  assert.match(output[0], drivesLine);
  assert.deepEqual(output.slice(1), ['worker exited 0', 'ConnectionState: E:\\:1', 'result:0',
    'len:16', 'data:after the worker', '0']);
});
