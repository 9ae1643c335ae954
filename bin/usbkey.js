#!/usr/bin/env node
'use strict';
// usbkey: shows what the USB key SDK on this machine reports, through the
// addon. The addon runs in a child process, so that the library search path
// can point at the simulator SDK where the platform reads it at start-up.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const packageRoot = path.join(__dirname, '..');
// A simulator prebuilt for this platform (the Win32 cross build) comes
// first, as for the addon.
const simulatorDir = [
  path.join(packageRoot, 'simulator', 'build', `${process.platform}-${process.arch}`),
  path.join(packageRoot, 'simulator', 'build', 'Release'),
].find((folder) => fs.existsSync(folder)) || path.join(packageRoot, 'simulator', 'build', 'Release');
const sdkFileName = { win32: 'USBKeySDK.dll', darwin: 'libUSBKeySDK.dylib' }[process.platform] || 'libUSBKeySDK.so';

const usage = `Usage: usbkey <command> [--simulator [folder]]

Commands:
  read    start the SDK and print the key data once
  watch   print each change of the key data, with a time stamp, until Ctrl-C
  demo    plug and pull a simulated key and print what the addon reports

Options:
  --simulator [folder]  use the simulator SDK instead of the vendor's, with
                        keys as files in the folder (a file named "E" is a key
                        in drive E:, its content the key's data); default:
                        the folder in USBKEY_SIMULATOR_DIR, or the current one
`;

// The variable that holds the library search path. Windows spells PATH in
// any case (usually "Path"), and a second key in another case would hide
// the first from the child.
function searchPathVariable(env) {
  if (process.platform !== 'win32') {
    return process.platform === 'darwin' ? 'DYLD_LIBRARY_PATH' : 'LD_LIBRARY_PATH';
  }
  return Object.keys(env).find((name) => name.toUpperCase() === 'PATH') || 'PATH';
}

// The environment for a child that should load the simulator SDK.
function simulatorEnv(folder) {
  const env = { ...process.env, USBKEY_SIMULATOR_DIR: path.resolve(folder), USBKEY_EXPECT_SDK: simulatorDir };
  const searchPath = searchPathVariable(env);
  env[searchPath] = [simulatorDir, env[searchPath]].filter(Boolean).join(path.delimiter);
  return env;
}

// Windows looks for the SDK beside the program and in the system folders
// before PATH, so a vendor SDK there wins over the simulator. Says so when
// the SDK that init loaded is not the simulator.
function warnIfAnotherSdk() {
  const expected = process.env.USBKEY_EXPECT_SDK;
  if (!expected) return;
  const same = (a, b) => (process.platform === 'win32' ? a.toLowerCase() === b.toLowerCase() : a === b);
  const loaded = (process.report.getReport().sharedObjects || [])
    .find((file) => same(path.basename(file), sdkFileName));
  if (loaded && !same(path.dirname(path.resolve(loaded)), path.resolve(expected))) {
    process.stderr.write(`usbkey: the simulator was asked for, but another SDK was loaded first: ${loaded}\n`);
  }
}

function runChild(command, env) {
  const child = spawn(process.execPath, [__filename, '--child', command], { env, stdio: 'inherit' });
  // Ctrl-C reaches the child too; a signal sent to this process alone is
  // passed on, so that the child never outlives it.
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  child.on('exit', (code, signal) => process.exit(signal ? 130 : code));
}

function loadAddon() {
  return require(packageRoot);
}

function stamp() {
  return new Date().toISOString();
}

const childCommands = {
  read() {
    const addon = loadAddon();
    addon.init();
    warnIfAnotherSdk();
    console.log(JSON.stringify(addon.getUsbData()));
  },

  watch() {
    const addon = loadAddon();
    addon.init();
    warnIfAnotherSdk();
    let last = addon.getUsbData();
    console.log(`${stamp()} ${JSON.stringify(last)}`);
    setInterval(() => {
      const text = addon.getUsbData();
      if (text !== last) console.log(`${stamp()} ${JSON.stringify(text)}`);
      last = text;
    }, 50);
  },

  async demo() {
    const addon = loadAddon();
    const folder = process.env.USBKEY_SIMULATOR_DIR;
    const waitFor = async (wanted) => {
      for (const deadline = Date.now() + 5000; Date.now() < deadline;) {
        if (wanted(addon.getUsbData())) return true;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      return false;
    };
    console.log('# init with no key plugged in');
    addon.init();
    console.log(`getUsbData() = ${JSON.stringify(addon.getUsbData())}`);
    console.log('# plugging a key into drive E: with "Hello from the simulated key"');
    fs.writeFileSync(path.join(folder, 'E'), 'Hello from the simulated key');
    if (!await waitFor((text) => text !== '')) throw new Error('the key was not reported');
    console.log(`getUsbData() = ${JSON.stringify(addon.getUsbData())}`);
    console.log('# pulling the key');
    fs.unlinkSync(path.join(folder, 'E'));
    if (!await waitFor((text) => text === '')) throw new Error('the pulled key was not reported');
    console.log(`getUsbData() = ${JSON.stringify(addon.getUsbData())}`);
    process.exit(0);
  },
};

function main(argv) {
  if (argv[0] === '--child') return childCommands[argv[1]]();
  const [command, ...options] = argv;
  if (!Object.hasOwn(childCommands, command) || (options.length > 0 && options[0] !== '--simulator') || options.length > 2) {
    process.stderr.write(usage);
    process.exit(command === undefined || command === '--help' ? 0 : 2);
  }
  if (command === 'demo') {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-demo-'));
    process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
    return runChild(command, simulatorEnv(folder));
  }
  if (options[0] === '--simulator') {
    return runChild(command, simulatorEnv(options[1] || process.env.USBKEY_SIMULATOR_DIR || '.'));
  }
  return runChild(command, process.env);
}

main(process.argv.slice(2));
