'use strict';
// The CMake build of the C++ tests and the test fixtures (fake SDK variants
// and the control addon that drives them from JavaScript), in out/native:
// the native preset, with the modules built against this Node's headers.
const { spawnSync } = require('child_process');
const path = require('path');

const root = path.join(__dirname, '..');
const nativeBuild = path.join(root, 'out', 'native');

// What provides each tool that the builds run, for the message when one is
// missing.
const providers = {
  cmake: 'CMake (Debian: apt-get install cmake)',
  ctest: 'CMake (Debian: apt-get install cmake)',
};

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error && result.error.code === 'ENOENT') {
    console.error(`${command} is not installed or not on PATH; it comes with ` +
      `${providers[command] || command}. The C++ tests also need a C++17 compiler and ` +
      'GoogleTest (Debian: apt-get install g++ make googletest libgtest-dev).');
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}

function buildNative() {
  run('cmake', ['--preset', 'native', `-DUSBKEY_NODE=${process.execPath}`]);
  run('cmake', ['--build', '--preset', 'native', '--parallel']);
}

module.exports = {
  root,
  nativeBuild,
  run,
  buildNative,
  addonPath: path.join(root, 'build', 'Release', 'addon.node'),
  controlPath: path.join(nativeBuild, 'node', 'fake_sdk_control.node'),
  fakeSdkDir: path.join(nativeBuild, 'sdk', 'full'),
};
