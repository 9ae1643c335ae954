'use strict';
// Benchmark (not a test): what the addon costs on its two paths, each figure
// beside the reference it is judged by, measured in one run. It runs against
// the fake SDK with the trace sent to /dev/null (and once to a pipe), after a
// warm-up, and reports medians over several batches. The same figures are
// taken for the same methods written over koffi.
//   npm run bench [-- --quick]
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { parseArgs } = require('util');
const { root, runWorkflow } = require('../scripts/native-build');
const { windowsNode } = require('../scripts/node-dist');
const { stageWin32Package } = require('../scripts/win32-package');

const { values: options } = parseArgs({
  options: {
    child: { type: 'string' },
    trace: { type: 'string', default: 'null' },
    quick: { type: 'boolean', default: false },
  },
});

const benchBuild = path.join(root, 'out', 'bench');
const modules = path.join(benchBuild, 'node');
const scale = options.quick ? 0.1 : 1;
const BATCHES = 9;
const text99 = 'e'.repeat(99);

const hrtime = () => process.hrtime.bigint();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];
const yieldToEventLoop = () => new Promise((resolve) => setImmediate(resolve));

// A loop of its own for each function measured, so that each call site sees
// one function only. The sources differ, or V8 would share one compiled
// function, and its call site, between them.
function callLoop(id) {
  return new Function('f', 'n', `// loop ${id}\nlet s; for (let i = 0; i < n; i++) s = f(); return s;`);
}

// Median ns per call of each function, over batches taken in turn. Before
// a function's batch, `before[i]` runs if given, and `after[i]` after it.
function nsPerCall(functions, calls, before = [], after = []) {
  const loops = functions.map((fn, i) => callLoop(`${fn.name} ${i}`));
  const samples = functions.map(() => []);
  for (let batch = -1; batch < BATCHES; batch++) {
    functions.forEach((fn, i) => {
      if (before[i]) before[i]();
      const started = hrtime();
      loops[i](fn, calls);
      const ns = Number(hrtime() - started) / calls;
      if (after[i]) after[i]();
      if (batch >= 0) samples[i].push(ns);
    });
  }
  return samples.map(median);
}

// Counts the reads that are neither a stored text nor empty, and the empty
// ones.
function countTorn(read, reads, whole) {
  let torn = 0;
  let empty = 0;
  for (let i = 0; i < reads; i++) {
    const text = read();
    if (text === '') empty++;
    else if (!whole.has(text)) torn++;
  }
  return { torn, emptyShare: empty / reads };
}

async function timedRun(fake, count, gapMicros, numbered, floorOnly) {
  fake.startTimedRun(count, gapMicros, numbered, floorOnly);
  while (!fake.timedRunDone()) await yieldToEventLoop();
  return fake.timedRunStamps(count);
}

// Median ns per event of timed runs on the SDK's thread: arrivals through
// the handler, and the floor, their four trace lines alone, in turn.
async function nsPerEvent(fake) {
  const count = Math.round(20000 * scale);
  const samples = [[], []];
  for (let batch = -1; batch < 5; batch++) {
    for (const floorOnly of [0, 1]) {
      const { entered, returned } = await timedRun(fake, count, 0, 0, floorOnly);
      if (batch >= 0) samples[floorOnly].push(Number(returned[count - 1] - entered[0]) / count);
    }
  }
  return samples.map(median);
}

