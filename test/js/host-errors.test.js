'use strict';
// The host's errors as the usbkey tool words them for someone at a shell:
// each code's own line, in the terms of the command that met it, never the
// message written for the API.
const assert = require('node:assert/strict');
const { isWindows, test } = require('./support');
const errors = require('../../lib/host/errors');
const { sdkFileName } = require('../../lib/sdk-file-name');

const quoted = (text) => text.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');
// On Windows every line says where the SDK may go.
const where = isWindows ? ' Put it beside the program \\(.*\\), in the system folder or the Windows folder, or in a folder on PATH: Windows looks for it there, never in the current folder\\.' : '';

test('each failure of the host has a line for the shell that names what helps', async (t) => {
  const cases = [
    {
      error: errors.sdkNotLoaded({ systemCode: 126, sdkFileName, searchPathName: 'PATH' }),
      line: new RegExp(`^the USB key SDK could not be loaded \\(error 126\\): \\S+ is not on the library search path or did not load\\.${where} Without a key or the vendor's SDK: usbkey read --simulator DIR$`),
    },
    {
      command: 'watch',
      error: errors.sdkNotLoaded({ systemCode: 0, sdkFileName, searchPathName: 'PATH' }),
      line: /^the USB key SDK could not be loaded \(error 0\): .* usbkey watch --simulator DIR$/,
    },
    {
      error: errors.sdkNotLoaded({
        systemCode: 0, sdkFileName, searchPathName: 'PATH', reason: 'libUSBKeySDK.so: cannot open shared object file',
      }),
      line: new RegExp(`^the USB key SDK could not be loaded \\(error 0\\): libUSBKeySDK\\.so: cannot open shared object file\\.${where} Without a key or the vendor's SDK: usbkey read --simulator DIR$`),
    },
    {
      // Windows never looks in the current folder, where a user may well have
      // put the SDK: the line says where it may go.
      error: errors.sdkNotLoaded({
        systemCode: 126, sdkFileName: 'USBKeySDK.dll', searchPathName: 'Path', currentDirSdk: '/work/USBKeySDK.dll',
        programDir: 'C:\\node',
      }),
      line: isWindows
        ? /^the USB key SDK could not be loaded \(error 126\): USBKeySDK\.dll is not on the library search path or did not load\. Put it beside the program \(C:\\node\), in the system folder or the Windows folder, or in a folder on PATH: Windows looks for it there, never in the current folder\. The USBKeySDK\.dll in the current folder \(\/work\) is not loaded from there\. Without a key /
        : /^the USB key SDK could not be loaded \(error 126\): USBKeySDK\.dll is not on the library search path or did not load\. Without a key /,
    },
    {
      error: errors.sdkNotLoaded({ systemCode: 193, sdkFileName, searchPathName: 'PATH', simulatorFile: '/pkg/sim' }),
      line: /^the simulator SDK could not be loaded \(error 193\); rebuild it with "npm rebuild usbkey-addon"$/,
    },
    {
      error: errors.sdkIncomplete(undefined, sdkFileName),
      line: /^the library loaded as \S+ has no InitSDK entry point, so it is not the vendor's USB key SDK\. Without a key or the vendor's SDK: usbkey read --simulator DIR$/,
    },
    {
      error: errors.sdkIncomplete('/opt/other/libUSBKeySDK.so', sdkFileName),
      line: /^\/opt\/other\/libUSBKeySDK\.so has no InitSDK entry point, .* usbkey read --simulator DIR$/,
    },
    {
      error: errors.simulatorDirProblem('/keys', 'does not exist'),
      line: /^the simulator folder \/keys does not exist$/,
    },
    {
      error: errors.simulatorDirProblem('/keys/E', 'is not a folder'),
      line: /^the simulator folder \/keys\/E is not a folder$/,
    },
    {
      error: errors.simulatorDirProblem('', ''),
      line: /^the simulator folder is an empty string, which names no folder$/,
    },
    {
      error: errors.simulatorNotBuilt('/pkg/simulator/libUSBKeySDK.so'),
      line: /^the simulator SDK is not built \(\/pkg\/simulator\/libUSBKeySDK\.so is missing\); build it with "npm rebuild usbkey-addon"$/,
    },
    {
      error: errors.hostNoChannel(10000),
      line: /^the host process never answered the tool, so it was ended; check NODE_OPTIONS and the Node\.js that runs usbkey$/,
    },
    {
      error: errors.addonNotLoaded('usbkey-addon is not built: run "npm rebuild usbkey-addon"'),
      line: /^usbkey-addon is not built: run "npm rebuild usbkey-addon"$/,
    },
    {
      error: errors.hostNotStarted(Object.assign(new Error('spawn EMFILE'), { code: 'EMFILE' })),
      line: /^the host process could not be started \(spawn EMFILE\)$/,
    },
    { error: errors.hostExited(3, null), line: /^the host process ended unexpectedly \(exit code 3\)$/ },
    { error: errors.hostExited(null, 'SIGKILL'), line: /^the host process ended unexpectedly \(signal SIGKILL\)$/ },
    {
      error: errors.nodeNotFound({ searched: ['USBKEY_NODE: not set'], platform: 'win32', arch: 'x64' }),
      line: /^no 32-bit node\.exe to run the host in, which the 32-bit SDK needs \(looked at USBKEY_NODE: not set\): run "usbkey install-node", or give one with --node PATH$/,
    },
    {
      error: errors.nodeArch({ file: 'C:\\node64\\node.exe', arch: 'x64', source: 'the node option' }),
      line: new RegExp(`^${quoted('C:\\node64\\node.exe')} is not a 32-bit x86 Windows program \\(it is for x64\\): give a 32-bit node\\.exe with --node PATH`),
    },
  ];
  for (const { error, command = 'read', line } of cases) {
    await t.test(`${error.code} on usbkey ${command}: ${line.source.slice(1, 50)}`, () => {
      const described = errors.describe(error, command);
      assert.match(described, line);
      assert.doesNotMatch(described, /open the host with|\n/);
    });
  }
});

test('an error that the host did not make, or one worded alike for both, is described by its message', () => {
  assert.equal(errors.describe(new Error('as it came'), 'read'), 'as it came');
  const timeout = errors.hostTimeout('callTimeout', 10000, 'read');
  assert.equal(errors.describe(timeout, 'read'), timeout.message);
});
