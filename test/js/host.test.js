'use strict';
// The host: the addon in a child process, driven by the simulator and by
// the fake SDK.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  crashExit, envWithSdk, isWindows, loadFactor, next, plugKey, root, sdkDir, simulatorDir, spawnSync, test, waitMs,
} = require('./support');
const {
  alive, bounded, delay, ended, nextWhere, open, parentProcess, tempFolder, test: hostTest,
} = require('./host-support');

hostTest('key files of the simulator arrive as changes, whole, newlines included', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'F'), 'there at the start');
  const key = open({ simulator: folder });
  t.after(() => key.close());
  const first = next(key, 'change');
  await key.ready;
  assert.equal(await first, 'there at the start');
  assert.equal(await key.read(), 'there at the start');

  const connections = next(key, 'connection');
  const plugged = next(key, 'change');
  fs.writeFileSync(path.join(folder, 'E'), 'line one\nline two\r\nline three');
  assert.equal(await plugged, 'line one\nline two\r\nline three');
  assert.deepEqual(await connections, { drive: 'E:\\', present: true });

  const pulled = next(key, 'change');
  fs.unlinkSync(path.join(folder, 'E'));
  assert.equal(await pulled, '');
  await key.clear();
  assert.equal(await key.read(), '');
});

hostTest('each change is reported once, and the trace lines come as events', async (t) => {
  const folder = tempFolder(t);
  const key = open({ simulator: folder });
  t.after(() => key.close());
  const changes = [];
  const traces = [];
  key.on('change', (text) => changes.push(text));
  key.on('trace', (line) => traces.push(line));
  await key.ready;
  // The change comes through the channel, the trace lines through the
  // child's stdout: either may be first.
  const traced = nextWhere(key, 'trace', (line) => line.startsWith('data:'));
  fs.writeFileSync(path.join(folder, 'E'), 'once');
  await Promise.all([next(key, 'change'), traced]);
  // The slow poll and the reads after each trace line find nothing new.
  await new Promise((resolve) => setTimeout(resolve, 700));
  assert.deepEqual(changes, ['once']);
  assert.ok(traces.includes('ConnectionState: E:\\:1'), traces.join('|'));
  assert.ok(traces.includes('data:once'), traces.join('|'));
});

hostTest('a missing SDK rejects ready with a code, the system error and a way out', async (t) => {
  const key = open({ env: envWithSdk(sdkDir('missing')) });
  t.after(() => key.close());
  await assert.rejects(key.ready, (error) => {
    assert.equal(error.code, 'ERR_USBKEY_SDK_NOT_LOADED');
    assert.equal(typeof error.systemCode, 'number');
    assert.match(error.message, /USBKeySDK|libUSBKeySDK/);
    assert.match(error.message, /PATH|LD_LIBRARY_PATH|DYLD_LIBRARY_PATH/);
    // Windows: where the DLL may go; elsewhere, that the vendor's is a Windows DLL.
    assert.match(error.message, isWindows ? /Put it beside the program \(.+\), in the system folder/ : /32-bit Windows/);
    assert.match(error.message, /simulator/);
    return true;
  });
  await assert.rejects(key.read(), { code: 'ERR_USBKEY_SDK_NOT_LOADED' });
});

hostTest('an SDK that crashes takes down the host, not the app, and restart brings it back', async (t) => {
  const key = open({ env: envWithSdk(sdkDir('crashes_in_get_data')), restart: true });
  t.after(() => key.close());
  const error = await next(key, 'error');
  assert.equal(error.code, 'ERR_USBKEY_HOST_EXITED');
  assert.deepEqual({ exitCode: error.exitCode, signal: error.signal }, crashExit);
  await assert.rejects(key.ready, { code: 'ERR_USBKEY_HOST_EXITED' });
  const firstReady = key.ready;
  await next(key, 'restart');
  assert.notEqual(key.ready, firstReady);
  await assert.rejects(key.ready, { code: 'ERR_USBKEY_HOST_EXITED' });
  // The app goes on: this process is still here, and the next crash comes.
  assert.equal((await next(key, 'error')).code, 'ERR_USBKEY_HOST_EXITED');
});

