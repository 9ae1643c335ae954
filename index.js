'use strict';
// The package's entry point: the addon's own exports object, unchanged, with
// a clear message for the ways that loading it can fail.
const path = require('path');
const { isMainThread } = require('worker_threads');

const modulePath = path.join(__dirname, 'build', 'Release', 'addon.node');

if (!isMainThread) {
  throw new Error(
    'usbkey-addon can only be loaded on the main thread: the addon registers ' +
    'itself once per process, for the main thread. Load it there and pass ' +
    'the key data to workers with postMessage.');
}

try {
  module.exports = require(modulePath);
} catch (error) {
  if (error.code === 'MODULE_NOT_FOUND' && error.message.includes(modulePath)) {
    throw new Error(
      `usbkey-addon is not built: ${modulePath} is missing. Build it with ` +
      '"npm rebuild usbkey-addon" (a C++ compiler and Python are needed).',
      { cause: error });
  }
  if (/NODE_MODULE_VERSION|did not self-register/.test(error.message)) {
    throw new Error(
      `usbkey-addon was built for another Node.js or Electron version than ` +
      `this one (${process.versions.node}, ABI ${process.versions.modules}). ` +
      'Rebuild it for this runtime with "npm rebuild usbkey-addon" (for ' +
      'Electron, with @electron/rebuild).',
      { cause: error });
  }
  throw error;
}
