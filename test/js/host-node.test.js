'use strict';
// Which Node.js program runs the host's child: the order of the places it
// is looked for, and the errors, over small PE files written here.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { childRuntime, peArch, userNodeDir } = require('../../lib/host/parent-node');
const { isWindows, tempFolder, test } = require('./support');

// The bytes of a Windows program as far as its machine: the DOS header with
// the PE header's offset, the signature and the machine field.
function peFile(machine, { offset = 64, signature = 'PE\0\0' } = {}) {
  const file = Buffer.alloc(offset + 6 + 32);
  file.write('MZ', 0, 'latin1');
  file.writeUInt32LE(offset, 0x3c);
  file.write(signature, offset, 'latin1');
  file.writeUInt16LE(machine, offset + 4);
  return file;
}

function fixtures(t) {
  const dir = tempFolder(t);
  const write = (name, bytes) => {
    const file = path.join(dir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, bytes);
    return file;
  };
  const local = path.join(dir, 'local');
  const userCopy = path.join(userNodeDir({ env: { LOCALAPPDATA: local }, platform: 'win32' }), 'node.exe');
  const beyond = peFile(0x14c);
  beyond.writeUInt32LE(0xffffffff, 0x3c);
  return {
    dir,
    local,
    userCopy,
    x86: write('x86/node.exe', peFile(0x14c)),
    x64: write('x64/node.exe', peFile(0x8664)),
    arm64: write('arm64/node.exe', peFile(0xaa64)),
    unknown: write('unknown.exe', peFile(0x1234)),
    text: write('node.sh', '#!/bin/sh\nexec node "$@"\n'),
    empty: write('empty.exe', ''),
    shortHeader: write('short.exe', Buffer.from('MZ')),
    offsetBeyond: write('beyond.exe', beyond),
    offsetAtEnd: write('at-end.exe', peFile(0x14c).subarray(0, 64 + 5)),
    noSignature: write('ne.exe', peFile(0x14c, { signature: 'NE\0\0' })),
    folder: path.join(dir, 'x86'),
    missing: path.join(dir, 'missing.exe'),
  };
}

test('the child runtime: the node option, USBKEY_NODE, this runtime, the per-user copy, in that order', (t) => {
  const f = fixtures(t);
  const win64 = { platform: 'win32', arch: 'x64', execPath: 'C:\\app\\node.exe' };
  const cases = [
    // A 64-bit Windows app and a 32-bit node.exe: through a relay.
    [{ node: f.x86 }, win64, { execPath: f.x86, arch: 'ia32', relay: true }],
    [{ node: f.x86, env: { USBKEY_NODE: f.x64 } }, win64, { execPath: f.x86, arch: 'ia32', relay: true }],
    [{ env: { USBKEY_NODE: f.x86 } }, win64, { execPath: f.x86, arch: 'ia32', relay: true }],
    // Windows takes a variable's name in any case.
    [{ env: { Usbkey_Node: f.x86 } }, win64, { execPath: f.x86, arch: 'ia32', relay: true }],
    [{ env: { USBKEY_NODE: f.x86, LOCALAPPDATA: f.local } }, win64, { execPath: f.x86, arch: 'ia32', relay: true }],
    [{ env: { USBKEY_NODE: '', LOCALAPPDATA: f.local }, userCopy: f.x86 }, win64,
      { execPath: f.userCopy, arch: 'ia32', relay: true }],
    [{ env: { LOCALAPPDATA: f.local }, userCopy: f.x86 }, { ...win64, arch: 'arm64' },
      { execPath: f.userCopy, arch: 'ia32', relay: true }],
    // A 32-bit app runs the child in its own runtime, or in the one named.
    [{ env: { LOCALAPPDATA: f.local }, userCopy: f.x64 }, { ...win64, arch: 'ia32' },
      { execPath: win64.execPath, arch: 'ia32', relay: false }],
    [{ env: { USBKEY_NODE: f.x86 } }, { ...win64, arch: 'ia32' }, { execPath: f.x86, arch: 'ia32', relay: false }],
    // Elsewhere any Node.js program, with no look at what it is.
    [{ node: f.text }, { platform: 'linux', arch: 'x64', execPath: '/usr/bin/node' },
      { execPath: f.text, arch: 'x64', relay: false }],
    [{ env: { USBKEY_NODE: f.x64 } }, { platform: 'darwin', arch: 'arm64', execPath: '/opt/node' },
      { execPath: f.x64, arch: 'arm64', relay: false }],
    [{ env: { USBKEY_NODE: '', LOCALAPPDATA: f.local }, userCopy: f.x86 },
      { platform: 'linux', arch: 'x64', execPath: '/usr/bin/node' },
      { execPath: '/usr/bin/node', arch: 'x64', relay: false }],
  ];
  for (const [{ node, env = {}, userCopy }, runtime, expected] of cases) {
    fs.rmSync(f.local, { recursive: true, force: true });
    if (userCopy) {
      fs.mkdirSync(path.dirname(f.userCopy), { recursive: true });
      fs.copyFileSync(userCopy, f.userCopy);
    }
    assert.deepEqual(childRuntime({ node, env, ...runtime }), expected,
      JSON.stringify({ node, env, userCopy, runtime }));
  }
});