// Numbered events every `gapMicros`, while JavaScript polls: in a tight
// synchronous loop, or in 20 ms synchronous stretches with the event loop
// free between them. An event is visible at the first poll that shows it or
// a later one.
async function latency(api, fake, { count, gapMicros, busyMs, limitMs }) {
  const polls = [];
  let last = -1;
  const poll = () => {
    const text = api.getUsbData();
    const index = text.startsWith('event ') ? Number(text.slice(6)) : -1;
    if (index > last) {
      polls.push([hrtime(), index]);
      last = index;
    }
  };
  api.ClearCacheData();
  fake.startTimedRun(count, gapMicros, 1, 0);
  const deadline = hrtime() + BigInt(limitMs) * 1000000n;
  if (busyMs === 0) {
    for (let i = 0; ; i++) {
      poll();
      if ((i & 0xFFF) === 0 && (fake.timedRunDone() || hrtime() > deadline)) break;
    }
  } else {
    while (!fake.timedRunDone() && hrtime() < deadline) {
      const stretchEnd = hrtime() + BigInt(busyMs) * 1000000n;
      while (hrtime() < stretchEnd);
      poll();
      await yieldToEventLoop();
    }
  }
  while (!fake.timedRunDone()) await yieldToEventLoop();
  const { entered, returned } = fake.timedRunStamps(count);
  const latencies = [];
  let next = 0;
  for (let i = 0; i < count; i++) {
    while (next < polls.length && polls[next][1] < i) next++;
    if (next < polls.length) latencies.push(Number(polls[next][0] - entered[i]) / 1000);
  }
  const inHandler = [];
  for (let i = 0; i < count; i++) inHandler.push(Number(returned[i] - entered[i]) / 1000);
  return {
    visible: latencies.length,
    count,
    p50: latencies.length ? percentile(latencies, 0.5) : null,
    p99: latencies.length ? percentile(latencies, 0.99) : null,
    handlerP50: percentile(inHandler, 0.5),
    handlerP99: percentile(inHandler, 0.99),
    maxSdkWaitUs: Math.max(...inHandler),
  };
}

// How often a JavaScript loop that only reads the clock is held up for
// more than 50 us, and for how long at most: the pauses that an event
// arriving during the tight poll loop may have to wait out.
function loopPauses(milliseconds) {
  const { performance } = require('perf_hooks');
  let previous = performance.now();
  const end = previous + milliseconds;
  let pauses = 0;
  let longest = 0;
  for (let now = previous; now < end; previous = now) {
    now = performance.now();
    if (now - previous > 0.05) {
      pauses++;
      longest = Math.max(longest, now - previous);
    }
  }
  return { perSecond: pauses / (milliseconds / 1000), longestUs: longest * 1000 };
}

// getUsbData with an unchanged cache beside its two floors, in the modules
// of `folder`: the figures that the Win32 run takes in node.exe.
function callFigures(folder, calls) {
  const api = require(path.join(folder, 'addon.node'));
  const floor = require(path.join(folder, 'floor.node'));
  const [getUsbData, fresh, nothing] = nsPerCall([api.getUsbData, floor.constantText, floor.nothing], calls);
  return { getUsbData, floor: fresh, nothing };
}

