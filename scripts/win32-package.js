'use strict';
// The package as the Win32 run tries it, in the Win32 build's own folder:
// out/win32/package, a copy of this checkout's sources, documents and
// tests with the package's dependencies, as an install has them, and the
// module, the simulator and the job program that the build made in
// out/win32 linked into its prebuilds/win32-ia32, where the package looks
// for them. The checkout's
// own prebuilds/ is left as it is.
//   node scripts/win32-package.js    makes it afresh and prints its folder
const fs = require('fs');
const path = require('path');
const { sdkFileNameOn } = require('../lib/sdk-file-name');
const { moduleVersion, windowsNode } = require('./node-dist');

const root = path.join(__dirname, '..');
const build = path.join(root, 'out', 'win32');
const packageDir = path.join(build, 'package');
// What builds, installs and test runs make in a checkout.
const made = new Set(['.git', 'build', 'node_modules', 'out', 'prebuilds', path.join('simulator', 'build')]);

function copySources(from, to) {
  fs.mkdirSync(to, { recursive: true });
  for (const entry of fs.readdirSync(path.join(root, from), { withFileTypes: true })) {
    const relative = path.join(from, entry.name);
    if (made.has(relative)) continue;
    if (entry.isDirectory()) copySources(relative, path.join(to, entry.name));
    else fs.copyFileSync(path.join(root, relative), path.join(to, entry.name));
  }
}

// A link, so that the file tried is the one the build made.
function place(file, folder, name) {
  fs.mkdirSync(folder, { recursive: true });
  fs.linkSync(file, path.join(folder, name));
}

// Makes the copy afresh and returns its folder.
function stageWin32Package() {
  fs.rmSync(packageDir, { recursive: true, force: true });
  copySources('', packageDir);
  for (const dependency of Object.keys(require(path.join(root, 'package.json')).dependencies)) {
    fs.cpSync(path.join(root, 'node_modules', dependency), path.join(packageDir, 'node_modules', dependency),
      { recursive: true });
  }
  const prebuilt = path.join(packageDir, 'prebuilds', 'win32-ia32');
  place(path.join(build, 'node', 'addon.node'), prebuilt, `node.abi${moduleVersion(windowsNode('ia32'))}.node`);
  place(path.join(build, 'simulator', sdkFileNameOn('win32')), path.join(prebuilt, 'simulator'), sdkFileNameOn('win32'));
  place(path.join(build, 'host-job', 'usbkey-host-job.exe'), path.join(prebuilt, 'host-job'), 'usbkey-host-job.exe');
  return packageDir;
}

module.exports = { stageWin32Package };

if (require.main === module) console.log(stageWin32Package());