test('the child runtime: a program that is missing or not a 32-bit x86 one is a final error that says what fixes it', (t) => {
  const f = fixtures(t);
  const win64 = { platform: 'win32', arch: 'x64', execPath: 'C:\\app\\node.exe' };
  const notFound = (...words) => ({ code: 'ERR_USBKEY_NODE_NOT_FOUND', words });
  const wrongArch = (file, arch) => ({ code: 'ERR_USBKEY_NODE_ARCH', file, arch, words: [file] });
  const cases = [
    // Nothing anywhere: every place looked at, and the command that fixes it.
    [{ env: { LOCALAPPDATA: f.local } }, win64,
      notFound('the node option: not given', 'USBKEY_NODE: not set', f.userCopy, 'npx usbkey install-node')],
    [{ env: { USBKEY_NODE: '', LOCALAPPDATA: f.local } }, { ...win64, arch: 'arm64' },
      notFound('USBKEY_NODE: not set', f.userCopy, 'arm64', 'npx usbkey install-node')],
    [{ node: f.missing }, win64, notFound(`the node option: ${f.missing}`, 'npx usbkey install-node')],
    [{ env: { USBKEY_NODE: f.folder } }, win64, notFound(`USBKEY_NODE: ${f.folder}`)],
    [{ node: f.missing }, { platform: 'linux', arch: 'x64', execPath: '/usr/bin/node' },
      notFound(`the node option: ${f.missing}`)],
    // The machine of the PE header, or none for a file that is no program.
    [{ node: f.x64 }, win64, wrongArch(f.x64, 'x64')],
    [{ env: { USBKEY_NODE: f.arm64 } }, win64, wrongArch(f.arm64, 'arm64')],
    [{ node: f.unknown }, win64, wrongArch(f.unknown, 'machine 0x1234')],
    [{ node: f.x64 }, { ...win64, arch: 'ia32' }, wrongArch(f.x64, 'x64')],
    [{ env: { LOCALAPPDATA: f.local }, userCopy: f.x64 }, win64, wrongArch(f.userCopy, 'x64')],
    ...['text', 'empty', 'shortHeader', 'offsetBeyond', 'offsetAtEnd', 'noSignature']
      .map((name) => [{ node: f[name] }, win64, wrongArch(f[name], null)]),
  ];
  for (const [{ node, env = {}, userCopy }, runtime, expected] of cases) {
    fs.rmSync(f.local, { recursive: true, force: true });
    if (userCopy) {
      fs.mkdirSync(path.dirname(f.userCopy), { recursive: true });
      fs.copyFileSync(userCopy, f.userCopy);
    }
    const label = JSON.stringify({ node, env, userCopy, runtime });
    assert.throws(() => childRuntime({ node, env, ...runtime }), (error) => {
      assert.equal(error.code, expected.code, label);
      if (expected.code === 'ERR_USBKEY_NODE_ARCH') {
        assert.equal(error.file, expected.file, label);
        assert.equal(error.arch, expected.arch, label);
      }
      for (const word of expected.words) assert.ok(error.message.includes(word), `${label}: ${error.message}`);
      assert.doesNotMatch(error.message, /rebuild/, label);
      return true;
    }, label);
  }
  for (const node of [42, '', null]) {
    assert.throws(() => childRuntime({ node, ...win64 }), TypeError, String(node));
  }
});

test('the machine of a real node.exe, and of a 64-bit one where the Win32 run has it', { skip: !isWindows && 'Windows only' }, () => {
  assert.equal(peArch(process.execPath), process.arch);
  const x64 = process.env.USBKEY_TEST_NODE_X64;
  if (x64) {
    assert.equal(peArch(x64), 'x64');
    assert.throws(() => childRuntime({ node: x64 }), { code: 'ERR_USBKEY_NODE_ARCH', arch: 'x64', file: x64 });
  }
});
