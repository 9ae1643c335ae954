'use strict';
// The package's install step. Where a prebuilt module in prebuilds/ fits
// the Node.js that runs the install and loads in it, there is nothing to
// build and nothing is printed; otherwise the addon is compiled
// (scripts/build.js). `npm rebuild`, and a target other than the running
// Node.js (another version, Electron, another architecture), always
// compile.
//
// The SDK is a 32-bit Windows DLL: on Windows the addon builds for ia32
// only. A 64-bit app uses it through the host, whose child runs the
// prebuilt ia32 module in a 32-bit node.exe, so for another architecture
// there is nothing to build: the install ends well and quietly, and a
// rebuild, which was asked to build, says in one line why it did not.
const { spawnSync } = require('child_process');
const path = require('path');
const { prebuiltModule } = require('../lib/addon-path');

const root = path.join(__dirname, '..');
const env = process.env;
const arch = env.npm_config_arch || process.arch;

if (process.platform === 'win32' && arch !== 'ia32') {
  if (env.npm_command === 'rebuild') {
    console.warn(`usbkey-addon: nothing to build for ${arch}: the USB key SDK is a 32-bit DLL, so an ` +
      `${arch} app uses it through require('usbkey-addon/host'), whose child runs the prebuilt ` +
      'ia32 module in a 32-bit node.exe (npx usbkey install-node puts one in place).');
  }
  process.exit(0);
}

const otherTarget =
  (env.npm_config_target && env.npm_config_target.replace(/^v/, '') !== process.versions.node) ||
  (env.npm_config_runtime && env.npm_config_runtime !== 'node') ||
  arch !== process.arch;

// A prebuilt module can match by its name and still not load here (a C
// library older than the one it was linked against, say): it counts once
// it has loaded, in a process of its own.
function loads(file) {
  const code = `process.dlopen({ exports: {} }, ${JSON.stringify(file)})`;
  return spawnSync(process.execPath, ['-e', code], { stdio: 'ignore', timeout: 30000 }).status === 0;
}

const prebuilt = env.npm_command !== 'rebuild' && !otherTarget && prebuiltModule(root);
if (prebuilt && loads(prebuilt)) process.exit(0);

const result = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { stdio: 'inherit' });
process.exit(result.status === null ? 1 : result.status);
