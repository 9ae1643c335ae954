'use strict';
// The command-line tool, usbkey: its commands against the simulator SDK, its
// command line, its output and exit codes, and what it says when the host
// fails.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  drivesLine, envWithSdk, isWindows, packageCopy, root, sdkDir, spawnSync, tempFolder, test, waitMs,
} = require('./support');
const { test: hostTest } = require('./host-support');

const tool = path.join(root, 'bin', 'usbkey.js');

hostTest('the demo plugs and pulls a simulated key and exits 0', () => {
  const result = spawnSync(process.execPath, [tool, 'demo']);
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

hostTest('usbkey read prints the key data of the simulator folder', (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'F'), 'r\u00E9ad me');
  const result = spawnSync(process.execPath, [tool, 'read', '--simulator', folder]);
  assert.equal(result.status, 0, result.stderr.toString());
  assert.equal(result.stdout.toString(), '"réad me"\n');
});

hostTest('usbkey watch prints a line for each change', async (t) => {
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
      if (Date.now() - started > waitMs) throw new Error(`no line ${count}: ${stamped}`);
    }
  };
  await nextLine(1);
  fs.writeFileSync(path.join(folder, 'E'), 'watched');
  await nextLine(2);
  fs.unlinkSync(path.join(folder, 'E'));
  await nextLine(3);
  assert.deepEqual(stamped, ['', 'watched', '']);
});

hostTest('usbkey read --simulator without a folder uses USBKEY_SIMULATOR_DIR', (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'from the variable');
  const result = spawnSync(process.execPath, [tool, 'read', '--simulator'],
    { env: { ...process.env, USBKEY_SIMULATOR_DIR: folder }, cwd: os.tmpdir() });
  assert.equal(result.status, 0, result.stderr.toString());
  assert.match(result.stdout.toString(), /"from the variable"\n$/);
});

hostTest('the tool\'s command line: help, version, errors and exit codes', async (t) => {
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
    { args: [], status: 2, stdout: /^$/, stderr: usageError('no command given; the commands are read, watch, demo and install-node') },
    { args: ['frobnicate'], status: 2, stdout: /^$/, stderr: usageError('unknown command "frobnicate"') },
    { args: ['read', 'extra'], status: 2, stdout: /^$/, stderr: usageError('unexpected argument "extra"') },
    { args: ['read', '--nope'], status: 2, stdout: /^$/, stderr: usageError('unknown option "--nope"') },
    { args: ['--nope=1', 'read'], status: 2, stdout: /^$/, stderr: usageError('unknown option "--nope"') },
    { args: ['-x', 'read'], status: 2, stdout: /^$/, stderr: usageError('unknown option "-x"') },
    { args: ['--help=yes'], status: 2, stdout: /^$/, stderr: usageError('option "--help" takes no value') },
    { args: ['--', '--nope'], status: 2, stdout: /^$/, stderr: usageError('unknown command "--nope"') },
    { args: ['read', 'a\nb\u001b[2J'], status: 2, stdout: /^$/, stderr: usageError('unexpected argument "a\\\\u000ab\\\\u001b\\[2J"') },
    { args: [`--simulator=${folder}`, 'read'], status: 0, stdout: /^"tool key"\n$/ },
    { args: ['--simulator', folder, 'read'], status: 0, stdout: /^"tool key"\n$/ },
    // A bare --simulator takes the default folder; an empty one is no folder.
    { args: ['--simulator', 'read'], env: { ...process.env, USBKEY_SIMULATOR_DIR: folder }, status: 0, stdout: /^"tool key"\n$/ },
    { args: ['read', '--simulator='], status: 2, stdout: /^$/, stderr: usageError('the simulator folder is an empty string, which names no folder \\(a bare --simulator takes USBKEY_SIMULATOR_DIR, else the current folder\\)') },
    { args: ['read', '--simulator', ''], status: 2, stdout: /^$/, stderr: /^usbkey: the simulator folder is an empty string/ },
    { args: ['demo', `--simulator=${folder}`], status: 2, stdout: /^$/, stderr: usageError('demo runs the simulator in a folder of its own; --simulator is for read and watch') },
    { args: ['read', '--simulator', path.join(folder, 'nowhere')], status: 1, stderr: /^usbkey: the simulator folder .*nowhere does not exist\n$/ },
    { args: ['read', '--simulator', path.join(folder, 'E')], status: 1, stderr: /^usbkey: the simulator folder .*E is not a folder\n$/ },
    {
      args: ['read'], env: missingSdk, status: 1, stdout: /^$/,
      // The loader's reason when the host gives one, else where the SDK is looked for.
      stderr: new RegExp('^usbkey: the USB key SDK could not be loaded \\(error \\d+\\): ([^\\n]*: cannot open shared object file[^\\n]*|\\S+ is not on the library search path or did not load)\\.' +
        `${isWindows ? ' Put it beside [^\\n]*, never in the current folder\\.' : ''} Without a key or the vendor's SDK: usbkey read --simulator DIR\\n$`),
    },
  ];
  for (const { args, env, status, stdout, stderr } of cases) {
    const name = args.map((arg) => (/^[\x20-\x7e]*$/.test(arg) ? arg : JSON.stringify(arg))).join(' ');
    await t.test(name || '(nothing)', () => {
      const result = spawnSync(process.execPath, [tool, ...args], { env: env || process.env });
      assert.equal(result.status, status, result.stderr.toString());
      if (stdout) assert.match(result.stdout.toString(), stdout);
      if (stderr) assert.match(result.stderr.toString(), stderr);
    });
  }
});

