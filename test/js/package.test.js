'use strict';
// The package as a JavaScript developer uses it: the entry point, the
// command-line tool and the demo against the simulator SDK.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { pathToFileURL } = require('node:url');
const {
  drivesLine, envWithSdk, isWindows, nativeBuild, root, sdkDir,
} = require('./support');

const tool = path.join(root, 'bin', 'usbkey.js');
// The module that the entry point loads: one prebuilt for this platform
// first, as index.js picks it.
const entryModule = [path.join(root, 'build', `${process.platform}-${process.arch}`, 'addon.node'),
  path.join(root, 'build', 'Release', 'addon.node')].find((file) => fs.existsSync(file));

function tempFolder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-test-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

test('the entry point exports the addon object itself, also when loaded again', () => {
  const result = spawnSync(process.execPath, ['-e', `
    const entry = require(${JSON.stringify(root)});
    const addon = require(${JSON.stringify(entryModule)});
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    const again = require(${JSON.stringify(root)});
    console.log(entry === addon, again === entry, Object.keys(entry).join());`]);
  assert.equal(result.stdout.toString(), 'true true init,getUsbData,ClearCacheData\n',
    result.stderr.toString());
});

test('named imports from an ES module', (t) => {
  const folder = tempFolder(t);
  const file = path.join(folder, 'app.mjs');
  const entry = JSON.stringify(pathToFileURL(path.join(root, 'index.js')).href);
  fs.writeFileSync(file, `
    import { init, getUsbData, ClearCacheData } from ${entry};
    import addon from ${entry};
    console.log([init, getUsbData, ClearCacheData].map((f) => f === addon[f.name]).join());`);
  const result = spawnSync(process.execPath, [file]);
  assert.equal(result.stdout.toString(), 'true,true,true\n', result.stderr.toString());
});

test('loading the package on a worker thread fails with a clear message', () => {
  const result = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('worker_threads');
    new Worker(${JSON.stringify(`require(${JSON.stringify(root)})`)}, { eval: true })
      .on('error', (error) => console.log(error.message));`]);
  assert.match(result.stdout.toString(), /can only be loaded on the main thread/);
});

test('a package without its built module says how to build it', (t) => {
  const copy = tempFolder(t);
  fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`]);
  assert.match(result.stderr.toString(), /usbkey-addon is not built: .*addon\.node is missing\. Build it with "npm rebuild usbkey-addon"/);
});

