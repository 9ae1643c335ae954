'use strict';
// The suites under load: four `npm test` and four `npm run test:win32` at
// once, each in a fresh clone of this checkout's last commit (a test run
// builds into its checkout, and the Win32 run uses its checkout's Wine
// prefix), beside one busy process for each core, round after round until
// one fails:
//   npm run test:load [-- ROUNDS]     10 rounds unless given
// It prints each round's time, and at the first failure the run's log. The
// suites' bounds grow by USBKEY_TEST_LOAD_FACTOR (test/js/support.js),
// 3 here unless set. The clones, in a temporary folder, go at the end; the
// logs stay when a run failed. Not part of .ci/run: a round takes minutes.
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const rounds = Number(process.argv[2] || 10);
if (!Number.isInteger(rounds) || rounds < 1) {
  console.error(`usage: npm run test:load [-- ROUNDS], not ${JSON.stringify(process.argv[2])}`);
  process.exit(2);
}
const runs = [
  ...Array.from({ length: 4 }, (_, i) => ({ name: `test-${i + 1}`, script: 'test' })),
  ...Array.from({ length: 4 }, (_, i) => ({ name: `win32-${i + 1}`, script: 'test:win32' })),
];
const env = { ...process.env, USBKEY_TEST_LOAD_FACTOR: process.env.USBKEY_TEST_LOAD_FACTOR || '3' };
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
// Each run's command as package.json has it, run as npm runs it, without npm
// itself: a tool calls no npm script.
const { scripts } = require(path.join(root, 'package.json'));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-load-'));
const logs = path.join(work, 'logs');
fs.mkdirSync(logs);
const busy = [];
const running = new Set();
let failed = false;

// Ends what runs: the busy processes, the runs that are still going (each
// leads a process group of its own), and every clone's Wine server with
// the Windows processes in its prefix. The clones go; the logs stay when a
// run failed.
function cleanUp() {
  for (const child of [...busy, ...running]) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // It ended already.
    }
  }
  for (const { dir } of runs) {
    if (dir && fs.existsSync(path.join(dir, 'out', 'wine'))) {
      spawnSync('sh', [path.join(dir, 'tools', 'wine.sh'), 'wineserver', '-k'], { stdio: 'ignore' });
    }
  }
  for (const { dir } of runs) if (dir) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 });
  if (!failed) fs.rmSync(work, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    failed = true;
    cleanUp();
    console.error(`stopped by ${signal}; logs in ${logs}`);
    process.exit(1);
  });
}

function step(command, args, options) {
  const result = spawnSync(command, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', ...options });
  if (result.status !== 0) {
    failed = true;
    console.error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
    cleanUp();
    process.exit(1);
  }
}

// A run in a process group of its own, its output to `log`; resolves with
// its exit status.
function start(command, args, cwd, log) {
  const out = fs.openSync(log, 'w');
  const child = spawn(command, args, { cwd, env, detached: true, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  running.add(child);
  return new Promise((resolve) => {
    child.on('exit', (status, signal) => {
      running.delete(child);
      resolve(status === null ? signal : status);
    });
  });
}

// The Win32 run's reports of its suites (out/win32/*.log) go to the logs
// of a failed run, as its clone does not stay.
function keepReports(name, dir) {
  const reports = path.join(dir, 'out', 'win32');
  if (!fs.existsSync(reports)) return;
  for (const file of fs.readdirSync(reports).filter((entry) => entry.endsWith('.log'))) {
    fs.copyFileSync(path.join(reports, file), path.join(logs, `${name}-${file}`));
  }
}

function seconds(ms) {
  return `${(ms / 1000).toFixed(1)} s`;
}

async function main() {
  const commit = spawnSync('git', ['rev-parse', '--short', 'HEAD'], { cwd: root, encoding: 'utf8' }).stdout.trim();
  console.log(`test:load: ${runs.length} runs a round in clones of ${commit}, ${rounds} rounds, ` +
    `load factor ${env.USBKEY_TEST_LOAD_FACTOR}, in ${work}`);
  const setupStart = Date.now();
  await Promise.all(runs.map((run) => {
    run.dir = path.join(work, run.name);
    step('git', ['clone', '--quiet', root, run.dir]);
    // The dependencies as the lock file has them, and the build of the
    // install, as a developer's clone has them.
    return start(npm, ['ci', '--no-audit', '--no-fund'], run.dir, path.join(logs, `${run.name}-ci.log`))
      .then((status) => {
        if (status !== 0) throw new Error(`npm ci in ${run.dir} failed (${status}): ${path.join(logs, `${run.name}-ci.log`)}`);
      });
  }));
  console.log(`clones ready in ${seconds(Date.now() - setupStart)}`);

  // One busy process for each core, for as long as the rounds go on; each
  // ends by itself when this script is gone, however it ended.
  const spin = 'const parent = process.ppid; for (;;) { for (let i = 0; i < 1e8; i++); if (process.ppid !== parent) break; }';
  for (let i = 0; i < os.availableParallelism(); i++) {
    busy.push(spawn(process.execPath, ['-e', spin], { detached: true, stdio: 'ignore' }));
  }

  const times = [];
  for (let round = 1; round <= rounds; round++) {
    const roundStart = Date.now();
    const outcomes = await Promise.all(runs.map(async (run) => {
      const log = path.join(logs, `${run.name}-round-${round}.log`);
      const runStart = Date.now();
      const status = await start('sh', ['-c', scripts[run.script]], run.dir, log);
      return { ...run, log, status, ms: Date.now() - runStart };
    }));
    const roundMs = Date.now() - roundStart;
    times.push(roundMs);
    const slowest = outcomes.reduce((a, b) => (a.ms > b.ms ? a : b));
    // The Win32 runs whose suite ran again after a crash of Wine's server.
    const serverCrashes = outcomes.filter(({ log }) => fs.readFileSync(log, 'utf8').includes('Wine\'s server crashed'));
    const bad = outcomes.filter((outcome) => outcome.status !== 0);
    console.log(`round ${round}: ${bad.length === 0 ? 'passed' : 'FAILED'} in ${seconds(roundMs)} ` +
      `(npm test ${outcomes.filter((o) => o.script === 'test').map((o) => seconds(o.ms)).join(', ')}; ` +
      `test:win32 ${outcomes.filter((o) => o.script === 'test:win32').map((o) => seconds(o.ms)).join(', ')}; ` +
      `slowest ${slowest.name}` +
      `${serverCrashes.length > 0 ? `; Wine's server crashed in ${serverCrashes.map((o) => o.name).join(', ')}` : ''})`);
    if (bad.length > 0) {
      failed = true;
      for (const { name, script, status, log, dir } of bad) {
        keepReports(name, dir);
        const text = fs.readFileSync(log, 'utf8');
        console.error(`\n== ${name} (npm run ${script}) exited with ${status}; log ${log}; its end:\n` +
          text.split('\n').slice(-60).join('\n'));
      }
      break;
    }
  }
  const total = times.reduce((a, b) => a + b, 0);
  console.log(`${failed ? times.length - 1 : times.length} of ${rounds} rounds passed in a row; ` +
    `${seconds(total)} in all, ${seconds(total / times.length)} a round`);
  cleanUp();
  if (failed) console.error(`logs in ${logs}`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  failed = true;
  console.error(error.message);
  cleanUp();
  process.exit(1);
});
