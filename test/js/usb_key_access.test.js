'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const {
  testedAddon, controlPath, drivesLine, envWithSdk, isWindows, lines, runInChild, sdkDir, test, waitMs,
} = require('./support');

// Compares output lines with expected ones, where a RegExp matches a line.
function assertLines(actual, expected) {
  assert.equal(actual.length, expected.length, `lines: ${JSON.stringify(actual)}`);
  expected.forEach((line, i) => {
    if (line instanceof RegExp) assert.match(actual[i], line);
    else assert.equal(actual[i], line);
  });
}

const initSdkCall = /^\["InitSDK 0x[0-9a-f]+",""\]$/;

test('init traces each outcome of loading and starting the SDK', async (t) => {
  const loadFailure = [/^error:\d+$/, 'could not load the dynamic library', '""'];
  const cases = [
    { sdk: 'missing', expected: loadFailure },
    { sdk: 'not_a_library', expected: loadFailure },
    { sdk: 'no_init_sdk', expected: ['""', '[""]'] },
    { sdk: 'no_entry_points', expected: ['""', '[""]'] },
    { sdk: 'no_get_data', expected: [drivesLine, '""', initSdkCall] },
    { sdk: 'no_get_removable_drives', expected: [drivesLine, '""', initSdkCall] },
    {
      sdk: 'full',
      expected: [drivesLine, 'data:plugged in', '"plugged in"',
        /^\["InitSDK 0x[0-9a-f]+","GetRemovableDrives","GetData 69",""\]$/],
    },
  ];
  for (const { sdk, expected } of cases) {
    await t.test(sdk, () => {
      const { stdout } = runInChild((addon, fake, show) => {
        const sdkLoads = !['missing', 'not_a_library'].includes(process.env.SDK);
        if (sdkLoads) {
          fake.setDrives('E');
          fake.setKey('E', 'plugged in');
        }
        addon.init();
        show(addon.getUsbData());
        if (sdkLoads) show(fake.callLog().split('\n'));
      }, { sdk, env: { SDK: sdk } });
      assertLines(lines(stdout), expected);
    });
  }
});

test('each kind of connection-state event writes its trace lines', async (t) => {
  const cases = [
    {
      name: 'arrival with text', fire: ['E:\\', 1], key: ['E', 'key data', 0],
      expected: ['ConnectionState: E:\\:1', 'result:0', 'len:8', 'data:key data', '"key data"'],
    },
    {
      name: 'arrival without text', fire: ['E:\\', 1], key: ['E', '', 3],
      expected: ['ConnectionState: E:\\:1', 'result:3', 'len:0', '"kept"'],
    },
    {
      name: 'negative result with text', fire: ['F:\\', 1], key: ['F', 'still stored', -42],
      expected: ['ConnectionState: F:\\:1', 'result:-42', 'len:12', 'data:still stored', '"still stored"'],
    },
    { name: 'leave', fire: ['E:\\', 0], expected: ['ConnectionState: E:\\:0', '""'] },
    { name: 'leave from another drive', fire: ['Z:\\', 0], expected: ['ConnectionState: Z:\\:0', '""'] },
    { name: 'flag 2 is a leave', fire: ['E:\\', 2], expected: ['ConnectionState: E:\\:2', '""'] },
    { name: 'flag 255 is a leave', fire: ['E:\\', 255], expected: ['ConnectionState: E:\\:255', '""'] },
  ];
  for (const { name, fire, key, expected } of cases) {
    await t.test(name, () => {
      const { stdout } = runInChild((addon, fake, show) => {
        const { fire, key } = JSON.parse(process.env.CASE);
        fake.setDrives('K');
        fake.setKey('K', 'kept');
        addon.init();
        if (key) fake.setKey(...key);
        console.log('--- event');
        show(fake.fire(...fire));
        show(addon.getUsbData());
      }, { env: { CASE: JSON.stringify({ fire, key }) } });
      const output = lines(stdout);
      const event = output.slice(output.indexOf('--- event') + 1);
      // The handler's result (0) is shown right after its trace lines.
      const result = event.splice(expected.length - 1, 1);
      assert.deepEqual(result, ['0']);
      assertLines(event, expected);
    });
  }
});

