'use strict';
// What scripts/test-prebuilds.js hands the tests of the packed package: the
// tarball, the runtimes to try it in and the Node.js folders with headers.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const tarball = process.env.USBKEY_TARBALL;
const runtimes = JSON.parse(process.env.USBKEY_RUNTIMES || '[]');
const nodeDirs = JSON.parse(process.env.USBKEY_NODE_DIRS || '{}');
// A 64-bit runtime whose host's child runs in the 32-bit node.exe
// `childNode`, through the relay; null without Wine.
const bridge = JSON.parse(process.env.USBKEY_BRIDGE || 'null');
if (!tarball) throw new Error('run these tests with npm run test:prebuilds');
const npmCli = path.join(path.dirname(process.env.npm_execpath || path.join(
  path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js')), 'npm-cli.js');

function tempFolder(t, name) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), `usbkey-${name}-`));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 }));
  return folder;
}

// npm with this Node.js, in `cwd`; fails the test when npm fails.
function npm(args, { cwd, env = process.env }) {
  const result = spawnSync(process.execPath, [npmCli, ...args], { cwd, env, timeout: 240000 });
  const output = `${result.stdout}${result.stderr}`;
  if (result.status !== 0) throw new Error(`npm ${args.join(' ')} failed (${result.status}):\n${output}`);
  return output;
}

// An app folder that installed the tarball with `args`, with the app's
// package.json holding `manifest`. npm's settings of this run stay out of
// it.
function appWith(t, args, { env = {}, manifest = {} } = {}) {
  const app = tempFolder(t, 'app');
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, ...manifest }));
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  const started = process.hrtime.bigint();
  const output = npm(['install', '--no-audit', '--no-fund', ...args, tarball],
    { cwd: app, env: { ...clean, ...env } });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  return { app, output, ms, installed: path.join(app, 'node_modules', 'usbkey-addon') };
}

// A path as the runtime sees it: Windows paths for node.exe under Wine,
// through the `winepath` command that the runtime names.
function pathFor(runtime, file) {
  if (!runtime.winepath) return file;
  const [command, ...args] = runtime.winepath;
  return execFileSync(command, [...args, file], { timeout: 60000, killSignal: 'SIGKILL' }).toString().trim();
}

module.exports = {
  appWith, bridge, nodeDirs, npm, pathFor, runtimes, tempFolder,
};
