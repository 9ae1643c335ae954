'use strict';
// The package's entry point: the addon's own exports object, unchanged, with
// a clear message for the ways that loading it can fail.
const { isMainThread } = require('worker_threads');
const { addonPath } = require('./lib/addon-path');

// The module that node-gyp built in build/Release when it was built for
// this runtime, else the prebuilt one that fits (lib/addon-path.js).
const modulePath = addonPath(__dirname);

// The module registers itself once per process, so its exports are kept
// where a second load of this file (after the require cache was cleared)
// finds them.
const loaded = Symbol.for('usbkey-addon.exports');

// The SDK is a 32-bit Windows DLL, which no 64-bit process can load, so the
// addon is built for ia32 only: a 64-bit Windows app uses it through the
// host, whose child is a 32-bit node.exe.
function win64Runtime() {
  return new Error(
    `usbkey-addon cannot be loaded in this 64-bit (${process.arch}) process: the USB key SDK is a ` +
    '32-bit Windows DLL, which only a 32-bit process can load. Use the host, ' +
    "require('usbkey-addon/host'), which runs the addon in a 32-bit node.exe for you " +
    '("npx usbkey install-node" puts one in place), or run the app in a 32-bit Node.js or Electron.');
}

function load() {
  if (process[loaded]) return process[loaded];
  if (process.platform === 'win32' && process.arch !== 'ia32') throw win64Runtime();
  if (!isMainThread) {
    const error = new Error(
      'usbkey-addon can only be loaded on the main thread: the addon registers ' +
      'itself once per process, for the main thread. Load it there and pass ' +
      'the key data to workers with postMessage, or open it on this worker with ' +
      'require(\'usbkey-addon/host\'), which runs it in a process of its own.');
    error.code = 'ERR_USBKEY_NOT_MAIN_THREAD';
    throw error;
  }
  try {
    process[loaded] = require(modulePath);
    return process[loaded];
  } catch (error) {
    throw explain(error);
  }
}

function explain(error) {
  const rebuild = 'npm rebuild usbkey-addon';
  if (error.code === 'MODULE_NOT_FOUND' && error.message.includes(modulePath)) {
    return new Error(
      `usbkey-addon is not built: no prebuilt module fits ${process.platform}-${process.arch} ` +
      `ABI ${process.versions.modules}, and ${modulePath} is missing. Build it with ` +
      `"${rebuild}" (a C++ compiler and Python are needed).`, { cause: error });
  }
  // Windows refuses a module built for another Node.js, whose imports this
  // node.exe lacks, with error 127.
  if (/NODE_MODULE_VERSION|The specified procedure could not be found/.test(error.message)) {
    return new Error(
      'usbkey-addon was built for another Node.js or Electron version than ' +
      `this one (${process.versions.node}, ABI ${process.versions.modules}). ` +
      `Rebuild it for this runtime with "${rebuild}" (for Electron, with ` +
      '@electron/rebuild).', { cause: error });
  }
  // Windows' text for ERROR_BAD_EXE_FORMAT (Wine's reads "Bad EXE format"),
  // glibc's and macOS's.
  if (/not a valid Win32 application|Bad EXE format|wrong ELF class|incompatible architecture/.test(error.message)) {
    return new Error(
      `usbkey-addon was built for another architecture than this ${process.arch} ` +
      'runtime. The USB key SDK is a 32-bit Windows DLL: on Windows, build the ' +
      `addon for ia32 ("${rebuild} --arch=ia32"; for Electron, ` +
      '"@electron/rebuild --arch=ia32") and run it in a 32-bit Node.js or Electron.',
      { cause: error });
  }
  if (/non-context-aware/.test(error.message)) {
    return new Error(
      'usbkey-addon cannot be loaded in an Electron renderer: it registers ' +
      'itself once per process, not per context. Load it in the main ' +
      'process, or open it there with require(\'usbkey-addon/host\'), and ' +
      'send the key data to windows over IPC.', { cause: error });
  }
  if (/did not self-register/.test(error.message)) {
    return new Error(
      `${modulePath} did not register itself with Node.js: it is not a build of ` +
      'usbkey-addon, or this process loaded that file before without this ' +
      'package (load the package, not the .node file).', { cause: error });
  }
  return error;
}

module.exports = load();

// Names the methods for Node's ES module loader, which cannot see through
// the line above: `import { init, getUsbData } from 'usbkey-addon'`.
// eslint-disable-next-line no-undef, no-constant-binary-expression
0 && (module.exports = { init, getUsbData, ClearCacheData });
