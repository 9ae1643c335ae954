'use strict';
// The examples run against the simulator, as a user would run them.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const {
  envWithSdk, isWindows, root, sdkDir, simulatorDir, spawnSync, tempFolder, test, waitMs,
} = require('./support');
const { test: hostTest } = require('./host-support');

// Starts an example and returns a function that waits for a line of its
// output that matches, and all the output so far.
function runExample(t, name, args, env) {
  const child = spawn(process.execPath, [path.join(root, 'examples', name), ...args], { env });
  t.after(() => child.kill());
  let output = '';
  let waiting = () => {};
  child.stdout.on('data', (chunk) => { output += chunk; waiting(); });
  child.stderr.on('data', (chunk) => { output += chunk; });
  return async (pattern) => {
    const deadline = Date.now() + waitMs;
    while (!pattern.test(output)) {
      if (Date.now() > deadline) throw new Error(`no ${pattern} in: ${output}`);
      await new Promise((resolve) => { waiting = resolve; setTimeout(resolve, 50); });
    }
    return output;
  };
}

test('polling.js shows a key plugged into the simulator', async (t) => {
  const folder = tempFolder(t);
  const waitFor = runExample(t, 'polling.js', [], envWithSdk(simulatorDir, { USBKEY_SIMULATOR_DIR: folder }));
  await waitFor(/key data: ""\n/);
  fs.writeFileSync(path.join(folder, 'E'), 'polled');
  const output = await waitFor(/key data: "polled"\n/);
  // The direct API traces into the app's own output.
  assert.match(output, /data:polled\r?\n/);
});

hostTest('events.js shows a key plugged into the simulator, with no trace lines', async (t) => {
  const folder = tempFolder(t);
  const waitFor = runExample(t, 'events.js', [folder], process.env);
  await waitFor(/ready, key data: ""\n/);
  fs.writeFileSync(path.join(folder, 'E'), 'pushed');
  const output = await waitFor(/key data: "pushed"\n/);
  assert.equal(output, 'ready, key data: ""\nkey data: "pushed"\n');
});

// The README's quick start: its code blocks, each as an app's file would
// hold it, an ES module where it imports.
function quickStart() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = /^## Quick start\n([^]*?)^## /m.exec(readme)[1];
  return [...section.matchAll(/^```js\n([^]*?)^```$/gm)].map(([, code]) => ({
    code, module: /^import /m.test(code),
  }));
}

hostTest('the README\'s host quick starts without an SDK end with the code and exit 1, no stack', async (t) => {
  const hostStarts = quickStart().filter(({ code }) => code.includes("'usbkey-addon/host'"));
  assert.deepEqual(hostStarts.map(({ module }) => module), [false, true]);
  for (const { code, module } of hostStarts) {
    await t.test(module ? 'ES module' : 'CommonJS', (t) => {
      // The package by its path here, as an app's node_modules would hold it.
      const host = path.join(root, 'host.js');
      const file = path.join(tempFolder(t), module ? 'app.mjs' : 'app.js');
      fs.writeFileSync(file, code.replace("'usbkey-addon/host'",
        JSON.stringify(module ? pathToFileURL(host).href : host)));
      const result = spawnSync(process.execPath, [file], { env: envWithSdk(sdkDir('missing')) });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.equal(result.stdout.toString(), '');
      assert.match(result.stderr.toString(), /^ERR_USBKEY_SDK_NOT_LOADED The USB key SDK could not be loaded[^\n]*\r?\n$/);
    });
  }
});

test('the Electron example ships every file it loads', { skip: isWindows && 'npm runs on the build machine, not in node.exe' }, () => {
  const pack = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, timeout: 60000 });
  assert.equal(pack.status, 0, pack.stderr.toString());
  const packed = new Set(JSON.parse(pack.stdout)[0].files.map((file) => file.path));
  const folder = 'examples/electron';
  const read = (name) => fs.readFileSync(path.join(root, folder, name), 'utf8');
  // The files that the main process names beside itself, and those that the page loads.
  const loaded = [
    ...[...read('main.js').matchAll(/path\.join\(__dirname, '([^']+)'\)/g)].map(([, name]) => name),
    ...[...read('index.html').matchAll(/ (?:src|href)="([^"]+)"/g)].map(([, name]) => name),
  ];
  assert.deepEqual(loaded.sort(), ['index.html', 'preload.js', 'renderer.js']);
  for (const name of ['main.js', ...loaded]) assert.ok(packed.has(`${folder}/${name}`), `${folder}/${name} is not in the package`);
});
