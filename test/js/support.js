'use strict';
// Runs a piece of JavaScript against the addon in a child process, so that
// each run starts with a freshly loaded module and its standard output can be
// compared byte for byte. The fake SDK variant is chosen with the library
// search path, as a user's system would choose the vendor's library.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const nativeBuild = path.resolve(process.env.USBKEY_NATIVE_BUILD || path.join(root, 'out', 'native'));
const addonPath = path.resolve(process.env.USBKEY_ADDON || path.join(root, 'build', 'Release', 'addon.node'));
const controlPath = path.join(nativeBuild, 'node', 'fake_sdk_control.node');

function sdkDir(variant) {
  return path.join(nativeBuild, 'sdk', variant);
}

// `body` is a function (addon, fake, show) run in the child: `fake` drives the
// fake SDK, `show(value)` prints a value as one line of JSON.
function runInChild(body, { sdk = 'full', env = {} } = {}) {
  const code = [
    `const addon = require(${JSON.stringify(addonPath)});`,
    `const fake = require(${JSON.stringify(controlPath)});`,
    'const show = (value) => console.log(JSON.stringify(value));',
    `(${body.toString()})(addon, fake, show);`,
  ].join('\n');
  const result = spawnSync(process.execPath, ['-e', code], {
    env: { ...process.env, LD_LIBRARY_PATH: sdkDir(sdk), ...env },
    maxBuffer: 64 * 1024 * 1024,
  });
  if (result.status !== 0) {
    throw new Error(`child exited with ${result.status} ${result.signal}:\n${result.stderr}`);
  }
  return { stdout: result.stdout, stderr: result.stderr.toString() };
}

// The "drives:" line: the address is not known in advance, only its form.
const drivesLine = /^drives:[0-9A-F]{16}$/;

// Splits the child's output into lines, checking that each ends with "\n".
function lines(stdout) {
  const text = stdout.toString('utf8');
  if (text === '') return [];
  if (!text.endsWith('\n')) throw new Error(`unterminated output: ${JSON.stringify(text)}`);
  return text.slice(0, -1).split('\n');
}

module.exports = { drivesLine, lines, nativeBuild, runInChild };