hostTest('the tool\'s output on a full disk is one line on stderr and exit 1', async (t) => {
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
        { stdio: ['ignore', full, 'pipe'] });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.match(result.stderr.toString(), /^usbkey: cannot write to standard output: ENOSPC[^\n]*\n$/);
    });
  }
});

test('the tool prints the host\'s own shell line for each failure, before and after ready', async (t) => {
  // The tool in a copy of the package whose host fails as USBKEY_FAKE_FAILURE
  // says, with the host's errors as the host makes them.
  const copy = tempFolder(t);
  for (const file of ['package.json', 'bin', 'lib', path.join('scripts', 'windows-node.json')]) {
    fs.cpSync(path.join(root, file), path.join(copy, file), { recursive: true });
  }
  fs.writeFileSync(path.join(copy, 'host.js'), `
    const EventEmitter = require('events');
    const errors = require('./lib/host/errors');
    exports.open = () => {
      const { make, args, afterReady } = JSON.parse(process.env.USBKEY_FAKE_FAILURE);
      const error = errors[make](...args);
      const key = new EventEmitter();
      key.ready = afterReady ? Promise.resolve() : Promise.reject(error);
      if (afterReady) setImmediate(() => key.emit('error', error));
      key.read = () => new Promise(() => {});
      key.close = () => Promise.resolve();
      return key;
    };`);
  const cases = [
    {
      args: ['read'], failure: { make: 'sdkIncomplete', args: ['/opt/other/libUSBKeySDK.so', 'libUSBKeySDK.so'] },
      line: /^usbkey: \/opt\/other\/libUSBKeySDK\.so has no InitSDK entry point, .* usbkey read --simulator DIR$/,
    },
    {
      args: ['watch'], failure: { make: 'hostExited', args: [null, 'SIGKILL'], afterReady: true },
      line: /^usbkey: the host process ended unexpectedly \(signal SIGKILL\)$/,
    },
  ];
  for (const { args, failure, line } of cases) {
    await t.test(`${failure.make} on usbkey ${args.join(' ')}`, () => {
      const result = spawnSync(process.execPath, [path.join(copy, 'bin', 'usbkey.js'), ...args], {
        env: { ...process.env, USBKEY_FAKE_FAILURE: JSON.stringify(failure) },
      });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.equal(result.stdout.toString(), '');
      const stderr = result.stderr.toString();
      assert.ok(stderr.endsWith('\n') && stderr.indexOf('\n') === stderr.length - 1, stderr);
      assert.match(stderr.slice(0, -1), line);
    });
  }
  // The folder is the host's to check: the tool passes it on.
  await t.test('a simulator folder that does not exist', () => {
    const missing = path.join(tempFolder(t), 'missing');
    const result = spawnSync(process.execPath, [tool, 'read', '--simulator', missing]);
    assert.equal(result.status, 1);
    assert.equal(result.stderr.toString(), `usbkey: the simulator folder ${missing} does not exist\n`);
  });
});