test('an SDK that exports its entry points under decorated stdcall names works as one with plain names', {
  skip: !isWindows && 'decorated stdcall names exist in 32-bit Windows libraries only',
}, async (t) => {
  // MinGW without --kill-at exports "InitSDK@4", MSVC without a
  // module-definition file "_InitSDK@4".
  for (const sdk of ['full', 'decorated_mingw', 'decorated_msvc']) {
    await t.test(sdk, () => {
      const { stdout } = runInChild((addon, fake, show) => {
        fake.setDrives('E');
        fake.setKey('E', 'scanned');
        addon.init();
        fake.setKey('F', 'arrived');
        show(fake.fire('F:\\', 1));
        show(addon.getUsbData());
      }, { sdk });
      assertLines(lines(stdout), [drivesLine, 'data:scanned', 'ConnectionState: F:\\:1', 'result:0',
        'len:7', 'data:arrived', '0', '"arrived"']);
    });
  }
});

test('control bytes in key data and drive names are escaped in the trace, and the data is kept exact', () => {
  const { stdout } = runInChild((addon, fake, show) => {
    const forged = 'x\r\nConnectionState: Q:\\:1\x1B[2J\x7F\u009B2J\u0085\u00C0\tend';
    fake.setDrives('E');
    fake.setKey('E', `scan\n${forged}`);
    addon.init();
    show(addon.getUsbData());
    fake.setKey('E', forged);
    show(fake.fire('E:\r\n\x1B\x7F\u009B', 1));
    show(addon.getUsbData());
  });
  const forged = 'x\r\nConnectionState: Q:\\:1\x1B[2J\x7F\u009B2J\u0085\u00C0\tend';
  assertLines(lines(stdout), [
    drivesLine,
    'data:scan\\x0Ax\\x0D\\x0AConnectionState: Q:\\:1\\x1B[2J\\x7F\\xC2\\x9B2J\\xC2\\x85\u00C0\tend',
    JSON.stringify(`scan\n${forged}`),
    'ConnectionState: E:\\x0D\\x0A\\x1B\\x7F\\x9B:1',
    'result:0',
    `len:${forged.length}`,
    'data:x\\x0D\\x0AConnectionState: Q:\\:1\\x1B[2J\\x7F\\xC2\\x9B2J\\xC2\\x85\u00C0\tend',
    '0',
    JSON.stringify(forged),
  ]);
});

test('init runs its whole start-up again on every call', () => {
  const { stdout } = runInChild((addon, fake, show) => {
    fake.setDrives('E');
    fake.setKey('E', 'first scan');
    addon.init();
    fake.reset();
    fake.setDrives('E');
    addon.init(1, 2, 3);
    show(addon.getUsbData());
    show(fake.callLog().split('\n'));
  });
  const output = lines(stdout);
  assertLines(output.slice(0, 4), [drivesLine, 'data:first scan', drivesLine, '"first scan"']);
  assert.equal(output[0], output[2]);
  const calls = JSON.parse(output[4]);
  assert.deepEqual(calls.slice(1), ['GetRemovableDrives', 'GetData 69', '']);
  assert.match(calls[0], /^InitSDK 0x[0-9a-f]+$/);
});

test('events inside init, on the JavaScript thread, complete in order', () => {
  // A leave inside InitSDK, then an arrival inside the scan's GetData.
  const { stdout } = runInChild((addon, fake, show) => {
    fake.setDrives('E');
    fake.setKey('E', 'scan');
    fake.setKey('F', 'event');
    fake.fireOnInit('F:\\', 0);
    fake.fireOnGetData('F:\\', 1);
    addon.init();
    show(addon.getUsbData());
  });
  assertLines(lines(stdout), [
    drivesLine, 'ConnectionState: F:\\:0', 'ConnectionState: F:\\:1', 'result:0',
    'len:5', 'data:event', 'data:scan', '"scan"',
  ]);
});

