'use strict';
// The addon in a child process of its own: key data changes pushed as
// events, promises for the calls, errors that can be caught, the addon's
// trace lines kept out of this process's stdout, and an app that survives
// when the vendor's library crashes or hangs.
const { UsbKeyHost } = require('./lib/host/parent');

// Opens the host: starts the child at once and returns the handle, whose
// `ready` settles when init has run.
function open(options = {}) {
  return new UsbKeyHost(options);
}

module.exports = { open };
