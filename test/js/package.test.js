'use strict';
// The package as a JavaScript developer uses it: the entry point, the
// command-line tool and the demo against the simulator SDK.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const {
  addonPath, drivesLine, envWithSdk, isWindows, nativeBuild, root, sdkDir, simulatorDir, spawnSync,
  tempFolder, test, waitMs,
} = require('./support');
const { test: hostTest } = require('./host-support');

const tool = path.join(root, 'bin', 'usbkey.js');
// The module that the entry point loads.
const entryModule = require('../../lib/addon-path').addonPath(root);
const { sdkFileName } = require('../../lib/sdk-file-name');

// A copy of the package's JavaScript, `files` and what the entry point
// needs to find its module, without any build or prebuilt module.
function packageCopy(t, files = ['index.js']) {
  const copy = tempFolder(t);
  for (const file of [...files, 'lib/addon-path.js']) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(copy, file));
  }
  fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'),
    path.join(copy, 'node_modules', 'node-gyp-build'), { recursive: true });
  return copy;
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

test('loading the package on a worker thread fails with a code, and points to the host', () => {
  const result = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('worker_threads');
    new Worker(${JSON.stringify(`require(${JSON.stringify(root)})`)}, { eval: true })
      .on('error', (error) => console.log(error.code, error.message));`]);
  assert.match(result.stdout.toString(),
    /^ERR_USBKEY_NOT_MAIN_THREAD usbkey-addon can only be loaded on the main thread: .* or open it on this worker with require\('usbkey-addon\/host'\)/);
});

test('a package without its built module says how to build it', (t) => {
  const copy = packageCopy(t);
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`]);
  assert.match(result.stderr.toString(), /usbkey-addon is not built: .*addon\.node is missing\. Build it with "npm rebuild usbkey-addon"/);
});

