'use strict';
// The examples run against the simulator, as a user would run them.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  envWithSdk, root, simulatorDir, tempFolder, test, waitMs,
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