async function measure(kind) {
  if (kind === 'win32') {
    const folder = process.env.USBKEY_BENCH_MODULES;
    const fake = require(path.join(folder, 'fake_sdk_control.node'));
    fake.setDrives('E');
    fake.setKey('E', text99);
    require(path.join(folder, 'addon.node')).init();
    return { ...callFigures(folder, Math.round(2000000 * scale)), hostReadyMs: await hostReadyMs() };
  }
  const fake = require(path.join(modules, 'fake_sdk_control.node'));
  const api = kind === 'addon' ? require(path.join(modules, 'addon.node')) : require('./koffi_peer');
  const result = {};
  fake.setDrives('E');
  fake.setKey('E', text99);
  api.init();
  fake.fire('E:\\', 1);
  if (kind === 'koffi') await yieldToEventLoop();
  if (api.getUsbData() !== text99) throw new Error(`${kind}: the cache does not hold the text`);

  if (options.trace === 'null') {
    const calls = Math.round(2000000 * scale);
    if (kind === 'addon') {
      const floor = require(path.join(modules, 'floor.node'));
      // The third batch of each round runs while another thread stores and
      // clears as fast as it can (arrivals and leaves through the handler),
      // the fourth while it only stores, two 99-byte texts in turn.
      const otherText = 'f'.repeat(99);
      fake.setKey('F', otherText);
      const contend = (leaves) => () => fake.startThreads(1, 1e12, leaves);
      // The contending thread may stop after a leave; the next batches need
      // the text back in the cache.
      const stopContending = () => {
        fake.stopThreads();
        fake.fire('E:\\', 1);
      };
      [result.getUsbData, result.floor, result.nothing, result.contended, result.contendedStores] = nsPerCall(
        [api.getUsbData, floor.constantText, floor.nothing, api.getUsbData.bind(null), api.getUsbData.bind(null)],
        calls, [null, null, null, contend(1), contend(0)], [null, null, null, stopContending, stopContending]);
      const whole = new Set([text99, otherText]);
      contend(1)();
      ({ torn: result.torn, emptyShare: result.emptyShare } = countTorn(api.getUsbData, calls, whole));
      stopContending();
      contend(0)();
      result.torn += countTorn(api.getUsbData, calls, whole).torn;
      stopContending();
      fake.setKey('F', '');
    } else {
      [result.getUsbData] = nsPerCall([api.getUsbData], calls);
    }
  }

  [result.eventNs, result.traceFloorNs] = await nsPerEvent(fake);
  if (options.trace === 'pipe') return result;

  const count = Math.round(2000 * scale);
  // A first run warms the poll loop up, so that compiling it is not counted.
  await latency(api, fake, { count: 200, gapMicros: 200, busyMs: 0, limitMs: 1000 });
  result.tight = await latency(api, fake, { count, gapMicros: 200, busyMs: 0, limitMs: 3000 });
  result.busy = await latency(api, fake, { count: Math.round(150 * scale) + 10, gapMicros: 3000, busyMs: 20, limitMs: 10000 });

  if (kind === 'addon') {
    result.pauses = loopPauses(1000);
    // 63 distinct drive letters: '!' to '_'.
    const letters = Array.from({ length: 63 }, (_, i) => String.fromCharCode(0x21 + i));
    for (const letter of letters) fake.setKey(letter, text99);
    for (const drives of [1, 63]) {
      fake.setDrives(letters.slice(0, drives).join(''));
      [result[`init${drives}`]] = nsPerCall([api.init], Math.round(2000 * scale));
    }
    fake.reset();
    fake.setDrives('EF');
    fake.setKey('E', text99);
    fake.setKey('F', '\u4E2D'.repeat(33));
    for (let i = 0; i < 1000; i++) api.init();
    const rssBefore = process.memoryUsage.rss();
    for (let i = 0; i < 100000 * scale; i++) api.init();
    fake.startThreads(1, 250000 * scale, 1);
    result.memoryEvents = fake.joinThreads();
    result.rssGrowth = process.memoryUsage.rss() - rssBefore;
  }
  return result;
}

function runChild(kind, trace) {
  return new Promise((resolve, reject) => {
    const args = [__filename, '--child', kind, '--trace', trace];
    if (options.quick) args.push('--quick');
    const child = spawn(process.execPath, args, {
      env: { ...process.env, LD_LIBRARY_PATH: path.join(benchBuild, 'sdk', 'full') },
      stdio: ['ignore', trace === 'pipe' ? 'pipe' : 'ignore', 'pipe'],
    });
    if (trace === 'pipe') child.stdout.resume();
    let report = '';
    child.stderr.on('data', (chunk) => { report += chunk; });
    child.on('exit', (code) => {
      if (code !== 0) reject(new Error(`${kind} (${trace}) exited with ${code}:\n${report}`));
      else resolve(JSON.parse(report.slice(report.lastIndexOf('\n{') + 1)));
    });
  });
}

// From open() to ready for the host with the simulator and no key, a new
// child each time, as an app or the tool starts it: the median of five.
async function hostReadyMs() {
  const { open } = require(path.join(process.env.USBKEY_BENCH_PACKAGE, 'host.js'));
  const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-bench-'));
  const times = [];
  try {
    for (let i = 0; i < 5; i++) {
      const start = hrtime();
      const key = open({ simulator: keys });
      try {
        await key.ready;
        times.push(Number(hrtime() - start) / 1e6);
      } finally {
        await key.close();
      }
    }
  } finally {
    fs.rmSync(keys, { recursive: true, force: true });
  }
  return median(times);
}

