'use strict';
// The packed package as an app installs it: the prebuilt modules load, in
// each runtime they were made for, with nothing compiled.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  appWith, bridge, pathFor, runtimes, tempFolder,
} = require('./support');

// Runs a runtime's command with its stderr in a file, and no stdout:
// node.exe under Wine cannot open a pipe from the Unix side as a stream,
// and Node opens stderr at its first use, which the end of a socket also
// makes (seen under load: "open EBADF" before the result was written).
function runLogged(t, command, args, options) {
  const stderrFile = path.join(tempFolder(t, 'stderr'), 'stderr.txt');
  const fd = fs.openSync(stderrFile, 'w');
  try {
    const result = spawnSync(command, args, { ...options, stdio: ['ignore', 'ignore', fd] });
    return { ...result, stderr: fs.readFileSync(stderrFile, 'utf8') };
  } finally {
    fs.closeSync(fd);
  }
}

// Runs exercise.js in `runtime` against the package that `app` installed,
// from the app's folder: from here, the package's name would resolve to
// this tree itself.
function exerciseIn(t, runtime, app) {
  const exercise = path.join(app, 'exercise.js');
  fs.copyFileSync(path.join(__dirname, 'exercise.js'), exercise);
  const keys = tempFolder(t, 'keys');
  const resultFile = path.join(tempFolder(t, 'result'), 'result.json');
  const result = runLogged(t, runtime.command[0], [...runtime.command.slice(1),
    ...[exercise, app, keys, resultFile].map((file) => pathFor(runtime, file))],
  // Beyond exercise.js's own bound: two programs start under Wine.
  { timeout: 120000 });
  assert.ok(fs.existsSync(resultFile), `${runtime.name} wrote nothing (${result.status} ${result.signal}):\n${result.stderr}`);
  return JSON.parse(fs.readFileSync(resultFile, 'utf8'));
}

test('installed with scripts off, each runtime loads its prebuilt module and the host sees the simulated key', async (t) => {
  const { app, ms, installed } = appWith(t, ['--ignore-scripts']);
  t.diagnostic(`npm install --ignore-scripts took ${ms.toFixed(0)} ms`);
  assert.deepEqual(['build', 'simulator/build'].filter((dir) => fs.existsSync(path.join(installed, dir))), []);
  assert.ok(runtimes.length > 0, 'no runtime to try');
  for (const runtime of runtimes) {
    await t.test(runtime.name, (t) => {
      const seen = exerciseIn(t, runtime, app);
      assert.deepEqual(seen, {
        exports: ['init', 'getUsbData', 'ClearCacheData'],
        module: `prebuilds/${runtime.tuple}/node.abi${runtime.abi}${runtime.tuple.startsWith('linux') ? '.glibc' : ''}.node`,
        change: `key seen by v${runtime.version}`,
        warnings: [],
      });
    });
  }
});

test('from a 64-bit node.exe, with USBKEY_NODE naming the 32-bit one, the host reaches the simulated key through the relay',
  { skip: !bridge && 'needs Wine' }, (t) => {
    const { app } = appWith(t, ['--ignore-scripts']);
    const exercise = path.join(app, 'exercise-host.js');
    fs.copyFileSync(path.join(__dirname, 'exercise-host.js'), exercise);
    const keys = tempFolder(t, 'keys');
    const resultFile = path.join(tempFolder(t, 'result'), 'result.json');
    const result = runLogged(t, bridge.command[0], [...bridge.command.slice(1),
      ...[exercise, app, keys, resultFile].map((file) => pathFor(bridge, file))], {
      // Three programs start under Wine, one after the other.
      timeout: 120000,
      env: { ...process.env, USBKEY_NODE: pathFor(bridge, bridge.childNode) },
    });
    assert.ok(fs.existsSync(resultFile), `${bridge.name} wrote nothing (${result.status} ${result.signal}):\n${result.stderr}`);
    assert.deepEqual(JSON.parse(fs.readFileSync(resultFile, 'utf8')), {
      arch: 'x64',
      changes: ['key seen through the relay'],
      read: 'key seen through the relay',
      childGone: true,
    });
  });

test('installed with scripts on and no compiler on PATH, the install builds nothing and says nothing', (t) => {
  // A PATH with Node.js and a shell only.
  const bin = tempFolder(t, 'bin');
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  fs.symlinkSync('/bin/sh', path.join(bin, 'sh'));
  const { app, output, installed } = appWith(t,
    ['--foreground-scripts'], { env: { PATH: bin }, manifest: { allowScripts: { 'usbkey-addon': true } } });
  // npm shows the install script it ran, and nothing came from it.
  assert.match(output, /^> node scripts\/install\.js$/m);
  assert.deepEqual(output.split('\n').filter((line) => /usbkey-addon:|gyp|\bcc\b|make/.test(line)), []);
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  const seen = exerciseIn(t, { name: 'this Node.js', command: [process.execPath] }, app);
  assert.equal(seen.module, `prebuilds/linux-x64/node.abi${process.versions.modules}.glibc.node`, JSON.stringify(seen));
});