// A copy of the entry point beside `module` as its build/Release/addon.node.
function packageWith(t, writeModule) {
  const copy = packageCopy(t);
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

test('the entry point loads the module that fits this runtime', async (t) => {
  // Modules are laid out as an installed package holds them: build/Release
  // with the ABI and architecture that config.gypi records, and prebuilt
  // modules named with node-gyp-build's tags. `otherAbi` loads nowhere.
  const abi = process.versions.modules;
  const tuple = `${process.platform}-${process.arch}`;
  const otherAbi = path.join(nativeBuild, 'node', 'other_abi.node');
  const config = (moduleVersion, arch = process.arch) =>
    `# written by node-gyp\n${JSON.stringify({ variables: { node_module_version: moduleVersion, target_arch: arch } })}\n`;
  const cases = [
    {
      name: 'a build for another ABI does not hide the prebuilt module that fits',
      build: { module: otherAbi, config: config(1) },
      prebuilds: { [`node.abi${abi}.node`]: addonPath },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build for another architecture does not either',
      build: { module: otherAbi, config: config(Number(abi), 'mips') },
      prebuilds: { [`node.abi${abi}.node`]: addonPath },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build that no config.gypi describes does not either',
      build: { module: otherAbi },
      prebuilds: { [`node.abi${abi}.node`]: addonPath },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build for this runtime comes before any prebuilt module',
      build: { module: addonPath, config: config(Number(abi)) },
      prebuilds: { [`node.abi${abi}.node`]: otherAbi },
      loads: 'build/Release/addon.node',
    },
    {
      name: 'prebuilt modules for other ABIs, runtimes and libcs are passed over',
      prebuilds: {
        'node.abi1.node': otherAbi,
        [`electron.abi${abi}.node`]: otherAbi,
        [`node.abi${abi}.musl.node`]: otherAbi,
        [`node.abi${abi}.node`]: addonPath,
      },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'with none that fits, the module is not built',
      prebuilds: { 'node.abi1.node': otherAbi },
      fails: /usbkey-addon is not built: no prebuilt module fits .* ABI \d+, and .*addon\.node is missing/,
    },
  ];
  for (const { name, build, prebuilds, loads, fails } of cases) {
    await t.test(name, (t) => {
      const copy = packageCopy(t);
      if (build) {
        fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
        fs.copyFileSync(build.module, path.join(copy, 'build', 'Release', 'addon.node'));
        if (build.config) fs.writeFileSync(path.join(copy, 'build', 'config.gypi'), build.config);
      }
      fs.mkdirSync(path.join(copy, 'prebuilds', tuple), { recursive: true });
      for (const [file, from] of Object.entries(prebuilds)) {
        fs.copyFileSync(from, path.join(copy, 'prebuilds', tuple, file));
      }
      const result = spawnSync(process.execPath, ['-e', `
        const entry = require(${JSON.stringify(copy)});
        const file = Object.keys(require.cache).find((name) => name.endsWith('.node'));
        console.log(require('path').relative(${JSON.stringify(copy)}, file).split(require('path').sep).join('/'));
        console.log(Object.keys(entry).join());`]);
      if (fails) {
        assert.match(result.stderr.toString(), fails);
      } else {
        assert.equal(result.stdout.toString(), `${loads}\ninit,getUsbData,ClearCacheData\n`,
          result.stderr.toString());
      }
    });
  }
});

hostTest('the host loads the simulator built for its child\'s architecture before the prebuilt one', async (t) => {
  // An installed package as `npm rebuild` leaves it: a simulator built
  // here, with the architecture that its config.gypi records, and the
  // prebuilt one for the child's architecture. The one that must not load
  // is a file that is no library, so that the host fails if it takes it.
  const other = process.arch === 'ia32' ? 'x64' : 'ia32';
  const cases = [
    { name: 'built for the child\'s architecture: the built one', builtArch: process.arch, loads: 'built' },
    { name: `built for ${other}: the prebuilt one`, builtArch: other, loads: 'prebuilt' },
  ];
  const shipped = require('../../package.json').files.filter((file) => file !== 'prebuilds/');
  const tuple = `${process.platform}-${process.arch}`;
  for (const { name, builtArch, loads } of cases) {
    await t.test(name, async (t) => {
      // The host is closed before the folders go: Windows removes no
      // library that a process has loaded.
      let key = null;
      t.after(() => key && key.close());
      const copy = tempFolder(t);
      for (const file of ['package.json', ...shipped].filter((entry) => fs.existsSync(path.join(root, entry)))) {
        fs.cpSync(path.join(root, file), path.join(copy, file), { recursive: true });
      }
      fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'),
        path.join(copy, 'node_modules', 'node-gyp-build'), { recursive: true });
      fs.mkdirSync(path.join(copy, 'prebuilds', tuple), { recursive: true });
      fs.copyFileSync(addonPath, path.join(copy, 'prebuilds', tuple, `node.abi${process.versions.modules}.node`));
      const folders = {
        built: path.join(copy, 'simulator', 'build', 'Release'),
        prebuilt: path.join(copy, 'prebuilds', tuple, 'simulator'),
      };
      for (const [which, folder] of Object.entries(folders)) {
        fs.mkdirSync(folder, { recursive: true });
        if (which === loads) fs.copyFileSync(path.join(simulatorDir, sdkFileName), path.join(folder, sdkFileName));
        else fs.writeFileSync(path.join(folder, sdkFileName), 'not a library');
      }
      fs.writeFileSync(path.join(copy, 'simulator', 'build', 'config.gypi'),
        `# written by node-gyp\n${JSON.stringify({ variables: { target_arch: builtArch } })}\n`);

      const keys = tempFolder(t);
      fs.writeFileSync(path.join(keys, 'E'), `${loads} simulator`);
      key = require(path.join(copy, 'host.js')).open({ simulator: keys });
      await key.ready;
      assert.equal(await key.read(), `${loads} simulator`);
    });
  }
});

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