// The getUsbData figures of the Win32 module in a real 32-bit node.exe under
// Wine, beside its floors built the same way; null where Wine or the
// cross build's tools are missing.
function runWin32Child() {
  const wineFound = spawnSync('sh', ['-c', 'command -v wine && command -v i686-w64-mingw32-g++-posix'],
    { stdio: 'ignore' }).status === 0;
  if (!wineFound) return Promise.resolve(null);
  // The Win32 build, and the package copy in which the host loads its
  // module and simulator in node.exe.
  runWorkflow('win32-build', { stdio: ['ignore', 'ignore', 'inherit'] });
  const packageDir = stageWin32Package();
  const nodeDir = windowsNode('ia32');
  // Wine runs in the checkout's own prefix.
  const wine = path.join(root, 'scripts', 'wine.sh');
  const windowsPath = (file) => spawnSync('sh', [wine, 'winepath', '-w', file]).stdout.toString().trim();
  const reportFile = path.join(root, 'out', 'win32', 'bench-report.txt');
  // node.exe under Wine writes to files, not to pipes from this side.
  const report = fs.openSync(reportFile, 'w');
  const args = [wine, 'wine', path.join(nodeDir, 'bin', 'node.exe'), windowsPath(__filename), '--child', 'win32'];
  if (options.quick) args.push('--quick');
  const child = spawn('sh', args, {
    env: {
      ...process.env,
      WINEDEBUG: '-all',
      WINEPATH: windowsPath(path.join(root, 'out', 'win32', 'sdk', 'full')),
      USBKEY_BENCH_MODULES: windowsPath(path.join(root, 'out', 'win32', 'node')),
      USBKEY_BENCH_PACKAGE: windowsPath(packageDir),
    },
    stdio: ['ignore', report, report],
  });
  fs.closeSync(report);
  return new Promise((resolve, reject) => {
    child.on('exit', (code) => {
      const text = fs.readFileSync(reportFile, 'utf8');
      if (code !== 0) reject(new Error(`win32 child exited with ${code}:\n${text}`));
      else resolve(JSON.parse(text.slice(text.lastIndexOf('\n{') + 1)));
    });
  });
}

// The host under Wine, in one run: a 32-bit node.exe app whose child runs
// directly, and a 64-bit node.exe app whose child runs in the 32-bit
// node.exe through the relay (bench/host_bridge.js), against the fake SDK.
// Meanwhile the processes of this checkout's host (a child or a relay) are
// counted from /proc; null without Wine.
async function runWin32Hosts() {
  const wineFound = spawnSync('sh', ['-c', 'command -v wine'], { stdio: 'ignore' }).status === 0;
  if (!wineFound) return null;
  // The child loads the Win32 build's module, as the package finds it in
  // the Win32 run's copy of the package.
  runWorkflow('win32-build', { stdio: ['ignore', 'ignore', 'inherit'] });
  const packageDir = stageWin32Package();
  const ia32 = path.join(windowsNode('ia32'), 'bin', 'node.exe');
  const x64 = path.join(windowsNode('x64'), 'bin', 'node.exe');
  const wine = path.join(root, 'scripts', 'wine.sh');
  const windowsPath = (file) => spawnSync('sh', [wine, 'winepath', '-w', file]).stdout.toString().trim();
  const scripts = ['host-child.js', 'host-relay.js'].map((name) => windowsPath(path.join(packageDir, 'lib', name)));
  const hostProcesses = () => fs.readdirSync('/proc').filter((pid) => {
    try {
      const command = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      return scripts.some((script) => command.includes(script));
    } catch {
      return false;
    }
  }).length;
  const reportFile = path.join(root, 'out', 'win32', 'bench-host.json');
  const figures = {};
  for (const [mode, exe, extra] of [['direct', ia32, []], ['bridged', x64, ['--node', windowsPath(ia32)]]]) {
    fs.rmSync(reportFile, { force: true });
    const child = spawn('sh', [wine, 'wine', exe, windowsPath(path.join(packageDir, 'bench', 'host_bridge.js')),
      '--report', windowsPath(reportFile), '--reads', String(Math.round(2000 * scale)), '--opens', '5', ...extra], {
      env: { ...process.env, WINEDEBUG: '-all', WINEPATH: windowsPath(path.join(root, 'out', 'win32', 'sdk', 'full')) },
      stdio: 'ignore',
    });
    let processes = 0;
    const count = setInterval(() => { processes = Math.max(processes, hostProcesses()); }, 20);
    const code = await new Promise((resolve) => child.on('exit', resolve));
    clearInterval(count);
    const report = fs.existsSync(reportFile) ? fs.readFileSync(reportFile, 'utf8') : '{}';
    if (code !== 0) throw new Error(`the ${mode} host under Wine exited with ${code}: ${report}`);
    const { arch, readyMs, readUs } = JSON.parse(report);
    figures[mode] = {
      arch, readyMs: median(readyMs), readP50: percentile(readUs, 0.5), readP99: percentile(readUs, 0.99), processes,
    };
  }
  return figures;
}