// A copy of the entry point beside `module` as its build/Release/addon.node.
function packageWith(t, writeModule) {
  const copy = tempFolder(t);
  fs.copyFileSync(path.join(root, 'index.js'), path.join(copy, 'index.js'));
  fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
  writeModule(path.join(copy, 'build', 'Release', 'addon.node'));
  return spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`]).stderr.toString();
}

test('a module that cannot load says why and what to do', async (t) => {
  // The first bytes of a 32-bit ELF file: Linux refuses it for its class,
  // Windows as not a valid Win32 application.
  const elf32 = Buffer.alloc(64);
  Buffer.from([0x7F, 0x45, 0x4C, 0x46, 1, 1, 1]).copy(elf32);
  const cases = [
    {
      name: 'built for another Node.js version',
      write: (file) => fs.copyFileSync(path.join(nativeBuild, 'node', 'other_abi.node'), file),
      message: /usbkey-addon was built for another Node\.js or Electron version .* "npm rebuild usbkey-addon"/,
    },
    {
      name: 'built for another architecture',
      write: (file) => fs.writeFileSync(file, elf32),
      message: /usbkey-addon was built for another architecture than this \w+ runtime\. .*--arch=ia32/,
    },
    {
      name: 'a module that registers nothing',
      write: (file) => fs.copyFileSync(path.join(nativeBuild, 'node', 'unregistered.node'), file),
      message: /addon\.node did not register itself with Node\.js: it is not a build of usbkey-addon/,
    },
  ];
  for (const { name, write, message } of cases) {
    await t.test(name, (t) => assert.match(packageWith(t, write), message));
  }
});

test('the demo plugs and pulls a simulated key and exits 0', () => {
  const result = spawnSync(process.execPath, [tool, 'demo'], { timeout: 20000 });
  assert.equal(result.status, 0, result.stderr.toString());
  const output = result.stdout.toString().split('\n');
  const shown = output.filter((line) => line.startsWith('getUsbData() = '));
  assert.deepEqual(shown, [
    'getUsbData() = ""',
    'getUsbData() = "Hello from the simulated key"',
    'getUsbData() = ""',
  ]);
  assert.ok(output.includes('trace: data:Hello from the simulated key'));
  assert.ok(output.includes('trace: ConnectionState: E:\\:0'));
});

test('usbkey read prints the key data of the simulator folder', (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'F'), 'r\u00E9ad me');
  const result = spawnSync(process.execPath, [tool, 'read', '--simulator', folder]);
  assert.equal(result.status, 0, result.stderr.toString());
  assert.equal(result.stdout.toString(), '"réad me"\n');
});

test('usbkey watch prints a line within a second of each change', async (t) => {
  const folder = tempFolder(t);
  const watcher = spawn(process.execPath, [tool, 'watch', '--simulator', folder]);
  t.after(() => watcher.kill());
  const stamped = [];
  let waiting = null;
  let buffered = '';
  watcher.stdout.on('data', (chunk) => {
    buffered += chunk;
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const line of lines) {
      const match = /^(\d{4}-\d\d-\d\dT[\d:.]+Z) (".*")$/.exec(line);
      if (match) stamped.push(JSON.parse(match[2]));
    }
    if (waiting) waiting();
  });
  const nextLine = async (count) => {
    const started = Date.now();
    while (stamped.length < count) {
      await new Promise((resolve) => { waiting = resolve; setTimeout(resolve, 50); });
      if (Date.now() - started > 5000) throw new Error(`no line ${count}: ${stamped}`);
    }
    return Date.now() - started;
  };
  await nextLine(1);
  fs.writeFileSync(path.join(folder, 'E'), 'watched');
  const plugged = await nextLine(2);
  fs.unlinkSync(path.join(folder, 'E'));
  const pulled = await nextLine(3);
  assert.deepEqual(stamped, ['', 'watched', '']);
  assert.ok(plugged < 1000 && pulled < 1000, `took ${plugged} and ${pulled} ms`);
});

test('usbkey read --simulator without a folder uses USBKEY_SIMULATOR_DIR', (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'from the variable');
  const result = spawnSync(process.execPath, [tool, 'read', '--simulator'],
    { env: { ...process.env, USBKEY_SIMULATOR_DIR: folder }, cwd: os.tmpdir() });
  assert.equal(result.status, 0, result.stderr.toString());
  assert.match(result.stdout.toString(), /"from the variable"\n$/);
});

test('a build tool that is missing is named with the package that provides it', (t) => {
  const empty = tempFolder(t);
  const result = spawnSync(process.execPath, ['-e',
    `require(${JSON.stringify(path.join(root, 'scripts', 'native-build.js'))}).run('cmake', ['--version'])`],
  { env: { ...process.env, PATH: empty, Path: empty } });
  assert.equal(result.status, 1);
  assert.match(result.stderr.toString(), /cmake is not installed or not on PATH; it comes with CMake \(Debian: apt-get install cmake\)/);
});

test('the tool\'s command line: help, version, errors and exit codes', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'tool key');
  const missingSdk = envWithSdk(sdkDir('missing'));
  const { version } = require(path.join(root, 'package.json'));
  const help = /^Usage: usbkey \[options\] <command>\n[^]*\n {2}demo {4}[^]*\n {2}-h, --help {12}print this text\n {2}-v, -V, --version {5}print the version\n/;
  const versionLine = new RegExp(`^${version.replace(/\./g, '\\.')}\n$`);
  // A wrong command line is one line on stderr, nothing on stdout.
  const usageError = (what) => new RegExp(`^usbkey: ${what} \\(see "usbkey --help"\\)\n$`);
  const cases = [
    { args: ['--help'], status: 0, stdout: help, stderr: /^$/ },
    { args: ['-h'], status: 0, stdout: help, stderr: /^$/ },
    { args: ['read', '-h'], status: 0, stdout: help, stderr: /^$/ },
    { args: ['--version'], status: 0, stdout: versionLine, stderr: /^$/ },
    { args: ['-v'], status: 0, stdout: versionLine, stderr: /^$/ },
    { args: ['-V'], status: 0, stdout: versionLine, stderr: /^$/ },
    { args: [], status: 2, stdout: /^$/, stderr: usageError('no command given; the commands are read, watch and demo') },
    { args: ['frobnicate'], status: 2, stdout: /^$/, stderr: usageError('unknown command "frobnicate"') },
    { args: ['read', 'extra'], status: 2, stdout: /^$/, stderr: usageError('unexpected argument "extra"') },
    { args: ['read', '--nope'], status: 2, stdout: /^$/, stderr: usageError('unknown option "--nope"') },
    { args: ['--nope=1', 'read'], status: 2, stdout: /^$/, stderr: usageError('unknown option "--nope"') },
    { args: ['-x', 'read'], status: 2, stdout: /^$/, stderr: usageError('unknown option "-x"') },
    { args: ['--help=yes'], status: 2, stdout: /^$/, stderr: usageError('option "--help" takes no value') },
    { args: ['--', '--nope'], status: 2, stdout: /^$/, stderr: usageError('unknown command "--nope"') },
    { args: [`--simulator=${folder}`, 'read'], status: 0, stdout: /^"tool key"\n$/ },
    { args: ['--simulator', folder, 'read'], status: 0, stdout: /^"tool key"\n$/ },
    { args: ['read', '--simulator', path.join(folder, 'nowhere')], status: 1, stderr: /^usbkey: the simulator folder .*nowhere does not exist\n$/ },
    {
      args: ['read'], env: missingSdk, status: 1, stdout: /^$/,
      stderr: /^usbkey: the USB key SDK could not be loaded \(error \d+\): \S+ is not on the library search path or did not load\. Without a key or the vendor's SDK: usbkey read --simulator DIR\n$/,
    },
  ];
  for (const { args, env, status, stdout, stderr } of cases) {
    await t.test(args.join(' ') || '(nothing)', () => {
      const result = spawnSync(process.execPath, [tool, ...args], { env: env || process.env, timeout: 20000 });
      assert.equal(result.status, status, result.stderr.toString());
      if (stdout) assert.match(result.stdout.toString(), stdout);
      if (stderr) assert.match(result.stderr.toString(), stderr);
    });
  }
});

test('the tool\'s output on a full disk is one line on stderr and exit 1', async (t) => {
  if (!fs.existsSync('/dev/full')) {
    t.skip('this system has no /dev/full to write to');
    return;
  }
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'nowhere to go');
  const full = fs.openSync('/dev/full', 'w');
  t.after(() => fs.closeSync(full));
  for (const args of [['--help'], ['--version'], ['read', '--simulator', folder], ['demo']]) {
    await t.test(args.join(' '), () => {
      const result = spawnSync(process.execPath, [tool, ...args],
        { stdio: ['ignore', full, 'pipe'], timeout: 20000 });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.match(result.stderr.toString(), /^usbkey: cannot write to standard output: ENOSPC[^\n]*\n$/);
    });
  }
});

test('the tool describes each failure of the host by its code, in terms of the command line', async (t) => {
  // The tool in a copy of the package whose host fails as USBKEY_FAKE_FAILURE
  // says, with a message written for the API that the tool must not pass on.
  const copy = tempFolder(t);
  fs.mkdirSync(path.join(copy, 'bin'));
  fs.copyFileSync(path.join(root, 'package.json'), path.join(copy, 'package.json'));
  fs.copyFileSync(tool, path.join(copy, 'bin', 'usbkey.js'));
  fs.writeFileSync(path.join(copy, 'host.js'), `
    const EventEmitter = require('events');
    exports.open = () => {
      const { afterReady, ...fields } = JSON.parse(process.env.USBKEY_FAKE_FAILURE);
      const error = Object.assign(new Error("API advice: open the host with { simulator: 'a folder' }"), fields);
      const key = new EventEmitter();
      key.ready = afterReady ? Promise.resolve() : Promise.reject(error);
      if (afterReady) setImmediate(() => key.emit('error', error));
      key.read = () => new Promise(() => {});
      key.close = () => Promise.resolve();
      return key;
    };`);
  const cases = [
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_NOT_LOADED', systemCode: 126 },
      line: /^usbkey: the USB key SDK could not be loaded \(error 126\): \S+ is not on the library search path or did not load\. Without a key or the vendor's SDK: usbkey read --simulator DIR$/,
    },
    {
      args: ['watch'], failure: { code: 'ERR_USBKEY_SDK_NOT_LOADED', systemCode: 0 },
      line: /^usbkey: the USB key SDK could not be loaded \(error 0\): .* usbkey watch --simulator DIR$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_INCOMPLETE' },
      line: /^usbkey: the library loaded as \S+ lacks entry points of the USB key SDK, so it is not the vendor's SDK\. .* usbkey read --simulator DIR$/,
    },
    {
      args: ['read', '--simulator', copy], failure: { code: 'ERR_USBKEY_SIMULATOR_DIR' },
      line: new RegExp(`^usbkey: the simulator folder ${copy.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')} does not exist$`),
    },
    {
      args: ['read', '--simulator', copy], failure: { code: 'ERR_USBKEY_SIMULATOR_NOT_BUILT' },
      line: /^usbkey: the simulator SDK is not built; build it with "npm rebuild usbkey-addon"$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_HOST_NO_CHANNEL' },
      line: /^usbkey: the host process started without its channel to the tool$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_HOST_EXITED', exitCode: 3, signal: null, afterReady: true },
      line: /^usbkey: the host process ended unexpectedly \(exit code 3\)$/,
    },
    {
      args: ['watch'], failure: { code: 'ERR_USBKEY_HOST_EXITED', exitCode: null, signal: 'SIGKILL', afterReady: true },
      line: /^usbkey: the host process ended unexpectedly \(signal SIGKILL\)$/,
    },
  ];
  for (const { args, failure, line } of cases) {
    await t.test(`${failure.code} on ${args[0]}`, () => {
      const result = spawnSync(process.execPath, [path.join(copy, 'bin', 'usbkey.js'), ...args], {
        env: { ...process.env, USBKEY_FAKE_FAILURE: JSON.stringify(failure) }, timeout: 20000,
      });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.equal(result.stdout.toString(), '');
      const stderr = result.stderr.toString();
      assert.ok(stderr.endsWith('\n') && stderr.indexOf('\n') === stderr.length - 1, stderr);
      assert.match(stderr.slice(0, -1), line);
    });
  }
});