hostTest('the demo shows init\'s trace and removes its folder on every way out', async (t) => {
  // The demo makes its folder in the system's temporary folder, which is a
  // folder of this test's own here.
  const tempEnv = (folder) => ({ ...process.env, TMPDIR: folder, TEMP: folder, TMP: folder });
  await t.test('run to its end', (t) => {
    const temp = tempFolder(t);
    const result = spawnSync(process.execPath, [tool, 'demo'], { env: tempEnv(temp) });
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
      { env: tempEnv(temp), stdio: ['ignore', full, 'pipe'] });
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
        const timer = setTimeout(() => reject(new Error(`the demo did not start: ${stdout}`)), waitMs);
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
        setTimeout(() => reject(new Error(`no exit after ${signal}`)), waitMs).unref();
      })]);
      assert.equal(code, status);
      assert.deepEqual(fs.readdirSync(temp), []);
    });
  }
});

hostTest('usbkey watch ends quietly when its reader goes away, and by signal with 128 + n', async (t) => {
  const folder = tempFolder(t);
  const watch = () => {
    const child = spawn(process.execPath, [tool, 'watch', '--simulator', folder]);
    t.after(() => child.kill('SIGKILL'));
    return child;
  };
  const piped = watch();
  let stderr = '';
  piped.stderr.on('data', (chunk) => { stderr += chunk; });
  await once(piped.stdout, 'data');
  piped.stdout.destroy();
  fs.writeFileSync(path.join(folder, 'E'), 'nobody reads this');
  const [status] = await once(piped, 'exit');
  assert.equal(status, 0);
  assert.equal(stderr, '');

  for (const [name, number] of [['SIGTERM', 15], ['SIGINT', 2]]) {
    await t.test(name, async () => {
      const signalled = watch();
      await once(signalled.stdout, 'data');
      signalled.kill(name);
      const [code, signal] = await once(signalled, 'exit');
      // Windows has no signals to handle: the process is ended at once, and
      // Node reports the signal it was asked to send.
      assert.deepEqual([code, signal], isWindows ? [null, name] : [128 + number, null]);
    });
  }

  // The host that the signal closes rejects ready, which is no failure then.
  await t.test('SIGTERM while the SDK hangs in InitSDK', { skip: isWindows && 'Windows has no signals to handle' }, async () => {
    const hanging = spawn(process.execPath, [tool, 'watch'], { env: envWithSdk(sdkDir('init_never_returns')) });
    t.after(() => hanging.kill('SIGKILL'));
    let stderr = '';
    hanging.stderr.on('data', (chunk) => { stderr += chunk; });
    const exited = once(hanging, 'exit');
    // The tool has started its host once the host's process is its child.
    const children = `/proc/${hanging.pid}/task/${hanging.pid}/children`;
    for (const deadline = Date.now() + waitMs; fs.readFileSync(children, 'utf8').trim() === '';) {
      if (Date.now() > deadline) throw new Error('the tool started no host');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    hanging.kill('SIGTERM');
    const [code] = await Promise.race([exited, new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('no exit after SIGTERM')), waitMs).unref();
    })]);
    assert.equal(code, 143, stderr);
    assert.equal(stderr, '');
  });
});

hostTest('an unbuilt addon is one line that says how to build it', (t) => {
  // A copy of the package's JavaScript without its build folder.
  const copy = packageCopy(t, ['package.json', 'index.js', 'host.js', 'bin/usbkey.js', 'scripts/windows-node.json',
    ...fs.readdirSync(path.join(root, 'lib')).map((name) => `lib/${name}`)]);
  const result = spawnSync(process.execPath, [path.join(copy, 'bin', 'usbkey.js'), 'read']);
  assert.equal(result.status, 1);
  assert.match(result.stderr.toString(), /^usbkey: usbkey-addon is not built: .* "npm rebuild usbkey-addon".*\n$/);
});
