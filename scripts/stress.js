'use strict';
// Stress and soak run (not a test; it prints figures): SDK threads of the
// fake SDK fire arrivals and leaves as fast as they can while JavaScript
// polls getUsbData, then init runs many times in a row. Run once with the
// trace going to /dev/null and once into a pipe that a slow reader drains.
//   node scripts/stress.js [--threads N] [--rounds N] [--reads N] [--inits N]
const { spawn } = require('child_process');
const path = require('path');
const { parseArgs } = require('util');
const { addonPath, buildNative, controlPath, fakeSdkDir, run } = require('./native-build');

const { values } = parseArgs({
  options: {
    threads: { type: 'string', default: '4' },
    rounds: { type: 'string', default: '20000' },
    reads: { type: 'string', default: '2000000' },
    inits: { type: 'string', default: '100000' },
    child: { type: 'boolean', default: false },
  },
});
const settings = {
  threads: Number(values.threads),
  rounds: Number(values.rounds),
  reads: Number(values.reads),
  inits: Number(values.inits),
};

// The trace lines that one child writes: the line it logs first, two per
// init (drives and data) and five per round of arrival and leave of a key.
function expectedLines() {
  const warmUpInits = 1000;
  const warmUpRounds = settings.rounds;
  const keys = 2;
  return 1 + 2 * (warmUpInits + settings.inits) +
    5 * keys * settings.threads * (warmUpRounds + settings.rounds);
}

function stressInChild() {
  // Writing to stdout from JavaScript makes Node set a pipe there
  // non-blocking; the trace must still wait for a slow reader.
  console.log('stress child started');
  const addon = require(addonPath);
  const fake = require(controlPath);
  const texts = { E: 'e'.repeat(99), F: '\u4E2D'.repeat(33) };
  fake.setDrives('EF');
  for (const [letter, text] of Object.entries(texts)) fake.setKey(letter, text);
  const whole = new Set(['', ...Object.values(texts)]);

  // Warm up every path, as many reads as the measured run, so that what
  // the allocator, V8's heap and the fake's call log keep is in place
  // before the first measurement.
  for (let i = 0; i < 1000; i++) addon.init();
  fake.startThreads(settings.threads, settings.rounds, 1);
  for (let i = 0; i < settings.reads; i++) addon.getUsbData();
  fake.joinThreads();
  // Collected before each reading, so that the figures show what stays, not
  // what the garbage collector has yet to take back.
  global.gc();
  const rssBefore = process.memoryUsage.rss();

  fake.startThreads(settings.threads, settings.rounds, 1);
  let torn = 0;
  for (let i = 0; i < settings.reads; i++) {
    if (!whole.has(addon.getUsbData())) torn++;
  }
  const events = fake.joinThreads();
  for (let i = 0; i < settings.inits; i++) addon.init();
  global.gc();
  const rssAfter = process.memoryUsage.rss();

  process.stderr.write(JSON.stringify({
    events,
    expectedEvents: settings.threads * settings.rounds * Object.keys(texts).length * 2,
    reads: settings.reads,
    torn,
    inits: settings.inits,
    rssBefore,
    rssAfter,
  }));
}

function runOnce(trace) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--expose-gc', __filename, '--child',
      '--threads', values.threads, '--rounds', values.rounds,
      '--reads', values.reads, '--inits', values.inits], {
      env: { ...process.env, LD_LIBRARY_PATH: fakeSdkDir },
      stdio: ['ignore', trace === 'pipe' ? 'pipe' : 'ignore', 'pipe'],
    });
    let traceBytes = 0;
    let traceLines = 0;
    if (trace === 'pipe') {
      // A slow reader: after each chunk it pauses, so the pipe stays full
      // and the SDK threads' trace writes wait.
      child.stdout.on('data', (chunk) => {
        traceBytes += chunk.length;
        for (const byte of chunk) if (byte === 0x0A) traceLines++;
        child.stdout.pause();
        setTimeout(() => child.stdout.resume(), 2);
      });
    }
    let report = '';
    child.stderr.on('data', (chunk) => { report += chunk; });
    const started = process.hrtime.bigint();
    child.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`stress child exited with ${code}: ${report}`));
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      resolve({ trace, seconds, traceBytes, traceLines, ...JSON.parse(report) });
    });
  });
}

// V8 grows its heap in pages that it keeps, so two runs of the same load
// differ by up to a MiB; a leak of eight bytes a read or an event would
// pass this bound in one run.
const maxGrowth = 2 * 2 ** 20;

async function main() {
  if (values.child) return stressInChild();
  // The module under stress is build/Release's, built first as npm test
  // builds it, so that no run takes a stale one.
  run(process.execPath, [path.join(__dirname, 'build.js')]);
  buildNative();
  console.log(`\n${settings.threads} SDK threads x ${settings.rounds} rounds of ` +
    `arrival+leave on 2 drives; ${settings.reads} reads; ${settings.inits} inits\n`);
  const rows = [];
  for (const trace of ['/dev/null', 'pipe']) {
    const r = await runOnce(trace);
    const growth = r.rssAfter - r.rssBefore;
    const allLines = trace !== 'pipe' || r.traceLines === expectedLines();
    rows.push({
      trace: trace === 'pipe' ? `slow pipe (${(r.traceBytes / 2 ** 20).toFixed(1)} MiB)` : trace,
      'trace lines': trace === 'pipe' ? `${r.traceLines} of ${expectedLines()}` : '-',
      'events handled': `${r.events} of ${r.expectedEvents}`,
      reads: r.reads,
      'torn reads': r.torn,
      inits: r.inits,
      'RSS before (MiB)': (r.rssBefore / 2 ** 20).toFixed(1),
      'RSS after (MiB)': (r.rssAfter / 2 ** 20).toFixed(1),
      'growth (KiB)': Math.round(growth / 1024),
      'time (s)': r.seconds.toFixed(1),
      ok: r.events === r.expectedEvents && r.torn === 0 && growth < maxGrowth && allLines,
    });
  }
  console.table(rows);
  const ok = rows.every((row) => row.ok);
  console.log(ok ? 'stress: every event handled, every trace line arrived, 0 torn reads, growth under 2 MiB'
    : 'stress: FAILED');
  process.exitCode = ok ? 0 : 1;
}

main();
