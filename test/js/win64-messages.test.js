'use strict';
// On 64-bit Windows every message names the fix that works there: the host,
// a 32-bit node.exe, `usbkey install-node`; none says to rebuild, which
// builds nothing for a 64-bit runtime. The install step, require, the host
// and the tool, in a runtime made to look like 64-bit Windows here, and in
// a real 64-bit node.exe where the Win32 run has one.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  installable, isWindows, root, spawnSync, tempFolder, test, testTimeoutMs,
} = require('./support');

const probe = path.join(root, 'test', 'fixtures', 'runtime-messages.js');
const fakePlatform = path.join(root, 'test', 'fixtures', 'fake-platform.js');

// What each place must say, beyond not saying to rebuild.
const expected = {
  'npm install': { status: 0, output: /^$/ },
  'npm rebuild': { status: 0, output: /^usbkey-addon: nothing to build for \w+: .*require\('usbkey-addon\/host'\)[^\n]*\n$/ },
  require: { output: /^usbkey-addon cannot be loaded in this 64-bit \(\w+\) process: .*require\('usbkey-addon\/host'\).*32-bit Node\.js/ },
  'host: simulator not built': { code: 'ERR_USBKEY_SIMULATOR_NOT_BUILT', output: /reinstall usbkey-addon/ },
  'tool: simulator not built': { output: /^the simulator SDK is not built .*reinstall usbkey-addon/ },
  'host: simulator not loaded': { code: 'ERR_USBKEY_SDK_NOT_LOADED', output: /reinstall usbkey-addon/ },
  'tool: simulator not loaded': { output: /^the simulator SDK could not be loaded.*reinstall usbkey-addon/ },
  'host: SDK not loaded': { code: 'ERR_USBKEY_SDK_NOT_LOADED', output: /32-bit child/ },
  'tool: SDK not loaded': { output: /^the USB key SDK could not be loaded .* usbkey read --simulator DIR$/ },
  'host: no node.exe': { code: 'ERR_USBKEY_NODE_NOT_FOUND', output: /"npx usbkey install-node"/ },
  'tool: no node.exe': { output: /^no 32-bit node\.exe .*"usbkey install-node", or give one with --node PATH$/ },
  'host: a 64-bit node.exe': { code: 'ERR_USBKEY_NODE_ARCH', output: /"npx usbkey install-node"/ },
  'tool: a 64-bit node.exe': { output: /node64\.exe is not a 32-bit x86 Windows program \(it is for x64\): .*--node PATH.*"usbkey install-node"/ },
  'host: open({ simulator })': { code: 'ERR_USBKEY_NODE_NOT_FOUND', output: /"npx usbkey install-node"/ },
  'tool: read --simulator': { status: 1, output: /^usbkey: no 32-bit node\.exe .*"usbkey install-node"[^\n]*\n$/ },
};

function check(t, command, args, env) {
  const out = path.join(tempFolder(t), 'messages.json');
  const result = spawnSync(command, [...args, probe, out, installable(t)],
    { env, stdio: 'ignore', timeout: 4 * testTimeoutMs });
  assert.equal(result.status, 0, `the probe ended with ${result.status} ${result.signal}`);
  const messages = JSON.parse(fs.readFileSync(out, 'utf8'));
  assert.deepEqual(messages.map(({ where }) => where), Object.keys(expected));
  for (const { where, status, code, output } of messages) {
    const label = `${where}: ${output}`;
    assert.doesNotMatch(output, /\brebuild/i, label);
    assert.match(output, expected[where].output, label);
    if (expected[where].status !== undefined) assert.equal(status, expected[where].status, label);
    if (expected[where].code !== undefined) assert.equal(code, expected[where].code, label);
  }
}

for (const arch of ['x64', 'arm64']) {
  test(`no message on win32-${arch} says to rebuild (its JavaScript run here)`, { skip: isWindows && 'the real runtime is checked below' }, (t) => {
    check(t, process.execPath, [], {
      ...process.env,
      USBKEY_FAKE_PLATFORM: `win32-${arch}`,
      NODE_OPTIONS: `${process.env.NODE_OPTIONS || ''} --require ${JSON.stringify(fakePlatform)}`,
    });
  });
}

// Under Wine each of the probe's dozen node.exe starts takes seconds.
test('no message in a real 64-bit node.exe says to rebuild', {
  skip: !process.env.USBKEY_TEST_NODE_X64 && 'no 64-bit node.exe (the Win32 run has one)', timeout: 5 * testTimeoutMs,
}, (t) => {
  check(t, process.env.USBKEY_TEST_NODE_X64, [], { ...process.env });
});

test('the addon that does not load in the 32-bit child of a 64-bit app: the node.exe it fits, not a rebuild', () => {
  // What the child's require said, passed on by a host in a 64-bit Windows
  // app, here run as one.
  const childSays = 'usbkey-addon is not built: no prebuilt module fits win32-ia32 ABI 115, and ' +
    'C:\\app\\node_modules\\usbkey-addon\\build\\Release\\addon.node is missing. Build it with ' +
    '"npm rebuild usbkey-addon" (a C++ compiler and Python are needed).';
  const { version } = require('../../scripts/windows-node.json');
  for (const arch of ['x64', 'arm64', 'ia32']) {
    const result = spawnSync(process.execPath, ['-r', fakePlatform, '-p', `
      require(${JSON.stringify(path.join(root, 'lib', 'host', 'errors.js'))}).addonNotLoaded(${JSON.stringify(childSays)}).message`],
    { env: { ...process.env, USBKEY_FAKE_PLATFORM: `win32-${arch}` } });
    const message = result.stdout.toString();
    if (arch === 'ia32') {
      // A 32-bit app's child is its own runtime, which a rebuild does build for.
      assert.equal(message, `${childSays}\n`);
      continue;
    }
    assert.match(message, /^The addon could not be loaded in the host's 32-bit node\.exe: usbkey-addon is not built: no prebuilt module fits win32-ia32 ABI 115, .*addon\.node is missing\. /, arch);
    assert.ok(message.includes(`node.exe ${version}: "npx usbkey install-node"`), message);
    assert.doesNotMatch(message, /\brebuild/i, arch);
  }
});