hostTest('nothing that the addon writes reaches the app\'s stdout', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'secret key data');
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)} });
    key.ready.then(() => key.read()).then((text) => {
      process.stderr.write(text);
      return key.close();
    });`);
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, stderr);
  assert.equal(stderr, 'secret key data');
  assert.equal(stdout, '');
});

hostTest('a parent killed outright leaves no host process behind', async (t) => {
  const folder = tempFolder(t);
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)} });
    key.ready.then(() => console.log(key.pid));
    setInterval(() => {}, 1000);`);
  const hostPid = Number(await parent.firstLine());
  assert.ok(hostPid > 0);
  parent.kill('SIGKILL');
  await parent.result;
  // The host ends when it sees its channel close, which may take Wine a
  // while; until then it is ended with the test.
  t.after(() => alive(hostPid) && process.kill(hostPid, 'SIGKILL'));
  assert.notEqual(await ended(hostPid, waitMs), Infinity, `host ${hostPid} outlived its parent`);
});

hostTest('the host opens on a worker thread', () => {
  const code = `
    const { Worker } = require('node:worker_threads');
    new Worker(${JSON.stringify(`
      const { open } = require(${JSON.stringify(path.join(root, 'host.js'))});
      const key = open({ simulator: require('node:os').tmpdir() });
      key.ready.then(() => key.read()).then((text) => { console.log(typeof text); return key.close(); });`)},
    { eval: true });`;
  const result = spawnSync(process.execPath, ['-e', code]);
  assert.equal(result.stdout.toString(), 'string\n', result.stderr.toString());
});