test('events from SDK threads never show JavaScript a torn text, nor a torn trace line', () => {
  const { stdout, stderr } = runInChild((addon, fake) => {
    const first = 'e'.repeat(99);
    const second = '\u4E2D'.repeat(33);
    fake.setKey('E', first);
    fake.setKey('F', second);
    addon.init();
    fake.startThreads(3, 3000, 1);
    let torn = 0;
    let seen = 0;
    // At least 200000 polls, and on until one finds a text: on a loaded
    // machine the SDK's threads may start only after that many.
    const deadline = Date.now() + Number(process.env.WAIT_MS);
    for (let i = 0; i < 200000 || (seen === 0 && Date.now() < deadline); i++) {
      const text = addon.getUsbData();
      if (text !== '' && text !== first && text !== second) torn++;
      if (text !== '') seen++;
    }
    const events = fake.joinThreads();
    process.stderr.write(JSON.stringify({ torn, events, sawText: seen > 0 }));
  }, { env: { WAIT_MS: String(waitMs) } });
  assert.deepEqual(JSON.parse(stderr), { torn: 0, events: 3 * 3000 * 2 * 2, sawText: true });
  // However the threads interleave, each line is one that init or the
  // handler writes, whole.
  const whole = new Set(['ConnectionState: E:\\:1', 'ConnectionState: E:\\:0', 'ConnectionState: F:\\:1',
    'ConnectionState: F:\\:0', 'result:0', 'len:99', 'len:33', `data:${'e'.repeat(99)}`,
    `data:${'\u4E2D'.repeat(33)}`]);
  const output = lines(stdout);
  assert.match(output[0], drivesLine);
  assert.deepEqual(output.slice(1).filter((line) => !whole.has(line)).slice(0, 3), []);
  assert.ok(output.length > 3 * 3000 * 2 * 2, `${output.length} lines`);
});

test('init fills the cache when standard output is closed', {
  skip: isWindows && 'closing descriptor 1 closes it in Node\'s own C runtime, not in the addon\'s, whose standard output stays open',
}, () => {
  const { stdout, stderr } = runInChild((addon, fake) => {
    fake.setDrives('E');
    fake.setKey('E', 'no trace needed');
    require('node:fs').closeSync(1);
    addon.init();
    fake.fire('F:\\', 0);
    fake.setKey('F', 'after the event');
    fake.fire('F:\\', 1);
    process.stderr.write(addon.getUsbData());
  });
  assert.equal(stdout.length, 0);
  assert.equal(stderr, 'after the event');
});

test('after a failed write, no trace line goes to a file that takes descriptor 1 later', {
  skip: isWindows && 'closing descriptor 1 closes it in Node\'s own C runtime, not in the addon\'s, whose standard output stays open',
}, () => {
  // The runner reads the child's stdout, so the file's content comes back
  // on stderr.
  const { stdout, stderr } = runInChild((addon, fake) => {
    const fs = require('node:fs');
    const file = require('node:path').join(require('node:os').tmpdir(), `usbkey-fd1-${process.pid}.txt`);
    fake.setDrives('E');
    fake.setKey('E', 'at init');
    fs.closeSync(1);
    addon.init();
    const descriptor = fs.openSync(file, 'w+');
    fake.setKey('F', 'not for this file');
    fake.fire('F:\\', 1);
    const content = fs.readFileSync(file, 'utf8');
    fs.closeSync(descriptor);
    fs.unlinkSync(file);
    process.stderr.write(JSON.stringify({ descriptor, content, cached: addon.getUsbData() }));
  });
  assert.equal(stdout.length, 0);
  assert.deepEqual(JSON.parse(stderr), { descriptor: 1, content: '', cached: 'not for this file' });
});

test('a slow reader gets every trace line, in order, after JavaScript wrote to stdout', async (t) => {
  // Node makes a pipe on descriptor 1 non-blocking once JavaScript writes
  // to it; the trace must then wait for the reader, not drop lines.
  const events = 3000;
  const code = `
    const addon = require(${JSON.stringify(testedAddon)});
    const fake = require(${JSON.stringify(controlPath)});
    console.log('start');
    addon.init();
    for (let i = 0; i < ${events}; i++) {
      fake.setKey('E', 'event ' + i);
      fake.fire('E:\\\\', 1);
    }
    console.log('end');`;
  const child = spawn(process.execPath, ['-e', code], { env: envWithSdk(sdkDir('full')) });
  t.after(() => child.kill('SIGKILL'));
  const chunks = [];
  child.stdout.on('data', (chunk) => {
    chunks.push(chunk);
    child.stdout.pause();
    setTimeout(() => child.stdout.resume(), 5);
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const status = await new Promise((resolve) => child.on('close', resolve));
  assert.equal(status, 0, stderr);
  const output = lines(Buffer.concat(chunks));
  const expected = ['start', drivesLine];
  for (let i = 0; i < events; i++) {
    const text = `event ${i}`;
    expected.push('ConnectionState: E:\\:1', 'result:0', `len:${text.length}`, `data:${text}`);
  }
  expected.push('end');
  assert.equal(output.length, expected.length);
  assertLines(output, expected);
});