test('the demo shows init\'s trace and removes its folder on every way out', async (t) => {
  // The demo makes its folder in the system's temporary folder, which is a
  // folder of this test's own here.
  const tempEnv = (folder) => ({ ...process.env, TMPDIR: folder, TEMP: folder, TMP: folder });
  await t.test('run to its end', (t) => {
    const temp = tempFolder(t);
    const result = spawnSync(process.execPath, [tool, 'demo'], { env: tempEnv(temp), timeout: 20000 });
    assert.equal(result.status, 0, result.stderr.toString());
    const output = result.stdout.toString().split('\n');
    const drives = output.findIndex((line) => line.startsWith('trace: ') && drivesLine.test(line.slice(7)));
    assert.ok(drives >= 0 && drives < output.indexOf('getUsbData() = ""'), output.join('\n'));
    assert.deepEqual(fs.readdirSync(temp), []);
  });
  await t.test('ended by a failure to write its output', { skip: !fs.existsSync('/dev/full') && 'this system has no /dev/full to write to' }, (t) => {
    const temp = tempFolder(t);
    const full = fs.openSync('/dev/full', 'w');
    t.after(() => fs.closeSync(full));
    const result = spawnSync(process.execPath, [tool, 'demo'],
      { env: tempEnv(temp), stdio: ['ignore', full, 'pipe'], timeout: 20000 });
    assert.equal(result.status, 1, result.stderr.toString());
    assert.deepEqual(fs.readdirSync(temp), []);
  });
  for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
    await t.test(`ended by ${signal}`, { skip: isWindows && 'Windows has no signals to send to a process' }, async (t) => {
      const temp = tempFolder(t);
      const demo = spawn(process.execPath, [tool, 'demo'], { env: tempEnv(temp) });
      t.after(() => demo.kill('SIGKILL'));
      const exited = once(demo, 'exit');
      let stdout = '';
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the demo did not start: ${stdout}`)), 10000);
        demo.stdout.on('data', (chunk) => {
          stdout += chunk;
          if (!stdout.includes('getUsbData() = ""\n')) return;
          clearTimeout(timer);
          resolve();
        });
      });
      assert.equal(fs.readdirSync(temp).length, 1);
      demo.kill(signal);
      const [code] = await Promise.race([exited, new Promise((resolve, reject) => {
        setTimeout(() => reject(new Error(`no exit after ${signal}`)), 10000).unref();
      })]);
      assert.equal(code, status);
      assert.deepEqual(fs.readdirSync(temp), []);
    });
  }
});

test('usbkey watch ends quietly when its reader goes away, and by signal with 128 + n', async (t) => {
  const folder = tempFolder(t);
  const watch = () => spawn(process.execPath, [tool, 'watch', '--simulator', folder]);
  const piped = watch();
  let stderr = '';
  piped.stderr.on('data', (chunk) => { stderr += chunk; });
  await once(piped.stdout, 'data');
  piped.stdout.destroy();
  fs.writeFileSync(path.join(folder, 'E'), 'nobody reads this');
  const [status] = await once(piped, 'exit');
  assert.equal(status, 0);
  assert.equal(stderr, '');

  const signalled = watch();
  await once(signalled.stdout, 'data');
  signalled.kill('SIGTERM');
  const [code, signal] = await once(signalled, 'exit');
  // Windows has no signals to handle: the process is ended at once, and
  // Node reports the signal it was asked to send.
  assert.deepEqual([code, signal], isWindows ? [null, 'SIGTERM'] : [143, null]);
});

test('an unbuilt addon is one line that says how to build it', (t) => {
  // A copy of the package's JavaScript without its build folder.
  const copy = tempFolder(t);
  for (const file of ['package.json', 'index.js', 'host.js', 'bin/usbkey.js', 'lib/host-child.js']) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(copy, file));
  }
  const result = spawnSync(process.execPath, [path.join(copy, 'bin', 'usbkey.js'), 'read']);
  assert.equal(result.status, 1);
  assert.match(result.stderr.toString(), /^usbkey: usbkey-addon is not built: .* "npm rebuild usbkey-addon".*\n$/);
});
