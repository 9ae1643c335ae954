'use strict';
// The CMake build of the C++ tests and the test fixtures (fake SDK variants
// and the control addon that drives them from JavaScript): each flavour's
// workflow preset, which configures, builds and, where it has tests, runs
// them, with the Node program whose headers its modules use. The native
// flavour's files are in out/native.
//   node scripts/native-build.js WORKFLOW    native, asan, win32, ...
const path = require('path');
const { windowsNode } = require('./node-dist');
const { root, run } = require('./run');

const nativeBuild = path.join(root, 'out', 'native');

// The Node program whose headers a workflow's modules are built against:
// the pinned 32-bit node.exe for the Win32 ones, this Node for the others.
function buildNode(workflow) {
  if (!workflow.startsWith('win32')) return process.execPath;
  return path.join(windowsNode('ia32'), 'bin', 'node.exe');
}

function runWorkflow(workflow, options = {}) {
  run('cmake', ['--workflow', '--preset', workflow],
    { ...options, env: { ...process.env, USBKEY_BUILD_NODE: buildNode(workflow) } });
}

// The native flavour's files, without running its tests.
function buildNative() {
  runWorkflow('native-build');
}

module.exports = {
  root,
  nativeBuild,
  run,
  buildNative,
  runWorkflow,
  addonPath: path.join(root, 'build', 'Release', 'addon.node'),
  controlPath: path.join(nativeBuild, 'node', 'fake_sdk_control.node'),
  fakeSdkDir: path.join(nativeBuild, 'sdk', 'full'),
};

if (require.main === module) {
  if (process.argv.length !== 3) {
    console.error('usage: node scripts/native-build.js WORKFLOW (a workflow preset of CMakePresets.json)');
    process.exit(2);
  }
  runWorkflow(process.argv[2]);
}
