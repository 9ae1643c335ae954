#!/usr/bin/env node
'use strict';
// usbkey: shows what the USB key SDK on this machine reports, through the
// addon running in the package's host process.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { parseArgs } = require('util');

const packageRoot = path.join(__dirname, '..');
const { version } = require(path.join(packageRoot, 'package.json'));

const usage = `Usage: usbkey [options] <command>

Commands:
  read    start the SDK and print the key data once, as JSON
  watch   print each change of the key data, with a time stamp, until Ctrl-C
  demo    plug and pull a simulated key and print what the addon reports

Options:
  --simulator[=folder]  use the simulator SDK instead of the vendor's, with
                        keys as files in the folder (a file named "E" is a key
                        in drive E:, its content the key's data); default:
                        the folder in USBKEY_SIMULATOR_DIR, or the current one
  --help                print this text
  --version             print the version
`;

// Exit codes: 1 for a failure, 2 for a wrong command line, 128 + n for
// signal n, as shells report them.
function fail(message, code = 1) {
  process.stderr.write(`usbkey: ${message}\n`);
  process.exit(code);
}

function parseCommandLine(argv) {
  // --simulator takes a folder only when one follows that is not a command.
  const commands = ['read', 'watch', 'demo'];
  const args = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--simulator' && (i + 1 >= argv.length || argv[i + 1].startsWith('-') ||
        commands.includes(argv[i + 1]))) {
      args.push('--simulator=');
    } else if (argv[i] === '--simulator') {
      args.push(`--simulator=${argv[++i]}`);
    } else {
      args.push(argv[i]);
    }
  }
  try {
    return parseArgs({
      args,
      allowPositionals: true,
      options: { simulator: { type: 'string' }, help: { type: 'boolean' }, version: { type: 'boolean' } },
    });
  } catch (error) {
    return fail(`${error.message}\n\n${usage}`, 2);
  }
}

function simulatorFolder(value) {
  const folder = path.resolve(value || process.env.USBKEY_SIMULATOR_DIR || '.');
  if (!fs.existsSync(folder) || !fs.statSync(folder).isDirectory()) {
    fail(`the simulator folder ${folder} does not exist`);
  }
  return folder;
}

function openHost(options) {
  let host;
  try {
    host = require(path.join(packageRoot, 'host.js'));
  } catch (error) {
    fail(`cannot start: ${error.message}`);
  }
  const key = host.open(options);
  key.on('error', (error) => fail(error.message));
  key.on('warning', (message) => process.stderr.write(`usbkey: ${message}\n`));
  return key.ready.then(() => key, (error) => fail(error.code === 'ERR_USBKEY_SDK_NOT_LOADED'
    ? `${error.message} With this tool: usbkey <command> --simulator <folder>.` : error.message));
}

const stamp = () => new Date().toISOString();

// A reader that went away (usbkey watch | head) ends the tool quietly.
process.stdout.on('error', (error) => {
  if (error.code === 'EPIPE') process.exit(0);
  throw error;
});

const commands = {
  async read(options) {
    const key = await openHost(options);
    process.stdout.write(`${JSON.stringify(await key.read())}\n`);
    await key.close();
  },

  async watch(options) {
    const key = await openHost(options);
    for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
      process.on(signal, () => key.close().then(() => process.exit(128 + number)));
    }
    const show = (text) => process.stdout.write(`${stamp()} ${JSON.stringify(text)}\n`);
    show(await key.read());
    key.on('change', show);
  },

  async demo() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-demo-'));
    process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
    const key = await openHost({ simulator: folder });
    key.on('trace', (line) => console.log(`trace: ${line}`));
    const waitFor = (wanted) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the simulator reported nothing')), 5000);
      key.on('change', function listener(text) {
        if (!wanted(text)) return;
        clearTimeout(timer);
        key.off('change', listener);
        resolve();
      });
    });
    console.log(`getUsbData() = ${JSON.stringify(await key.read())}`);
    console.log('# plugging a key into drive E: with "Hello from the simulated key"');
    const plugged = waitFor((text) => text !== '');
    fs.writeFileSync(path.join(folder, 'E'), 'Hello from the simulated key');
    await plugged;
    console.log(`getUsbData() = ${JSON.stringify(await key.read())}`);
    console.log('# pulling the key');
    const pulled = waitFor((text) => text === '');
    fs.unlinkSync(path.join(folder, 'E'));
    await pulled;
    console.log(`getUsbData() = ${JSON.stringify(await key.read())}`);
    await key.close();
  },
};

function main() {
  const { values, positionals } = parseCommandLine(process.argv.slice(2));
  if (values.help) return process.stdout.write(usage);
  if (values.version) return process.stdout.write(`${version}\n`);
  const [command, ...extra] = positionals;
  if (command === undefined) return fail(`no command given\n\n${usage}`, 2);
  if (!Object.hasOwn(commands, command)) return fail(`unknown command "${command}"\n\n${usage}`, 2);
  if (extra.length > 0) return fail(`unexpected argument "${extra[0]}"\n\n${usage}`, 2);
  const options = values.simulator === undefined ? {} : { simulator: simulatorFolder(values.simulator) };
  return commands[command](options).catch((error) => fail(error.message));
}

main();