// From the SDK's callback to 'change' in an idle parent, through the host:
// numbered arrivals every 2 ms from an SDK thread of the fake SDK in the
// host's child process (bench/host_preload.js), stamped there and here with
// the same monotonic clock.
async function hostLatency() {
  const { open } = require(path.join(root, 'host.js'));
  const count = Math.round(1000 * scale) + 50;
  const stamps = path.join(benchBuild, 'host-stamps.json');
  fs.rmSync(stamps, { force: true });
  const key = open({
    env: {
      LD_LIBRARY_PATH: path.join(benchBuild, 'sdk', 'full'),
      NODE_OPTIONS: `--require ${path.join(__dirname, 'host_preload.js')}`,
      USBKEY_BENCH_HOST: JSON.stringify({
        control: path.join(modules, 'fake_sdk_control.node'), stamps, count, gapMicros: 2000,
      }),
    },
  });
  const seen = new Map();
  key.on('change', (text) => {
    if (text.startsWith('event ')) seen.set(Number(text.slice(6)), hrtime());
  });
  await key.ready;
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(stamps) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await key.close();
  const entered = JSON.parse(fs.readFileSync(stamps, 'utf8')).map(BigInt);
  const latencies = [];
  for (const [index, at] of seen) latencies.push(Number(at - entered[index]) / 1000);
  return {
    count,
    seen: seen.size,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
  };
}

const fixed = (value, digits = 0) => (value === null || value === undefined ? '-' : value.toFixed(digits));