test('wrong options are programming errors, thrown by open() with Node\'s codes and the option\'s name', () => {
  const cases = [
    [null, 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object. Received null'],
    ['keys', 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object. Received type string (\'keys\')'],
    [[], 'ERR_INVALID_ARG_TYPE', 'The "options" argument must be of type object. Received an instance of Array'],
    [{ env: null }, 'ERR_INVALID_ARG_TYPE', 'The "options.env" property must be of type object. Received null'],
    [{ env: { PATH: 1 } }, 'ERR_INVALID_ARG_TYPE', 'The "options.env.PATH" property must be of type string. Received type number (1)'],
    [{ simulator: 42 }, 'ERR_INVALID_ARG_TYPE', 'The "options.simulator" property must be of type string. Received type number (42)'],
    [{ node: true }, 'ERR_INVALID_ARG_TYPE', 'The "options.node" property must be of type string. Received type boolean (true)'],
    [{ restart: 'yes' }, 'ERR_INVALID_ARG_TYPE', 'The "options.restart" property must be of type boolean. Received type string (\'yes\')'],
    [{ callTimeout: '5000' }, 'ERR_INVALID_ARG_TYPE', 'The "options.callTimeout" property must be of type number. Received type string (\'5000\')'],
    [{ callTimeout: 0 }, 'ERR_INVALID_ARG_VALUE', 'The property \'options.callTimeout\' must be a number of milliseconds from 1 to 2147483647. Received 0'],
    [{ initTimeout: Infinity }, 'ERR_INVALID_ARG_VALUE', 'The property \'options.initTimeout\' must be a number of milliseconds from 1 to 2147483647. Received Infinity'],
    [{ initTimeout: NaN }, 'ERR_INVALID_ARG_VALUE', 'The property \'options.initTimeout\' must be a number of milliseconds from 1 to 2147483647. Received NaN'],
  ];
  // The host's own open(), not the tests' one, which adds its limits.
  const hostOpen = require(path.join(root, 'host.js')).open;
  for (const [options, code, message] of cases) {
    assert.throws(() => hostOpen(options), { name: 'TypeError', code, message }, JSON.stringify(options));
  }
});

// A copy of the package's JavaScript without any build: no simulator.
function unbuiltPackage(t, copy = tempFolder(t)) {
  fs.mkdirSync(path.join(copy, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(copy, 'scripts'), { recursive: true });
  for (const file of ['package.json', 'index.js', 'host.js', path.join('scripts', 'windows-node.json'),
    ...fs.readdirSync(path.join(root, 'lib')).map((name) => path.join('lib', name))]) {
    fs.cpSync(path.join(root, file), path.join(copy, file), { recursive: true });
  }
  return copy;
}

const { sdkFileName: sdkFile } = require('../../lib/sdk-file-name');
const sameFile = (a, b) => (isWindows ? a.toLowerCase() === b.toLowerCase() : a === b);

hostTest('ready rejects with a code of its own for each cause, and says what to do', async (t) => {
  const folder = tempFolder(t);
  const aFile = path.join(folder, 'a-file');
  fs.writeFileSync(aFile, '');
  const unbuilt = unbuiltPackage(t);
  // A package whose path holds the search path's separator, with its
  // simulator built: the folder would be split into pieces, one of them
  // relative to the current folder.
  const split = unbuiltPackage(t, path.join(folder, `a${path.delimiter}b`, 'package'));
  const splitSimulator = path.join(split, 'simulator', 'build', 'Release');
  fs.mkdirSync(splitSimulator, { recursive: true });
  fs.copyFileSync(path.join(simulatorDir, sdkFile), path.join(splitSimulator, sdkFile));
  const cases = [
    {
      name: 'a simulator folder that does not exist',
      open: () => open({ simulator: path.join(folder, 'nowhere') }),
      code: 'ERR_USBKEY_SIMULATOR_DIR',
      message: /nowhere does not exist: create it, or pass the folder/,
      fields: { folder: path.join(folder, 'nowhere') },
    },
    {
      name: 'a simulator folder that is a file',
      open: () => open({ simulator: aFile }),
      code: 'ERR_USBKEY_SIMULATOR_DIR',
      message: /a-file is not a folder: pass the folder that holds the key files/,
      fields: { folder: aFile },
    },
    {
      name: 'an empty string for the simulator folder',
      open: () => open({ simulator: '' }),
      code: 'ERR_USBKEY_SIMULATOR_DIR',
      message: /empty string, which names no folder/,
      fields: { folder: '' },
    },
    {
      name: 'a simulator that is not built',
      open: () => require(path.join(unbuilt, 'host.js')).open({ simulator: folder }),
      code: 'ERR_USBKEY_SIMULATOR_NOT_BUILT',
      message: /is missing\. Build it with "npm rebuild usbkey-addon"/,
      fields: { file: path.join(unbuilt, 'simulator', 'build', 'Release', sdkFile) },
    },
    {
      name: 'a simulator whose folder holds the search path\'s separator',
      open: () => require(path.join(split, 'host.js')).open({ simulator: folder }),
      code: 'ERR_USBKEY_SIMULATOR_DIR',
      message: new RegExp(`folder .* holds "${path.delimiter}", which separates the folders of the library search path`),
      fields: { folder: splitSimulator },
    },
    {
      name: 'a library without InitSDK under the SDK\'s name',
      // The child is asked which library it loaded: a process report,
      // which takes seconds under Wine, within the call limit that the
      // tests' open() grows with the load.
      open: () => open({ env: envWithSdk(sdkDir('no_init_sdk')) }),
      code: 'ERR_USBKEY_SDK_INCOMPLETE',
      message: /no_init_sdk.*was loaded as the USB key SDK, but it has no InitSDK/,
      check: (error) => assert.ok(sameFile(error.file, path.join(sdkDir('no_init_sdk'), sdkFile)), error.file),
    },
    {
      name: 'no SDK on the search path',
      open: () => open({ env: envWithSdk(sdkDir('missing')) }),
      code: 'ERR_USBKEY_SDK_NOT_LOADED',
      message: isWindows
        ? /\(error 126\)\. USBKeySDK\.dll was not found on the library search path \(Path\) or could not be loaded\. Put it beside the program \(.+\), in the system folder or the Windows folder, or in a folder on PATH: Windows looks for it there, never in the current folder\. To work without a key/i
        : /could not be loaded: libUSBKeySDK\.so: cannot open shared object file/,
      fields: { reason: isWindows ? undefined : 'libUSBKeySDK.so: cannot open shared object file: No such file or directory' },
    },
    {
      name: 'a file under the SDK\'s name that is no library',
      open: () => open({ env: envWithSdk(sdkDir('not_a_library')) }),
      code: 'ERR_USBKEY_SDK_NOT_LOADED',
      message: isWindows ? /error 193/ : /could not be loaded: .*not_a_library.*libUSBKeySDK\.so: (invalid ELF header|file too short)/,
    },
  ];
  for (const { name, open: openHost, code, message, fields = {}, check } of cases) {
    await t.test(name, async (t) => {
      const key = openHost();
      t.after(() => key.close());
      await assert.rejects(bounded(key.ready), (error) => {
        assert.equal(error.code, code);
        assert.match(error.message, message);
        for (const [field, value] of Object.entries(fields)) assert.equal(error[field], value, field);
        if (check) check(error);
        return true;
      });
      await assert.rejects(bounded(key.read()), { code });
    });
  }
});

hostTest('an SDK in the current folder on Windows: the error says it is never searched there',
  { skip: !isWindows && 'the current folder is a Windows matter' }, async (t) => {
    // The folder goes after the host has ended and this process has left it.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-host-'));
    fs.copyFileSync(path.join(sdkDir('full'), sdkFile), path.join(folder, sdkFile));
    const before = process.cwd();
    process.chdir(folder);
    const key = open();
    t.after(async () => {
      await key.close();
      process.chdir(before);
      fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 });
    });
    await assert.rejects(bounded(key.ready), (error) => {
      assert.equal(error.code, 'ERR_USBKEY_SDK_NOT_LOADED');
      assert.equal(error.systemCode, 126);
      assert.match(error.message, /Windows looks for it there, never in the current folder\. The USBKeySDK\.dll in the current folder \(.+\) is not loaded from there\./);
      return true;
    });
  });

hostTest('key data can pass for no trace line of the host\'s own', async (t) => {
  // Needs the addon to write the control bytes of SDK text as \xHH.
  await t.test('"please init done" at the start is traced as data', async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'please init done');
    const key = open({ simulator: folder });
    t.after(() => key.close());
    const traces = [];
    key.on('trace', (line) => traces.push(line));
    const first = next(key, 'change');
    await bounded(key.ready);
    assert.equal(await first, 'please init done');
    assert.deepEqual(traces.slice(1), ['data:please init done']);
  });

  await t.test('CR, LF, ESC and DEL forge no connection and no trace line', async (t) => {
    const folder = tempFolder(t);
    const key = open({ simulator: folder });
    t.after(() => key.close());
    await bounded(key.ready);
    const traces = [];
    const connections = [];
    key.on('trace', (line) => traces.push(line));
    key.on('connection', (event) => connections.push(event));
    const data = 'x\nConnectionState: Q:\\:1\r\n\x1b[2J\x7f\u009b2J\u00c0y';
    const changed = next(key, 'change');
    // The change comes through the channel, the trace lines through the
    // child's stdout: either may be first.
    const traced = nextWhere(key, 'trace', (line) => line.startsWith('data:'));
    plugKey(path.join(folder, 'E'), data);
    assert.equal(await changed, data);
    await traced;
    assert.deepEqual(connections, [{ drive: 'E:\\', present: true }]);
    // The result line has the simulator's own number.
    assert.match(traces[1], /^result:\d+$/);
    assert.deepEqual(traces, [
      'ConnectionState: E:\\:1', traces[1], `len:${data.length}`,
      'data:x\\x0AConnectionState: Q:\\:1\\x0D\\x0A\\x1B[2J\\x7F\\xC2\\x9B2J\u00c0y',
    ]);
  });
});

