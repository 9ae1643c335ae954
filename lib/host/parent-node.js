'use strict';
// Which Node.js program runs the host's child. The vendor's SDK is a 32-bit
// Windows DLL, so on Windows the child must be a 32-bit node.exe: the app's
// own runtime when it is one, else a node.exe that the app names, or the
// per-user copy that `usbkey install-node` puts in place. A child whose
// pointer size differs from this process's is reached through a relay.
const fs = require('fs');
const os = require('os');
const path = require('path');
const errors = require('./errors');
const windowsNode = require('../../scripts/windows-node.json');

// The machine field of a PE file header, by the architecture names of
// process.arch.
const peMachines = new Map([
  [0x014c, 'ia32'],
  [0x8664, 'x64'],
  [0xaa64, 'arm64'],
  [0x01c4, 'arm'],
  [0xa641, 'arm64ec'],
  [0x0200, 'ia64'],
]);
const pointerBits = { ia32: 32, arm: 32, x64: 64, arm64: 64 };

// A variable of `env`, whose names Windows takes in any case; an empty value
// counts as unset.
function variable(env, name, platform) {
  const key = platform === 'win32'
    ? Object.keys(env).find((other) => other.toUpperCase() === name) : name;
  return (key !== undefined && env[key]) || undefined;
}

// The folder that `usbkey install-node` puts node.exe in for this user, one
// for each version, so that packages that pin different ones do not meet.
function userNodeDir({ env = process.env, platform = process.platform } = {}) {
  const local = variable(env, 'LOCALAPPDATA', platform) ||
    (platform === 'win32' ? path.join(os.homedir(), 'AppData', 'Local') : null);
  return local && path.join(local, 'usbkey-addon', 'node', windowsNode.version);
}

// The architecture that a Windows program's PE header names, read from the
// few bytes that hold it: the DOS header's offset of the PE header, and the
// machine field after the PE signature. `null` for a file that is no
// Windows program, whatever it is; a name such as 'machine 0x1234' for a
// machine that has no name here.
function peArch(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const { size } = fs.fstatSync(fd);
    const read = (length, position) => {
      const buffer = Buffer.alloc(length);
      return fs.readSync(fd, buffer, 0, length, position) === length ? buffer : null;
    };
    const dosHeader = size >= 64 ? read(64, 0) : null;
    if (!dosHeader || dosHeader.toString('latin1', 0, 2) !== 'MZ') return null;
    const offset = dosHeader.readUInt32LE(0x3c);
    if (offset > size - 6) return null;
    const peHeader = read(6, offset);
    if (!peHeader || peHeader.toString('latin1', 0, 4) !== 'PE\0\0') return null;
    const machine = peHeader.readUInt16LE(4);
    return peMachines.get(machine) || `machine 0x${machine.toString(16).padStart(4, '0')}`;
  } finally {
    fs.closeSync(fd);
  }
}

// Only a regular file is a program here, and only one is opened: a pipe or
// a device could block the read. The child finds the SDK's file with it
// too.
function isFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The node.exe at `file`, found by `source`, checked for what it is on
// Windows; anything else throws the host error that says so.
function checked(file, source, { platform, arch }) {
  const notFound = (what) => errors.nodeNotFound({ searched: [`${source}: ${file}, ${what}`], platform, arch });
  if (!isFile(file)) throw notFound('which is not a file');
  if (platform !== 'win32') return { execPath: file, arch, relay: false };
  let found;
  try {
    found = peArch(file);
  } catch (error) {
    throw notFound(`which could not be read (${error.code || error.message})`);
  }
  if (found !== 'ia32') throw errors.nodeArch({ file, arch: found, source });
  return { execPath: file, arch: found, relay: pointerBits[found] !== pointerBits[arch] };
}

// The Node.js program that runs the child: `{ execPath, arch, relay }`, its
// architecture, and whether it is reached through a relay (a 64-bit
// Windows app with a 32-bit node.exe). In this order: the `node` option of
// open(), USBKEY_NODE, this process's own runtime where it can load the
// addon, the per-user copy; else ERR_USBKEY_NODE_NOT_FOUND. A file that is
// not a 32-bit Windows program gives ERR_USBKEY_NODE_ARCH. On other systems
// the option and the variable may name any Node.js program.
function childRuntime({
  node, env = process.env, platform = process.platform, arch = process.arch, execPath = process.execPath,
} = {}) {
  const runtime = { platform, arch };
  if (node !== undefined && (typeof node !== 'string' || node === '')) {
    throw new TypeError('The "node" option must be the path of a Node.js program, a 32-bit node.exe on Windows.');
  }
  if (node !== undefined) return checked(path.resolve(node), 'the node option', runtime);
  const named = variable(env, 'USBKEY_NODE', platform);
  if (named !== undefined) return checked(path.resolve(named), 'USBKEY_NODE', runtime);
  if (platform !== 'win32' || arch === 'ia32') return { execPath, arch, relay: false };
  const searched = ['the node option: not given', 'USBKEY_NODE: not set'];
  const userCopy = path.join(userNodeDir({ env, platform }), 'node.exe');
  if (isFile(userCopy)) return checked(userCopy, 'the per-user copy', runtime);
  searched.push(`the per-user copy: ${userCopy}, which is not there`);
  throw errors.nodeNotFound({ searched, platform, arch });
}

module.exports = { childRuntime, isFile, peArch, userNodeDir };
