'use strict';
// The host's child process: loads the addon, runs init, and answers the
// parent's calls over the IPC channel. Its standard output carries the
// addon's trace lines to the parent and nothing else.
const path = require('path');

const { token, sdkFileName, expectedSdkDir } = JSON.parse(process.env.USBKEY_HOST);

// A send or a trace line that fails finds the parent gone, which closed the
// channel and the pipe: the channel's close ends this process, so the
// error is no news.
function reply(message) {
  if (process.connected) process.send(message, () => {});
}
process.stdout.on('error', () => {});

// The process ends with its parent: when the parent ends in any way, even
// killed outright, the IPC channel closes.
process.on('disconnect', () => process.exit(0));

let addon;
try {
  addon = require('..');
} catch (error) {
  reply({ type: 'load-error', message: error.message });
  process.exit(1);
}

addon.init();

// Windows looks for the SDK beside the program and in the system folders
// before PATH, so a vendor SDK there wins over the simulator: say so when
// the SDK that init loaded is not the one asked for.
if (expectedSdkDir) {
  const same = (a, b) => (process.platform === 'win32' ? a.toLowerCase() === b.toLowerCase() : a === b);
  const loaded = (process.report.getReport().sharedObjects || [])
    .find((file) => same(path.basename(file), sdkFileName));
  if (loaded && !same(path.dirname(path.resolve(loaded)), path.resolve(expectedSdkDir))) {
    reply({ type: 'warning', message: `the simulator was asked for, but another SDK was loaded first: ${loaded}` });
  }
}

// Every trace line that init wrote is before this one: the parent tells
// from them whether the SDK loaded. The token keeps key data in the trace
// from passing for it.
process.stdout.write(`${token} init done\n`);
reply({ type: 'ready', value: addon.getUsbData() });

process.on('message', ({ id, call }) => {
  if (call === 'clear') addon.ClearCacheData();
  reply({ type: 'result', id, value: addon.getUsbData() });
});