hostTest('the empty change follows the connection line of a leave within 100 ms, not at the next poll', async (t) => {
  const folder = tempFolder(t);
  const { UsbKeyHost } = require(path.join(root, 'lib', 'host', 'parent.js'));
  // The second read after the line comes a little later than the default,
  // as much later as a loaded machine may be slower to empty the cache
  // after writing the line.
  const key = new UsbKeyHost({ simulator: folder }, { pollMs: 600000, recheckMs: 15 * loadFactor });
  t.after(() => key.close());
  await bounded(key.ready);
  for (let round = 0; round < 5; round++) {
    const plugged = next(key, 'change');
    fs.writeFileSync(path.join(folder, 'E'), `round ${round}`);
    assert.equal(await plugged, `round ${round}`);
    const left = next(key, 'connection');
    const emptied = next(key, 'change');
    fs.unlinkSync(path.join(folder, 'E'));
    assert.deepEqual(await left, { drive: 'E:\\', present: false });
    const leftAt = Date.now();
    assert.equal(await emptied, '');
    assert.ok(Date.now() - leftAt < 100 * loadFactor, `round ${round}: ${Date.now() - leftAt} ms`);
  }
});

hostTest('unref() lets the app end by itself, while events still come as long as something else runs', async (t) => {
  const folder = tempFolder(t);
  const keyFile = JSON.stringify(path.join(folder, 'E'));
  const cases = [
    {
      name: 'unref after ready: the script ends by itself',
      code: 'key.ready.then(() => { key.unref(); console.log("unref"); });',
      ends: true,
    },
    {
      name: 'unref, and a timer that runs until the first change',
      code: `key.unref();
        const timer = setInterval(() => {}, 1000);
        key.on('change', (text) => { console.log(text); clearInterval(timer); });
        key.ready.then(() => require('fs').writeFileSync(${keyFile}, 'arrived'));`,
      ends: true,
      stdout: 'arrived\n',
    },
    {
      name: 'unref with a read in flight: the app stays until its value arrives',
      key: 'in flight',
      code: 'key.ready.then(() => { key.unref(); key.read().then((text) => console.log(text)); });',
      ends: true,
      stdout: 'in flight\n',
    },
    {
      name: 'unref then ref: the host keeps the script alive again',
      code: 'key.ready.then(() => { key.unref().ref(); console.log("ref"); });',
      ends: false,
    },
  ];
  for (const { name, key, code, ends, stdout } of cases) {
    await t.test(name, async (t) => {
      fs.rmSync(path.join(folder, 'E'), { force: true });
      if (key) fs.writeFileSync(path.join(folder, 'E'), key);
      const parent = parentProcess(t,
        `const key = open({ simulator: ${JSON.stringify(folder)} });\n${code}`, { ms: waitMs });
      if (ends) {
        const result = await parent.result;
        assert.equal(result.status, 0, result.stderr);
        if (stdout) assert.equal(result.stdout, stdout);
        return;
      }
      assert.equal(await parent.firstLine(), 'ref');
      // Still running a good while after its last line.
      assert.equal(await Promise.race([parent.result, delay(1500).then(() => 'running')]), 'running');
    });
  }
});

