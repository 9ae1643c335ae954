'use strict';
// The host's child process: loads the addon, runs init, and answers the
// parent's calls. Its standard output carries the addon's trace lines to
// the parent and nothing else.
const path = require('path');
const { Worker } = require('worker_threads');
const endChild = require('./child-end');
const { isFile } = require('./parent-node');
const protocol = require('./protocol');
const { sdkFileName } = require('../sdk-file-name');

const { token, expectedSdkDir, parentPid, watchdogMs } = JSON.parse(process.env.USBKEY_HOST);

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
// On POSIX what the SDK started goes too, with the child's process group.
if (!parentPort) process.on('disconnect', () => (process.platform === 'win32' ? process.exit(0) : endChild()));
// A trace line that fails finds the parent gone, which closed the pipe.
process.stdout.on('error', () => {});

// A main thread held up in the SDK sees no channel close; this thread ends
// the process when the parent is gone, so that it never outlives it. It
// writes nothing, so its output is not joined to this process's: that would
// open the inherited stderr as a stream, which fails (EBADF) where it is a
// handle node.exe cannot take as one, a pipe from the Unix side under Wine.
new Worker(path.join(__dirname, 'child-watchdog.js'), {
  workerData: { parentPid, parentAtStart: process.ppid, intervalMs: watchdogMs },
  stdout: true,
  stderr: true,
}).unref();

reply({ type: protocol.messageTypes.hello });

let addon;
try {
  addon = require('../..');
} catch (error) {
  reply({ type: protocol.messageTypes.loadError, message: error.message }, () => process.exit(1));
  return;
}

// Windows: whatever the SDK starts ends with this process (lib/host/child-job.js).
if (process.platform === 'win32') {
  const reason = require('./child-job').joinOwnJob();
  if (reason) {
    reply({
      type: protocol.messageTypes.warning,
      message: `processes that the SDK starts may outlive the host: ${reason}`,
    });
  }
}

addon.init();

// The SDK that init loaded. On Windows the addon takes the first file of its
// name in the folders it searches, in their order: beside the program, the
// system folder, the 16-bit system folder, the Windows folder, then each
// absolute folder on PATH (written with "/" or "\\"); that file is looked
// for again here, as asking the process for its libraries (process.report)
// takes seconds under Wine. Elsewhere the report is cheap, and it shows
// what the system's loader chose.
const same = (a, b) => (process.platform === 'win32' ? a.toLowerCase() === b.toLowerCase() : a === b);
function windowsSearchFolders() {
  const windows = process.env.SystemRoot || process.env.windir;
  const pathFolders = (process.env.PATH || '').split(';').map((folder) => folder.replace(/\//g, '\\'))
    .filter((folder) => /^([A-Za-z]:\\|\\\\)/.test(folder));
  return [
    path.dirname(process.execPath),
    ...(windows ? [path.join(windows, 'System32'), path.join(windows, 'System'), windows] : []),
    ...pathFolders,
  ];
}
function loadedSdk() {
  if (process.platform === 'win32') {
    return windowsSearchFolders().map((folder) => path.join(folder, sdkFileName)).find(isFile);
  }
  return (process.report.getReport().sharedObjects || [])
    .find((file) => same(path.basename(file), sdkFileName));
}

// Why the system's loader did not load the SDK, where it says. Windows is
// not asked: a load by name there would look in the current folder too.
function sdkLoadReason() {
  if (process.platform === 'win32') return undefined;
  try {
    process.dlopen({ exports: {} }, sdkFileName);
  } catch (error) {
    return error.message;
  }
  return undefined;
}

// Windows looks for the SDK beside the program and in the system folders
// before PATH, so a vendor SDK there wins over the simulator: say so when
// the SDK that init loaded is not the one asked for.
if (expectedSdkDir) {
  const loaded = loadedSdk();
  if (loaded && !same(path.dirname(path.resolve(loaded)), path.resolve(expectedSdkDir))) {
    reply({
      type: protocol.messageTypes.warning,
      message: `the simulator was asked for, but another SDK was loaded first: ${loaded}`,
    });
  }
}

// Every trace line that init wrote is before this one: the parent tells
// from them whether the SDK loaded.
process.stdout.write(`${protocol.initDoneLine(token)}\n`);
reply({ type: protocol.messageTypes.ready, value: addon.getUsbData() });

onCall((message) => {
  if (message === null || typeof message !== 'object') return;
  switch (message.call) {
    case protocol.calls.sdkFile:
      reply({ type: protocol.messageTypes.sdk, id: message.id, file: loadedSdk() });
      return;
    case protocol.calls.sdkLoadReason:
      reply({ type: protocol.messageTypes.sdk, id: message.id, reason: sdkLoadReason() });
      return;
    case protocol.calls.clear:
      addon.ClearCacheData();
      break;
    default:
      break;
  }
  reply({ type: protocol.messageTypes.result, id: message.id, value: addon.getUsbData() });
});
