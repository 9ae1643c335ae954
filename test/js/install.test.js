'use strict';
// The package's install step (scripts/install.js) as npm runs it: nothing
// built where a prebuilt module fits, a compile for any other target, and
// on Windows for another architecture than ia32 one line and success.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  installable, testedAddon, isWindows, nativeBuild, spawnSync, tempFolder, test,
} = require('./support');

// The install step with npm's settings in `npmEnv` only, and a PATH that
// leads to no compiler: a compile stops at once with its message.
function install(t, prebuilt, npmEnv) {
  const copy = installable(t, prebuilt);
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !/^(npm_|CXX$|CC$|PYTHON$|PATH$)/i.test(name)));
  const result = spawnSync(process.execPath, [path.join(copy, 'scripts', 'install.js')], {
    env: { ...env, ...npmEnv, PATH: tempFolder(t) },
  });
  return {
    status: result.status,
    stdout: result.stdout.toString(),
    stderr: result.stderr.toString(),
    built: fs.existsSync(path.join(copy, 'build')),
  };
}

const compiles = /^usbkey-addon: the addon is compiled here \(no prebuilt module fits, or a rebuild was asked for\), and that needs a C\+\+ compiler \(g\+\+ or clang\+\+\), make, Python 3, not found on PATH\. .*"npm rebuild usbkey-addon"\.\n$/;
const windowsTools = /^usbkey-addon: the addon is compiled here \(no prebuilt module fits, or a rebuild was asked for\), for ia32, and node-gyp found no Python 3\. A Windows build needs Python 3 .* and Visual Studio 2019 or later, or its Build Tools, with the "Desktop development with C\+\+" workload\. Install both and run "npm rebuild usbkey-addon"; .*\r?\n$/;
const otherArch = process.arch === 'ia32' ? 'x64' : 'ia32';

test('the install step builds only when no prebuilt module fits the running Node.js', async (t) => {
  const cases = [
    { name: 'a prebuilt module fits', prebuilt: testedAddon, env: {}, status: 0, stderr: /^$/ },
    {
      name: 'npm names the running Node.js as the target',
      prebuilt: testedAddon, env: { npm_config_target: process.versions.node, npm_config_runtime: 'node' }, status: 0, stderr: /^$/,
    },
    { name: 'no prebuilt module', prebuilt: false, env: {}, status: 1, stderr: compiles, unix: true },
    {
      name: 'a prebuilt module named for this runtime that does not load in it',
      prebuilt: path.join(nativeBuild, 'node', 'other_abi.node'), env: {}, status: 1, stderr: compiles, unix: true,
    },
    { name: 'another Node.js version', prebuilt: testedAddon, env: { npm_config_target: '1.2.3' }, status: 1, stderr: compiles, unix: true },
    {
      // node-gyp itself looks for Python and Visual Studio, and says so at length.
      name: 'Windows, no prebuilt module, neither Python nor Visual Studio',
      prebuilt: false, env: { npm_config_node_gyp: process.env.USBKEY_TEST_NODE_GYP }, status: 1, stderr: windowsTools,
      windows: true, skip: !process.env.USBKEY_TEST_NODE_GYP && 'the Win32 run names a node-gyp (USBKEY_TEST_NODE_GYP)',
    },
    { name: 'Electron', prebuilt: testedAddon, env: { npm_config_runtime: 'electron' }, status: 1, stderr: compiles, unix: true },
    { name: 'npm rebuild', prebuilt: testedAddon, env: { npm_command: 'rebuild' }, status: 1, stderr: compiles, unix: true },
    { name: 'another architecture', prebuilt: testedAddon, env: { npm_config_arch: otherArch }, status: 1, stderr: compiles, unix: true },
    // A 64-bit app's host runs the prebuilt ia32 module: nothing to build or say.
    { name: 'Windows, for x64', prebuilt: testedAddon, env: { npm_config_arch: 'x64' }, status: 0, windows: true, stderr: /^$/ },
    {
      name: 'Windows, npm rebuild for x64',
      prebuilt: testedAddon, env: { npm_config_arch: 'x64', npm_command: 'rebuild' }, status: 0, windows: true,
      stderr: /^usbkey-addon: nothing to build for x64: the USB key SDK is a 32-bit DLL, so an x64 app uses it through require\('usbkey-addon\/host'\), whose child runs the prebuilt ia32 module in a 32-bit node\.exe \(npx usbkey install-node puts one in place\)\.\r?\n$/,
    },
  ];
  for (const { name, prebuilt, env, status, stderr, unix, windows, skip: otherwise } of cases) {
    const skip = (unix && isWindows) || (windows && !(isWindows && process.arch === 'ia32')) || otherwise;
    await t.test(name, { skip }, (t) => {
      const result = install(t, prebuilt, env);
      assert.equal(result.status, status, result.stderr);
      assert.match(result.stderr, stderr);
      assert.equal(result.stdout, '');
      assert.equal(result.built, false);
    });
  }
});