function printTable(addon, addonPipe, koffi, koffiPipe, win32, host, hosts) {
  const rows = [
    ['1 getUsbData, 99 bytes, cache unchanged (ns/call)', fixed(addon.getUsbData, 1),
      `fresh string ${fixed(addon.floor, 1)}`, fixed(addon.getUsbData / addon.floor, 2), '<= 0.4',
      fixed(koffi.getUsbData, 1)],
    ['  same, against a native call that does nothing', '', `no-op ${fixed(addon.nothing, 1)}`,
      fixed(addon.getUsbData / addon.nothing, 2), '<= 2', ''],
    ['1 Win32 module in node.exe under Wine (ns/call)', win32 ? fixed(win32.getUsbData, 1) : '-',
      win32 ? `fresh string ${fixed(win32.floor, 1)}, no-op ${fixed(win32.nothing, 1)}` : 'no Wine',
      win32 ? fixed(win32.getUsbData / win32.floor, 2) : '-', '<= 0.4', ''],
    ['2 same, cache stored/cleared meanwhile (ns/call)', fixed(addon.contended, 1),
      `uncontended ${fixed(addon.getUsbData, 1)}`, fixed(addon.contended / addon.getUsbData, 2),
      `torn ${addon.torn}`, '-'],
    ['  share of those reads that found the cache cleared', `${fixed(addon.emptyShare * 100)} %`, '', '', '', ''],
    ['2 same, the other thread only storing (ns/call)', fixed(addon.contendedStores, 1),
      `uncontended ${fixed(addon.getUsbData, 1)}`, fixed(addon.contendedStores / addon.getUsbData, 2), '', '-'],
    ['3 arrival on the SDK thread, trace to /dev/null (ns/event)', fixed(addon.eventNs),
      `4 trace lines ${fixed(addon.traceFloorNs)}`, fixed(addon.eventNs / addon.traceFloorNs, 2), '<= 1.15',
      fixed(koffi.eventNs)],
    ['  arrivals per second, /dev/null', fixed(1e9 / addon.eventNs), '', '', '', fixed(1e9 / koffi.eventNs)],
    ['3 same, trace to a pipe (ns/event)', fixed(addonPipe.eventNs), `4 trace lines ${fixed(addonPipe.traceFloorNs)}`,
      fixed(addonPipe.eventNs / addonPipe.traceFloorNs, 2), '<= 1.15', fixed(koffiPipe.eventNs)],
    ['4 event to visible, tight poll loop p50/p99 (us)', `${fixed(addon.tight.p50, 1)}/${fixed(addon.tight.p99, 1)}`,
      `handler itself ${fixed(addon.tight.handlerP50, 1)}/${fixed(addon.tight.handlerP99, 1)}`, '', 'p99 < 100',
      koffi.tight.visible ? `${fixed(koffi.tight.p50, 1)}/${fixed(koffi.tight.p99, 1)} (${koffi.tight.visible}/${koffi.tight.count})`
        : `none visible while polling (${koffi.tight.count} events)`],
    ['4 SDK callback to host \'change\', idle parent p50/p99 (us)', `${fixed(host.p50)}/${fixed(host.p99)}`,
      `${host.seen} of ${host.count} events seen`, '', 'p99 < 2000', ''],
    ['  the loop alone: pauses > 50 us per second, longest (us)', `${fixed(addon.pauses.perSecond)}, ${fixed(addon.pauses.longestUs)}`,
      '', '', '', ''],
    ['4 event to visible, 20 ms busy stretches p50/p99 (us)', `${fixed(addon.busy.p50)}/${fixed(addon.busy.p99)}`,
      '', '', '', `${fixed(koffi.busy.p50)}/${fixed(koffi.busy.p99)}`],
    ['  longest SDK-thread wait in the handler, busy (us)', fixed(addon.busy.maxSdkWaitUs, 1), '', '',
      'never waits', fixed(koffi.busy.maxSdkWaitUs, 1)],
    ['7 Win32 host read() round trip, direct p50/p99 (us)', hosts ? `${fixed(hosts.direct.readP50)}/${fixed(hosts.direct.readP99)}` : '-',
      hosts ? `ia32 app, child ${hosts.direct.processes} process` : 'no Wine', '', '', ''],
    ['7 same, 64-bit app through the relay p50/p99 (us)', hosts ? `${fixed(hosts.bridged.readP50)}/${fixed(hosts.bridged.readP99)}` : '-',
      hosts ? `direct ${fixed(hosts.direct.readP50)}` : '', hosts ? fixed(hosts.bridged.readP50 / hosts.direct.readP50, 2) : '-',
      '<= 3', ''],
    ['7 Win32 host ready after open(), direct / bridged (ms)', hosts ? `${fixed(hosts.direct.readyMs)}/${fixed(hosts.bridged.readyMs)}` : '-',
      hosts ? `bridged ${fixed(hosts.bridged.readyMs - hosts.direct.readyMs)} ms later` : '', '', '<= +1000 ms', ''],
    ['7 host processes of the app, direct / bridged', hosts ? `${hosts.direct.processes}/${hosts.bridged.processes}` : '-',
      hosts ? `${hosts.bridged.processes - hosts.direct.processes} extra` : '', '', '<= 1 extra', ''],
    ['5 init, 1 drive / 63 drives (us/call)', `${fixed(addon.init1 / 1000, 1)}/${fixed(addon.init63 / 1000, 1)}`,
      '', '', '', '-'],
    ['5 RSS growth after 10^5 inits and 10^6 events (KiB)', fixed(addon.rssGrowth / 1024), `${addon.memoryEvents} events`,
      '', '< 1024', '-'],
    ['6 host ready, simulator, node.exe under Wine (ms)', win32 ? fixed(win32.hostReadyMs) : '-',
      win32 ? '' : 'no Wine', '', '<= 1500', ''],
  ];
  const header = ['figure', 'addon', 'reference', 'ratio', 'target', 'koffi'];
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ');
  console.log(line(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('-|-'));
  for (const row of rows) console.log(line(row));
}

async function main() {
  if (options.child) {
    const result = await measure(options.child);
    process.stderr.write(`\n${JSON.stringify(result)}`);
    process.exit(0);
  }
  runWorkflow('bench', { stdio: ['ignore', 'ignore', 'inherit'] });
  console.log(`${os.cpus()[0].model}, ${os.cpus().length} CPUs, ${os.platform()} ${os.arch()}, Node ${process.version}\n`);
  const addon = await runChild('addon', 'null');
  const addonPipe = await runChild('addon', 'pipe');
  const koffi = await runChild('koffi', 'null');
  const koffiPipe = await runChild('koffi', 'pipe');
  const win32 = await runWin32Child();
  const host = await hostLatency();
  const hosts = await runWin32Hosts();
  printTable(addon, addonPipe, koffi, koffiPipe, win32, host, hosts);
  const targets = [
    ['getUsbData <= 0.4x fresh string', addon.getUsbData / addon.floor <= 0.4],
    ['getUsbData <= 2x no-op', addon.getUsbData / addon.nothing <= 2],
    ['Win32 getUsbData <= 0.4x fresh string', !win32 || win32.getUsbData / win32.floor <= 0.4],
    ['Win32 host ready <= 1.5 s', !win32 || win32.hostReadyMs <= 1500],
    ['event <= 1.15x trace floor', addon.eventNs / addon.traceFloorNs <= 1.15],
    ['event to a pipe <= 1.15x trace floor', addonPipe.eventNs / addonPipe.traceFloorNs <= 1.15],
    ['p99 visible < 100 us', addon.tight.p99 < 100],
    ['host p99 < 2 ms', host.p99 < 2000],
    ['bridged read() <= 3x direct', !hosts || hosts.bridged.readP50 / hosts.direct.readP50 <= 3],
    ['bridged ready <= 1 s later', !hosts || hosts.bridged.readyMs - hosts.direct.readyMs <= 1000],
    ['bridged <= 1 extra process', !hosts || hosts.bridged.processes - hosts.direct.processes <= 1],
    ['0 torn', addon.torn === 0],
    ['growth < 1 MiB', addon.rssGrowth < 1024 * 1024],
  ];
  const missed = targets.filter(([, met]) => !met).map(([name]) => name);
  console.log(`\nsummary: getUsbData ${fixed(addon.getUsbData / addon.floor, 2)}x fresh string and ` +
    `${fixed(addon.getUsbData / addon.nothing, 2)}x no-op` +
    (win32 ? ` (Win32 ${fixed(win32.getUsbData / win32.floor, 2)}x fresh string, host ready ` +
      `${fixed(win32.hostReadyMs)} ms)` : '') + ', event ' +
    `${fixed(addon.eventNs / addon.traceFloorNs, 2)}x trace floor, p99 visible ${fixed(addon.tight.p99, 1)} us ` +
    `(the loop alone pauses ${fixed(addon.pauses.perSecond)} times a second), host p99 ${fixed(host.p99)} us, ` +
    `${addon.torn} torn, ` +
    `${fixed(addon.rssGrowth / 1024)} KiB growth` +
    (hosts ? `, Win32 host bridged read() ${fixed(hosts.bridged.readP50 / hosts.direct.readP50, 2)}x direct, ready ` +
      `${fixed(hosts.bridged.readyMs - hosts.direct.readyMs)} ms later, ` +
      `${hosts.bridged.processes - hosts.direct.processes} extra process` : '') + `; koffi ${fixed(koffi.eventNs / addon.eventNs, 1)}x per event; ` +
    (missed.length ? `missed: ${missed.join(', ')}` : 'all targets met'));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
