'use strict';
// The host's child process: loads the addon, runs init, and answers the
// parent's calls. Its standard output carries the addon's trace lines to
// the parent and nothing else.
const path = require('path');
const { Worker } = require('worker_threads');
const protocol = require('./host-protocol');

const { token, sdkFileName, expectedSdkDir, parentPid, watchdogMs } =
  JSON.parse(process.env.USBKEY_HOST);

// The parent ends this process. A Ctrl-C reaches every process of the
// console (Windows) or of the terminal's process group, this one too.
process.on('SIGINT', () => {});

// In Electron's utility process the messages go through process.parentPort;
// elsewhere through the IPC channel of child_process, which closes when the
// parent ends in any way.
const parentPort = process.parentPort;
function reply(message, sent = () => {}) {
  if (parentPort) {
    parentPort.postMessage(message);
    sent();
  } else if (process.connected) {
    // A send that fails finds the parent gone or closing this channel: the
    // process is ending then, with nothing to tell anyone.
    process.send(message, () => sent());
  } else {
    sent();
  }
}
function onCall(handler) {
  if (parentPort) parentPort.on('message', (event) => handler(event.data));
  else process.on('message', handler);
}
if (!parentPort) process.on('disconnect', () => process.exit(0));
// A trace line that fails finds the parent gone, which closed the pipe.
process.stdout.on('error', () => {});

// A main thread held up in the SDK sees no channel close; this thread ends
// the process when the parent is gone, so that it never outlives it.
new Worker(path.join(__dirname, 'host-watchdog.js'), {
  workerData: { parentPid, parentAtStart: process.ppid, intervalMs: watchdogMs },
}).unref();

reply({ type: protocol.messageTypes.hello });

let addon;
try {
  addon = require('..');
} catch (error) {
  reply({ type: protocol.messageTypes.loadError, message: error.message }, () => process.exit(1));
  return;
}

addon.init();

// The SDK that init loaded, from the libraries of this process, or, where
// it loaded none and the system's loader can say why, that reason. Windows
// is not asked: a load by name there would look in the current folder too.
const same = (a, b) => (process.platform === 'win32' ? a.toLowerCase() === b.toLowerCase() : a === b);
const loadedSdk = (process.report.getReport().sharedObjects || [])
  .find((file) => same(path.basename(file), sdkFileName));
let notLoadedReason;
if (!loadedSdk && process.platform !== 'win32') {
  try {
    process.dlopen({ exports: {} }, sdkFileName);
  } catch (error) {
    notLoadedReason = error.message;
  }
}

// Windows looks for the SDK beside the program and in the system folders
// before PATH, so a vendor SDK there wins over the simulator: say so when
// the SDK that init loaded is not the one asked for.
if (expectedSdkDir && loadedSdk &&
    !same(path.dirname(path.resolve(loadedSdk)), path.resolve(expectedSdkDir))) {
  reply({
    type: protocol.messageTypes.warning,
    message: `the simulator was asked for, but another SDK was loaded first: ${loadedSdk}`,
  });
}

// Every trace line that init wrote is before this one: the parent tells
// from them whether the SDK loaded.
process.stdout.write(`${protocol.initDoneLine(token)}\n`);
reply({
  type: protocol.messageTypes.ready,
  value: addon.getUsbData(),
  sdk: { file: loadedSdk, reason: notLoadedReason },
});

onCall((message) => {
  if (message === null || typeof message !== 'object') return;
  if (message.call === protocol.calls.clear) addon.ClearCacheData();
  reply({ type: protocol.messageTypes.result, id: message.id, value: addon.getUsbData() });
});