test('the child\'s environment: the caller\'s variables, one search path, the simulator first', async (t) => {
  const { childEnvironment } = require(path.join(root, 'lib', 'host', 'parent-spawn.js'));
  const cases = [
    {
      name: 'Linux: the simulator leads LD_LIBRARY_PATH',
      platform: 'linux', base: { LD_LIBRARY_PATH: '/lib/a', HOME: '/h' }, env: { HOME: '/other' }, simulator: '/keys',
      want: { LD_LIBRARY_PATH: '/sim:/lib/a', HOME: '/other', USBKEY_SIMULATOR_DIR: '/keys' },
    },
    {
      name: 'Linux: names that differ in case are two variables',
      platform: 'linux', base: { PATH: '/bin' }, env: { Path: 'x' },
      want: { PATH: '/bin', Path: 'x' },
    },
    {
      name: 'Windows: a PATH given replaces the inherited Path, the simulator first',
      platform: 'win32', base: { Path: 'C:\\a', SystemRoot: 'C:\\Windows' }, env: { PATH: 'C:\\b' }, simulator: 'C:\\keys',
      want: { PATH: 'C:\\sim;C:\\b', SystemRoot: 'C:\\Windows', USBKEY_SIMULATOR_DIR: 'C:\\keys' },
    },
    {
      name: 'Windows: the inherited Path, the simulator first',
      platform: 'win32', base: { Path: 'C:\\a' }, env: {}, simulator: 'C:\\keys',
      want: { Path: 'C:\\sim;C:\\a', USBKEY_SIMULATOR_DIR: 'C:\\keys' },
    },
    {
      name: 'Windows: any variable given in another case replaces the inherited one',
      platform: 'win32', base: { TEMP: 'C:\\t', usbkey_simulator_dir: 'C:\\old' }, env: { Temp: 'D:\\t' }, simulator: 'C:\\keys',
      want: { Temp: 'D:\\t', PATH: 'C:\\sim', USBKEY_SIMULATOR_DIR: 'C:\\keys' },
    },
    {
      name: 'without a simulator the search path is the caller\'s',
      platform: 'win32', base: { Path: 'C:\\a' }, env: { path: 'C:\\b' },
      want: { path: 'C:\\b' },
    },
  ];
  for (const { name, platform, base, env, simulator, want } of cases) {
    await t.test(name, () => {
      const simulatorDir = platform === 'win32' ? 'C:\\sim' : '/sim';
      assert.deepEqual(childEnvironment({ base, env, simulator, simulatorDir, platform }), want);
    });
  }
});