test('a build tool that is missing is named with the package that provides it', (t) => {
  const empty = tempFolder(t);
  const result = spawnSync(process.execPath, ['-e',
    `require(${JSON.stringify(path.join(root, 'scripts', 'native-build.js'))}).run('cmake', ['--version'])`],
  { env: { ...process.env, PATH: empty, Path: empty } });
  assert.equal(result.status, 1);
  assert.match(result.stderr.toString(), /cmake is not installed or not on PATH; it comes with CMake \(Debian: apt-get install cmake\)/);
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
      stderr: /^usbkey: the USB key SDK could not be loaded \(error \d+\): ([^\n]*: cannot open shared object file[^\n]*|\S+ is not on the library search path or did not load)\. Without a key or the vendor's SDK: usbkey read --simulator DIR\n$/,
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

test('the tool describes each failure of the host by its code, in terms of the command line', async (t) => {
  // The tool in a copy of the package whose host fails as USBKEY_FAKE_FAILURE
  // says, with a message written for the API that the tool must not pass on.
  const copy = tempFolder(t);
  fs.mkdirSync(path.join(copy, 'bin'));
  fs.copyFileSync(path.join(root, 'package.json'), path.join(copy, 'package.json'));
  fs.copyFileSync(tool, path.join(copy, 'bin', 'usbkey.js'));
  fs.mkdirSync(path.join(copy, 'lib'));
  fs.copyFileSync(path.join(root, 'lib', 'sdk-file-name.js'), path.join(copy, 'lib', 'sdk-file-name.js'));
  fs.mkdirSync(path.join(copy, 'scripts'));
  fs.copyFileSync(path.join(root, 'scripts', 'windows-node.json'), path.join(copy, 'scripts', 'windows-node.json'));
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
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_NOT_LOADED', systemCode: 0, reason: 'libUSBKeySDK.so: cannot open shared object file' },
      line: /^usbkey: the USB key SDK could not be loaded \(error 0\): libUSBKeySDK\.so: cannot open shared object file\. Without a key or the vendor's SDK: usbkey read --simulator DIR$/,
    },
    {
      // Windows never looks in the current folder, where a user may well have
      // put the SDK.
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_NOT_LOADED', systemCode: 126 }, cwdSdk: true,
      line: isWindows
        ? /^usbkey: the USB key SDK could not be loaded \(error 126\): .* The .*USBKeySDK\.dll in the current folder is never loaded: put it beside .*node\.exe, in the system folder or in a folder on PATH\. Without a key .*$/i
        : /^usbkey: the USB key SDK could not be loaded \(error 126\): \S+ is not on the library search path or did not load\. Without a key /,
    },
    {
      args: ['read', '--simulator', copy], failure: { code: 'ERR_USBKEY_SDK_NOT_LOADED', systemCode: 193 },
      line: /^usbkey: the simulator SDK could not be loaded \(error 193\); rebuild it with "npm rebuild usbkey-addon"$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_INCOMPLETE' },
      line: /^usbkey: the library loaded as \S+ has no InitSDK entry point, so it is not the vendor's USB key SDK\. Without a key or the vendor's SDK: usbkey read --simulator DIR$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_SDK_INCOMPLETE', file: '/opt/other/libUSBKeySDK.so' },
      line: /^usbkey: \/opt\/other\/libUSBKeySDK\.so has no InitSDK entry point, .* usbkey read --simulator DIR$/,
    },
    {
      args: ['read', '--simulator', copy], failure: { code: 'ERR_USBKEY_SIMULATOR_DIR' },
      line: new RegExp(`^usbkey: the simulator folder ${copy.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')} does not exist or is not a folder$`),
    },
    {
      args: ['read', '--simulator', copy], failure: { code: 'ERR_USBKEY_SIMULATOR_NOT_BUILT', file: '/pkg/simulator/libUSBKeySDK.so' },
      line: /^usbkey: the simulator SDK is not built \(\/pkg\/simulator\/libUSBKeySDK\.so is missing\); build it with "npm rebuild usbkey-addon"$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_HOST_NO_CHANNEL' },
      line: /^usbkey: the host process never answered the tool, so it was ended; check NODE_OPTIONS and the Node\.js that runs usbkey$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_ADDON_NOT_LOADED', message: 'usbkey-addon is not built: run "npm rebuild usbkey-addon"' },
      line: /^usbkey: usbkey-addon is not built: run "npm rebuild usbkey-addon"$/,
    },
    {
      args: ['read'], failure: { code: 'ERR_USBKEY_HOST_NOT_STARTED', cause: { message: 'spawn EMFILE' } },
      line: /^usbkey: the host process could not be started \(spawn EMFILE\)$/,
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
  const sdkFolder = tempFolder(t);
  fs.writeFileSync(path.join(sdkFolder, sdkFileName), '');
  for (const { args, failure, line, cwdSdk } of cases) {
    const fields = Object.keys(failure).filter((name) => name !== 'code').join(', ');
    await t.test(`${failure.code} on ${args.join(' ')}${fields && `, with ${fields}`}${cwdSdk ? ', the SDK in the current folder' : ''}`, () => {
      const result = spawnSync(process.execPath, [path.join(copy, 'bin', 'usbkey.js'), ...args], {
        env: { ...process.env, USBKEY_FAKE_FAILURE: JSON.stringify(failure) },
        cwd: cwdSdk ? sdkFolder : undefined,
      });
      assert.equal(result.status, 1, result.stderr.toString());
      assert.equal(result.stdout.toString(), '');
      const stderr = result.stderr.toString();
      assert.ok(stderr.endsWith('\n') && stderr.indexOf('\n') === stderr.length - 1, stderr);
      assert.match(stderr.slice(0, -1), line);
    });
  }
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

// The files that a Markdown document's relative links point to.
function relativeLinks(document) {
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  return [...text.matchAll(/\]\(([^)\s]+)\)/g)].map(([, target]) => target)
    .filter((target) => !/^([a-z][a-z+.-]*:|#)/i.test(target))
    .map((target) => path.posix.normalize(path.posix.join(path.posix.dirname(document), target.replace(/#.*$/, ''))));
}

// The paths a Markdown document points to: its relative links, and the code
// spans outside fenced blocks that name a path: one under a top-level entry
// of the repository, or a file name beside a document in a subfolder.
function namedPaths(document, topLevel) {
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  const folder = path.posix.dirname(document);
  const names = new Set();
  for (const link of relativeLinks(document)) names.add(link);
  for (const [, span] of text.matchAll(/`([^`\s]+)`/g)) {
    if (topLevel.has(span.split('/')[0]) && (span.includes('/') || /\.\w+$/.test(span))) {
      names.add(span);
    } else if (folder !== '.' && /^[\w-]+\.\w+$/.test(span)) {
      names.add(path.posix.join(folder, span));
    }
  }
  return [...names];
}

// The links to a heading ("file#anchor" or "#anchor") whose document has no
// heading of that anchor, as the repository page makes anchors of headings.
function brokenAnchors(document) {
  const slug = (heading) => heading.trim().toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-');
  const headings = (file) => new Set(fs.readFileSync(path.join(root, file), 'utf8')
    .replace(/^```[^]*?^```$/gm, '').split('\n').filter((line) => /^#{1,6} /.test(line))
    .map((line) => slug(line.replace(/^#+ /, ''))));
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  const broken = [];
  for (const [, file, anchor] of text.matchAll(/\]\(([^)\s#:]*)#([^)\s]+)\)/g)) {
    const target = file === '' ? document : path.posix.normalize(path.posix.join(path.posix.dirname(document), file));
    if (fs.existsSync(path.join(root, target)) && !headings(target).has(anchor)) broken.push(`${target}#${anchor}`);
  }
  return broken;
}

// A name resolves in a file list as a file, a folder holding one, or a
// pattern with `*` that matches one.
function resolves(name, files) {
  const bare = name.replace(/\/+$/, '');
  if (bare.includes('*')) {
    const pattern = new RegExp(`^${bare.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*+/g, '[^/]*')}(/|$)`);
    return files.some((file) => pattern.test(file));
  }
  return files.some((file) => file === bare || file.startsWith(`${bare}/`));
}

test('each file or folder that the documents link to or name is where a reader looks', { skip: isWindows && 'npm and git run on the build machine, not in node.exe' }, async (t) => {
  const git = (args, input) => spawnSync('git', args, { cwd: root, input });
  if (git(['rev-parse', '--is-inside-work-tree']).status !== 0) {
    t.skip('not a git checkout');
    return;
  }
  const pack = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, timeout: 60000 });
  assert.equal(pack.status, 0, pack.stderr.toString());
  const packed = JSON.parse(pack.stdout)[0].files.map((file) => file.path);
  // The repository page: what is committed, or will be with this work tree.
  const repository = git(['ls-files', '--cached', '--others', '--exclude-standard']).stdout
    .toString().split('\n').filter(Boolean);
  const topLevel = new Set(repository.map((file) => file.split('/')[0]));
  const documents = [
    { document: 'README.md', places: { package: packed, repository } },
    { document: 'CHANGELOG.md', places: { package: packed, repository } },
    { document: 'CONTRIBUTING.md', places: { repository } },
    { document: 'bench/README.md', places: { repository } },
  ];
  for (const { document, places } of documents) {
    await t.test(document, () => {
      const names = namedPaths(document, topLevel);
      assert.ok(names.length > 0, `${document} names nothing that could be checked`);
      // What git ignores is made by the build, on install or in a clone.
      const built = new Set(git(['check-ignore', '--no-index', '--stdin'], names.join('\n')).stdout
        .toString().split('\n').filter(Boolean));
      const missing = [];
      for (const name of names.filter((candidate) => !built.has(candidate))) {
        for (const [place, files] of Object.entries(places)) {
          if (!resolves(name, files)) missing.push(`${name} (${place})`);
        }
      }
      // A document that ships links only to what ships with it.
      if (packed.includes(document)) {
        for (const name of relativeLinks(document).filter((link) => !resolves(link, packed))) {
          missing.push(`${name} (linked from the package's ${document})`);
        }
      }
      assert.deepEqual(missing, []);
      assert.deepEqual(brokenAnchors(document), []);
    });
  }
});

test('engines and the README\'s table name the Node.js versions that are built and tested, and the oldest glibc', () => {
  const toolchain = require(path.join(root, 'scripts', 'toolchain.json'));
  const { engines } = require(path.join(root, 'package.json'));
  const major = (version) => Number(version.split('.')[0]);
  const linux = toolchain.linuxNodes.map(major);
  const windows = major(require(path.join(root, 'scripts', 'windows-node.json')).version);
  const all = [...new Set([...linux, windows])].sort((a, b) => a - b);
  assert.equal(engines.node, all.map((version) => `^${version}.0.0`).join(' || '));
  const list = (versions) => (versions.length === 1 ? `${versions[0]}`
    : `${versions.slice(0, -1).join(', ')} and ${versions.at(-1)}`);
  // The README's table of prebuilt modules, one row for each platform.
  const rows = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n')
    .filter((line) => line.startsWith('|'));
  const row = (platform) => rows.find((line) => line.includes(`(${platform})`)) || '';
  assert.match(row('linux-x64'), new RegExp(`\\| Node\\.js ${list(linux)} \\|`));
  assert.match(row('linux-x64'), new RegExp(`glibc ${toolchain.linuxFloor.GLIBC.replace('.', '\\.')} or later`));
  assert.match(row('win32-ia32'), new RegExp(`\\| Node\\.js ${windows}\\b`));
});
