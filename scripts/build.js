'use strict';
// Builds build/Release/addon.node, and the simulator SDK into
// simulator/build/Release, with node-gyp. node-gyp downloads Node's
// headers unless it is told where they are; when the running Node ships
// them under its prefix (include/node/node.h), the build uses those and
// needs no network.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const npmDir = path.join(path.dirname(process.execPath), '..', 'lib',
                           'node_modules', 'npm');
  return require.resolve('node-gyp/bin/node-gyp.js', { paths: [npmDir] });
}

const args = [nodeGypScript(), 'rebuild'];
const nodePrefix = path.resolve(path.dirname(process.execPath), '..');
if (fs.existsSync(path.join(nodePrefix, 'include', 'node', 'node.h'))) {
  args.push(`--nodedir=${nodePrefix}`);
}
const root = path.join(__dirname, '..');
for (const dir of [root, path.join(root, 'simulator')]) {
  const result = spawnSync(process.execPath, args, { cwd: dir, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}