test('the child\'s output: whole lines without their ends, and only the flag 1 is an arrival', async (t) => {
  const protocol = require(path.join(root, 'lib', 'host', 'protocol.js'));
  await t.test('CR LF line ends, in one chunk and split at every byte', () => {
    const output = 'a\r\nb\r\n';
    const splits = [[output], [...output]];
    for (let at = 1; at < output.length; at++) splits.push([output.slice(0, at), output.slice(at)]);
    for (const chunks of splits) {
      const lines = [];
      const feed = protocol.lineReader((line) => lines.push(line));
      for (const chunk of chunks) feed(chunk);
      assert.deepEqual(lines, ['a', 'b'], JSON.stringify(chunks));
    }
  });
  await t.test('connection lines by their flag', () => {
    const cases = [
      ['ConnectionState: E:\\:1', { drive: 'E:\\', present: true }],
      ['ConnectionState: E:\\:0', { drive: 'E:\\', present: false }],
      // A flag byte of any other value is written in decimal: a key that left.
      ['ConnectionState: E:\\:2', { drive: 'E:\\', present: false }],
      ['ConnectionState: E:\\:255', { drive: 'E:\\', present: false }],
      ['ConnectionState: a:b:1', { drive: 'a:b', present: true }],
      ['ConnectionState: E:\\:', null],
      ['data:ConnectionState: E:\\:1', null],
    ];
    for (const [line, event] of cases) assert.deepEqual(protocol.connectionEvent(line), event, line);
  });
});

hostTest('Windows: a PATH in open({ env }) under an inherited Path keeps the simulator first',
  { skip: !isWindows && 'names in any case are a Windows matter' }, async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'simulated');
    // The parent inherits its search path as "Path", as Windows spells it;
    // the app gives one as "PATH" that leads to the fake SDK.
    const env = {};
    let inherited = '';
    for (const [name, value] of Object.entries(process.env)) {
      if (name.toUpperCase() === 'PATH') inherited = value;
      else env[name] = value;
    }
    env.Path = inherited;
    const parent = parentProcess(t, `
      const key = open({ simulator: ${JSON.stringify(folder)}, env: { PATH: ${JSON.stringify(`${sdkDir('full')};${inherited}`)} } });
      const warnings = [];
      key.on('warning', (message) => warnings.push(message));
      key.ready.then(() => key.read()).then((text) => {
        console.log(JSON.stringify({ text, warnings }));
        return key.close();
      }, (error) => console.log(JSON.stringify({ error: error.message, warnings })));`, { env });
    const { status, stdout, stderr } = await parent.result;
    assert.equal(status, 0, stderr);
    assert.deepEqual(JSON.parse(stdout), { text: 'simulated', warnings: [] });
  });

hostTest('in Electron\'s main process the host runs in a utility process, forked once the app is ready', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'from a utility process');
  const fixtures = path.join(root, 'test', 'fixtures');
  const script = `
    const electron = require('electron');
    const key = open({ simulator: ${JSON.stringify(folder)} });
    const crash = open({ env: ${JSON.stringify(envWithSdk(sdkDir('crashes_in_get_data')))} });
    const outcome = { readBeforeReady: key.read().catch((error) => error.code) };
    // A host closed before the app is ready is never forked.
    const early = open({ simulator: ${JSON.stringify(folder)} });
    const closedEarly = early.close().then(() => early.ready.catch((error) => error.code));
    crash.on('error', (error) => { outcome.crash = [error.code, error.signal, typeof error.exitCode]; });
    key.ready.then(async () => {
      outcome.readBeforeReady = await outcome.readBeforeReady;
      outcome.closedEarly = await closedEarly;
      outcome.forks = electron.forks;
      const cleared = key.clear();
      const changed = new Promise((resolve) => key.once('change', resolve));
      outcome.cleared = (await cleared) === undefined;
      outcome.change = await changed;
      await crash.ready.catch((error) => { outcome.crashReady = error.code; });
      await Promise.all([key.close(), crash.close()]);
      console.log(JSON.stringify(outcome));
    });`;
  const parent = parentProcess(t, script, {
    env: { ...process.env, NODE_PATH: fixtures }, args: ['--require', path.join(fixtures, 'electron', 'as-main.js')],
  });
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, `${stdout}${stderr}`);
  const childScript = path.join(root, 'lib', 'host', 'child.js');
  const fork = { modulePath: childScript, serviceName: 'usbkey-addon host', runAsNode: false };
  assert.deepEqual(JSON.parse(stdout), {
    readBeforeReady: 'from a utility process',
    closedEarly: 'ERR_USBKEY_HOST_CLOSED',
    forks: [fork, fork],
    cleared: true,
    change: '',
    crash: ['ERR_USBKEY_HOST_EXITED', null, 'number'],
    crashReady: 'ERR_USBKEY_HOST_EXITED',
  });
});
