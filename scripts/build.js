'use strict';
// Builds build/Release/addon.node, and the simulator SDK into
// simulator/build/Release, with node-gyp; incrementally, so that running it
// before every test run costs little when nothing changed.
//
// node-gyp downloads Node's headers unless it is told where they are; when
// the running Node ships them under its prefix (include/node/node.h, as
// Debian's and most Linux packages do), the build uses those and needs no
// network, unless npm asks for another runtime (Electron's headers, say).
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');

// node-gyp as npm finds it: the one that npm was told to use, then the one
// inside the npm that runs this script, then the npm installed with Node.
function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const nodeDir = path.dirname(process.execPath);
  const npmDirs = [
    process.env.npm_execpath && path.join(path.dirname(process.env.npm_execpath), '..'),
    process.platform === 'win32' ? path.join(nodeDir, 'node_modules', 'npm')
      : path.join(nodeDir, '..', 'lib', 'node_modules', 'npm'),
  ].filter(Boolean);
  for (const dir of npmDirs) {
    const script = path.join(dir, 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
    if (fs.existsSync(script)) return script;
  }
  return require.resolve('node-gyp/bin/node-gyp.js', { paths: npmDirs });
}

function headerOptions() {
  if (process.env.npm_config_target || process.env.npm_config_runtime) return [];
  const nodePrefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(nodePrefix, 'include', 'node', 'node.h'))
    ? [`--nodedir=${nodePrefix}`] : [];
}

// Configures when the folder has no build files yet or its binding.gyp is
// newer than them, then builds what changed. Returns node-gyp's status.
function build(dir) {
  const gyp = [nodeGypScript()];
  const configured = path.join(dir, 'build', 'config.gypi');
  const stale = !fs.existsSync(configured) ||
    fs.statSync(path.join(dir, 'binding.gyp')).mtimeMs > fs.statSync(configured).mtimeMs;
  const steps = stale ? [['configure', ...headerOptions()], ['build']] : [['build']];
  for (const step of steps) {
    const result = spawnSync(process.execPath, [...gyp, ...step], { cwd: dir, stdio: 'inherit' });
    if (result.status !== 0) return result.status === null ? 1 : result.status;
  }
  return 0;
}

const status = build(root);
if (status !== 0) process.exit(status);
// The simulator is a convenience for trying the addon without a key; an
// install must not fail for it.
if (build(path.join(root, 'simulator')) !== 0) {
  console.warn('usbkey-addon: the simulator SDK did not build; the addon itself is ready. ' +
    '"npx usbkey demo" and the --simulator option need it.');
}
