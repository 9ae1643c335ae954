'use strict';
// Benchmark (not a test) of the simulator SDK, on Linux, against the module
// and the simulator that scripts/build.js builds first:
// 1. Rename trials: a key file flipped between two texts with atomic
//    renames, as an editor saves, then left alone; a trial whose cache or
//    last 'change' differs from the file after the folder has been still for
//    a few polls is stale. Prints the stale trials out of all of them, and
//    the longest time from a trial's last rename to its last 'change'.
// 2. The CPU the simulator's watcher takes in an idle process, for an empty
//    folder and for one that holds 100,000 files that are no keys.
//   node bench/simulator.js [--trials N] [--files N]
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { parseArgs } = require('util');

const root = path.join(__dirname, '..');
const { open } = require(path.join(root, 'host.js'));
const simulatorDir = require(path.join(root, 'lib', 'simulator-dir'));

const { values: options } = parseArgs({
  options: {
    trials: { type: 'string', default: '100' },
    files: { type: 'string', default: '100000' },
  },
});

// The simulator polls five times a second; a folder still for this long
// has been seen whole by several polls, and the host has read the result.
const settleMs = 1000;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function writeAtomically(folder, name, text) {
  const staging = path.join(folder, `.${name}.staging`);
  fs.writeFileSync(staging, text);
  fs.renameSync(staging, path.join(folder, name));
}

// Returns the stale trials, and the longest time from a trial's last
// rename to its last 'change' (0 where none came after it).
async function renameTrials(count) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-bench-renames-'));
  const texts = ['first text', 'second text'];
  writeAtomically(folder, 'E', texts[0]);
  const key = open({ simulator: folder });
  let lastChange = null;
  let lastChangeAt = 0;
  key.on('change', (text) => {
    lastChange = text;
    lastChangeAt = performance.now();
  });
  try {
    await key.ready;
    let stale = 0;
    let longestSettleMs = 0;
    for (let trial = 0; trial < count; trial++) {
      // Flips for up to three polls, in bursts that leave the event loop
      // room to take the host's events, and ends on either text.
      const flips = 1 + Math.floor(Math.random() * 4000);
      for (let flip = 0; flip < flips; flip++) {
        writeAtomically(folder, 'E', texts[flip % 2]);
        if (flip % 200 === 199) await delay(0);
      }
      const stoppedAt = performance.now();
      await delay(settleMs);
      const want = fs.readFileSync(path.join(folder, 'E'), 'utf8');
      const cached = await key.read();
      if (cached !== want || lastChange !== want) stale++;
      longestSettleMs = Math.max(longestSettleMs, lastChangeAt - stoppedAt);
    }
    return { stale, longestSettleMs };
  } finally {
    await key.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The CPU share, of one core, that a process with the addon initialised
// over the simulator takes while its JavaScript thread idles.
function idleCpu(folder, ms) {
  const code = `
    const addon = require(${JSON.stringify(path.join(root, 'build', 'Release', 'addon.node'))});
    addon.init();
    const started = process.cpuUsage();
    const wall = process.hrtime.bigint();
    setTimeout(() => {
      const used = process.cpuUsage(started);
      const elapsed = Number(process.hrtime.bigint() - wall) / 1000;
      process.stderr.write(JSON.stringify((used.user + used.system) / elapsed));
    }, ${ms});`;
  const env = {
    ...process.env,
    LD_LIBRARY_PATH: [simulatorDir, process.env.LD_LIBRARY_PATH].filter(Boolean).join(':'),
    USBKEY_SIMULATOR_DIR: folder,
  };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', code], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let result = '';
    child.stderr.on('data', (chunk) => { result += chunk; });
    child.on('error', reject);
    child.on('exit', (status) => (status === 0 ? resolve(JSON.parse(result)) : reject(new Error(result))));
  });
}

async function cpuFigures(fileCount) {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-bench-empty-'));
  const crowded = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-bench-crowded-'));
  try {
    for (let i = 0; i < fileCount; i++) fs.writeFileSync(path.join(crowded, `file-${i}`), '');
    fs.writeFileSync(path.join(crowded, 'E'), 'the key');
    const show = (label, value) => console.log(`${label.padEnd(40)} ${(100 * value).toFixed(1)} % of a core`);
    show('watcher, empty folder:', await idleCpu(empty, 5000));
    show(`watcher, ${fileCount} other files and a key:`, await idleCpu(crowded, 5000));
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
    fs.rmSync(crowded, { recursive: true, force: true });
  }
}

async function main() {
  if (process.platform !== 'linux') throw new Error('this benchmark runs on Linux');
  // The module and the simulator, built first (incrementally), so that no
  // figure comes from stale ones.
  const build = spawnSync(process.execPath, [path.join(root, 'scripts', 'build.js')], { stdio: 'inherit' });
  if (build.status !== 0) throw new Error('the build failed');
  const trials = Number(options.trials);
  const { stale, longestSettleMs } = await renameTrials(trials);
  console.log(`${'rename trials that leave a stale cache:'.padEnd(40)} ${stale} of ${trials}`);
  console.log(`${'longest last rename to last change:'.padEnd(40)} ${longestSettleMs.toFixed(0)} ms (a poll is 200 ms)`);
  await cpuFigures(Number(options.files));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
