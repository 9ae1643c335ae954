'use strict';
// Which SDK library init loads, and that the module stays loaded while the
// SDK holds its handler.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  addonPath, controlPath, drivesLine, envWithSdk, isWindows, lines, root, runInChild, sdkDir,
  searchPathVariable, spawnSync, tempFolder, test,
} = require('./support');
const { test: hostTest } = require('./host-support');

const onlyWindows = isWindows ? false
  : 'the search order without the current folder is the Windows loader\'s; elsewhere dlopen searches LD_LIBRARY_PATH';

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
  // "Z:full" is relative too: to the current folder of drive Z.
  const cwd = path.dirname(sdkDir('full'));
  const { stdout } = runInChild(initAndShow, {
    sdk: 'missing',
    cwd,
    env: { [searchPathVariable]: `.;full;${cwd.slice(0, 2)}full;${process.env[searchPathVariable]}` },
  });
  assertLoadFailure(lines(stdout));
});

test('an SDK on a PATH entry written with forward slashes is loaded', { skip: onlyWindows }, () => {
  const { stdout } = runInChild(initAndShow, {
    sdk: 'missing',
    cwd: sdkDir('missing'),
    env: { [searchPathVariable]: `${sdkDir('full').replace(/\\/g, '/')};${process.env[searchPathVariable]}` },
  });
  const output = lines(stdout);
  assert.match(output[0], drivesLine);
  assert.deepEqual(output.slice(1), ['""']);
});

test('an SDK on PATH is loaded', { skip: onlyWindows }, () => {
  const { stdout } = runInChild(initAndShow, { sdk: 'full', cwd: sdkDir('missing') });
  const output = lines(stdout);
  assert.match(output[0], drivesLine);
  assert.deepEqual(output.slice(1), ['""']);
});

hostTest('an SDK beside node.exe wins over one on PATH, and the tool says so', { skip: onlyWindows }, (t) => {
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

// The dependency that the SDKs in needs_dependency (linked against it) and
// loads_dependency (loading it by name in InitSDK) use: its key data in
// drive E is the name of the folder it was loaded from.
const dependency = isWindows && path.join(sdkDir('dependency'), 'UsbKeySdkDependency.dll');
function copyInto(folder, ...files) {
  for (const file of files) fs.copyFileSync(file, path.join(folder, path.basename(file)));
  return folder;
}
// Runs init in `node` with PATH led by `folders`; returns its lines.
function initIn(node, folders, cwd) {
  const code = `const addon = require(${JSON.stringify(addonPath)});
    addon.init(); console.log(JSON.stringify(addon.getUsbData()));`;
  const env = { ...process.env, [searchPathVariable]: [...folders, process.env[searchPathVariable]].join(';') };
  const result = spawnSync(node, ['-e', code], { env, cwd });
  assert.equal(result.status, 0, result.stderr.toString());
  return lines(result.stdout);
}
const keyData = (text) => [drivesLine, `data:${text}`, JSON.stringify(text)];
const loadedFrom = (folder) => keyData(path.basename(folder));
function check(output, expected) {
  assert.equal(output.length, expected.length, JSON.stringify(output));
  expected.forEach((line, i) => (line instanceof RegExp ? assert.match(output[i], line)
    : assert.equal(output[i], line)));
}

test('the SDK\'s own dependencies come from its folder, the program\'s, PATH, never the current folder', {
  skip: onlyWindows,
}, async (t) => {
  const sdk = path.join(sdkDir('needs_dependency'), 'USBKeySDK.dll');
  await t.test('one only in the current folder is not loaded', () => {
    check(initIn(process.execPath, [sdkDir('needs_dependency')], sdkDir('dependency')), loadFailure);
  });
  await t.test('one beside the SDK is loaded', (t) => {
    const beside = copyInto(tempFolder(t), sdk, dependency);
    check(initIn(process.execPath, [beside], sdkDir('missing')), loadedFrom(beside));
  });
  await t.test('one on PATH is loaded', () => {
    check(initIn(process.execPath, [sdkDir('needs_dependency'), sdkDir('dependency')], sdkDir('missing')),
      loadedFrom(sdkDir('dependency')));
  });
  await t.test('a copy beside node.exe does not replace the one beside the SDK', (t) => {
    const program = copyInto(tempFolder(t), process.execPath, dependency);
    const beside = copyInto(tempFolder(t), sdk, dependency);
    check(initIn(path.join(program, path.basename(process.execPath)), [beside], sdkDir('missing')),
      loadedFrom(beside));
  });
  await t.test('a copy beside node.exe comes before one on PATH', (t) => {
    const program = copyInto(tempFolder(t), process.execPath, dependency);
    check(initIn(path.join(program, path.basename(process.execPath)),
      [sdkDir('needs_dependency'), sdkDir('dependency')], sdkDir('missing')), loadedFrom(program));
  });
});

test('what the SDK loads by name itself never comes from the current folder', {
  skip: onlyWindows,
}, async (t) => {
  const sdk = path.join(sdkDir('loads_dependency'), 'USBKeySDK.dll');
  await t.test('one only in the current folder is not loaded', () => {
    check(initIn(process.execPath, [sdkDir('loads_dependency')], sdkDir('dependency')), keyData('not loaded'));
  });
  await t.test('one beside the SDK on PATH is loaded, not the copy in the current folder', (t) => {
    const beside = copyInto(tempFolder(t), sdk, dependency);
    check(initIn(process.execPath, [beside], sdkDir('dependency')), loadedFrom(beside));
  });
});

test('a module that the runtime refuses says why and what to do', async (t) => {
  // The runtime's own messages, thrown by a stand-in for process.dlopen,
  // since neither can be produced here: Windows refuses a module whose
  // imports node.exe lacks with error 127 (Wine loads it), and Electron
  // refuses a module that registers once per process in a renderer.
  const cases = [
    {
      name: 'Windows error 127',
      thrown: 'The specified procedure could not be found.\r\n\\\\?\\C:\\app\\build\\Release\\addon.node',
      message: /^usbkey-addon was built for another Node\.js or Electron version than this one .*"npm rebuild usbkey-addon"/,
    },
    {
      name: 'a renderer of Electron',
      thrown: "Loading non-context-aware native module in renderer: '/app/build/Release/addon.node', " +
        'but app.allowRendererProcessReuse is true. See https://github.com/electron/electron/issues/18397.',
      message: /^usbkey-addon cannot be loaded in an Electron renderer: .*main process.*require\('usbkey-addon\/host'\)/,
    },
  ];
  for (const { name, thrown, message } of cases) {
    await t.test(name, () => {
      const code = `
        process.dlopen = () => { throw new Error(${JSON.stringify(thrown)}); };
        try { require(${JSON.stringify(root)}); } catch (error) {
          console.log(JSON.stringify({ message: error.message, cause: error.cause && error.cause.message }));
        }`;
      const result = spawnSync(process.execPath, ['-e', code]);
      assert.equal(result.status, 0, result.stderr.toString());
      const reported = JSON.parse(result.stdout.toString());
      assert.match(reported.message, message);
      assert.equal(reported.cause, thrown);
    });
  }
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
