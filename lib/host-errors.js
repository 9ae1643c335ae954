'use strict';
// The host's errors: each with a code of its own and a message that says
// what to do about it.
const path = require('path');

function hostError(code, message, fields = {}) {
  const error = new Error(message);
  error.code = code;
  return Object.assign(error, fields);
}

function simulatorDirProblem(folder, problem) {
  const keyFiles = 'the folder that holds the key files (a file named E there is a key in drive E:)';
  if (folder === '') {
    return hostError('ERR_USBKEY_SIMULATOR_DIR',
      `The simulator option is an empty string, which names no folder: pass ${keyFiles}.`, { folder });
  }
  const fix = problem === 'does not exist' ? `create it, or pass ${keyFiles}` : `pass ${keyFiles}`;
  return hostError('ERR_USBKEY_SIMULATOR_DIR', `The simulator folder ${folder} ${problem}: ${fix}.`, { folder });
}

// A 64-bit Windows app, whose host's child is a 32-bit node.exe: a build
// in this process would be for the wrong architecture, and the child's
// files come prebuilt with the package.
const win64App = () => process.platform === 'win32' && process.arch !== 'ia32';
const reinstall = 'The package ships it prebuilt for win32-ia32, the architecture of the ' +
  "host's 32-bit child: reinstall usbkey-addon (npm install usbkey-addon) to get it back.";

// The folder of the simulator's library, whose path holds the separator of
// the library search path (":", or ";" on Windows).
function simulatorLibraryDirProblem(folder) {
  return hostError('ERR_USBKEY_SIMULATOR_DIR',
    `The simulator SDK's folder ${folder} holds "${path.delimiter}", which separates the folders ` +
    'of the library search path, so the simulator cannot go on it as one folder: install the ' +
    `package under a path without "${path.delimiter}".`, { folder });
}

function simulatorNotBuilt(file) {
  const advice = win64App() ? reinstall : 'Build it with "npm rebuild usbkey-addon" in your app; ' +
    'the build needs Python 3 and a C++ compiler.';
  return hostError('ERR_USBKEY_SIMULATOR_NOT_BUILT',
    `The simulator SDK is not built: ${file} is missing. ${advice}`, { file });
}

// `reason` is the system loader's own, where the child could get it;
// `currentDirSdk` an SDK in the current folder, which Windows never loads.
// `programDir` is the folder of the program that loads the SDK: the child's
// node.exe.
function sdkNotLoaded({
  systemCode, sdkFileName, searchPathName, simulatorFile, reason, currentDirSdk,
  programDir = path.dirname(process.execPath),
}) {
  const because = reason ? `: ${reason}` : '';
  let advice;
  if (simulatorFile) {
    advice = `The simulator SDK ${simulatorFile} could not be loaded${because}. ` +
      (win64App() ? reinstall : 'Rebuild it with "npm rebuild usbkey-addon".');
  } else {
    advice = `${sdkFileName} was not found on the library search path (${searchPathName}) or ` +
      `could not be loaded${because}.`;
    if (process.platform === 'win32') {
      // A 64-bit app's SDK is loaded by the host's 32-bit node.exe.
      const program = `${win64App() ? "the host's 32-bit node.exe" : 'the program'} (${programDir})`;
      if (win64App()) advice += " The vendor's SDK is a 32-bit Windows library, which the host's 32-bit child loads.";
      advice += ` Put it beside ${program}, in the system folder or the Windows folder, or in a ` +
        'folder on PATH: Windows looks for it there, never in the current folder.';
      if (currentDirSdk) {
        advice += ` The ${sdkFileName} in the current folder (${path.dirname(currentDirSdk)}) is ` +
          'not loaded from there.';
      }
    } else {
      advice += ` The vendor's SDK is a 32-bit Windows library, and this runtime is ${process.platform} ` +
        `${process.arch}.`;
    }
    advice += " To work without a key, open the host with { simulator: 'a folder' } and write " +
      'key files there.';
  }
  return hostError('ERR_USBKEY_SDK_NOT_LOADED',
    `The USB key SDK could not be loaded (error ${systemCode}). ${advice}`,
    { systemCode, reason });
}

function sdkIncomplete(file, sdkFileName) {
  const which = file ? `${file} was loaded as the USB key SDK` : `A library was loaded as ${sdkFileName}`;
  return hostError('ERR_USBKEY_SDK_INCOMPLETE',
    `${which}, but it has no InitSDK entry point, so init did nothing: it is not the vendor's ` +
    `USB key SDK. Replace it with the vendor's ${sdkFileName}, or remove it from the library ` +
    'search path.', { file });
}

// `message` is what the child's require said. The child of a 64-bit app is
// a 32-bit node.exe that a rebuild run by the app's user would not build
// for: what fixes it there is the node.exe the prebuilt module is for.
function addonNotLoaded(message) {
  if (!win64App()) return hostError('ERR_USBKEY_ADDON_NOT_LOADED', message);
  const { version } = require('../scripts/windows-node.json');
  const why = message.split(/(?<=\.)\s+/).filter((sentence) => !/\brebuild\b/i.test(sentence)).join(' ');
  return hostError('ERR_USBKEY_ADDON_NOT_LOADED',
    `The addon could not be loaded in the host's 32-bit node.exe: ${why} The package's prebuilt ` +
    `win32-ia32 module is for node.exe ${version}: "npx usbkey install-node" puts it where ` +
    'the host finds it; then leave the node option and USBKEY_NODE unset.');
}

function hostNoChannel(ms) {
  return hostError('ERR_USBKEY_HOST_NO_CHANNEL',
    `The USB key host process sent nothing within ${ms / 1000} s of its start, so it was ended. ` +
    'Either the machine was too busy to start it in time, or it did not run the host: in ' +
    'Electron, a RunAsNode fuse that is turned off makes it another copy of the app; ' +
    'elsewhere, check NODE_OPTIONS and the runtime that started it.');
}

// `timeout` is the option whose limit ran out; `call` the call that waited.
function hostTimeout(timeout, ms, call) {
  const what = timeout === 'initTimeout'
    ? 'did not finish its init' : `did not answer a ${call} call`;
  return hostError('ERR_USBKEY_HOST_TIMEOUT',
    `The USB key host process ${what} within ${ms} ms (the ${timeout} option), so it was ` +
    'taken as hung and ended. Raise the option for an SDK that is that slow.', { timeout, ms });
}

function hostNotStarted(cause) {
  const hint = ['EMFILE', 'ENFILE'].includes(cause.code)
    ? ' Too many files are open: close some, or raise the limit.' : '';
  return hostError('ERR_USBKEY_HOST_NOT_STARTED',
    `The USB key host process could not be started (${cause.message}).${hint}`, { cause });
}

function hostExited(code, signal, cause) {
  const how = signal ? `signal ${signal}` : `exit code ${code}`;
  return hostError('ERR_USBKEY_HOST_EXITED',
    `The USB key host process ended unexpectedly (${how}).`,
    { exitCode: code, signal, ...(cause ? { cause } : {}) });
}

// The command that puts a 32-bit node.exe where the host finds it.
const installNode = 'npx usbkey install-node';

// `searched`: each place looked at, and what was found there.
function nodeNotFound({ searched, platform = process.platform, arch = process.arch }) {
  const where = `Looked at ${searched.join('; ')}.`;
  if (platform !== 'win32') {
    return hostError('ERR_USBKEY_NODE_NOT_FOUND',
      `The Node.js program to run the USB key host in was not found. ${where} Name a Node.js ` +
      'program that exists, or leave the node option and USBKEY_NODE unset to use this one.',
    { searched });
  }
  return hostError('ERR_USBKEY_NODE_NOT_FOUND',
    `No 32-bit node.exe was found to run the USB key host in. The vendor's SDK is a 32-bit ` +
    `Windows DLL, which this ${arch} runtime cannot load, so the host runs it in a 32-bit ` +
    `node.exe. ${where} Run "${installNode}": it puts one where the host finds it.`,
  { searched });
}

// `arch` is the machine that the file's PE header names, or null for a
// file that is no Windows program.
function nodeArch({ file, arch, source }) {
  const found = arch ? `its PE header names the ${arch} machine` : 'it is no Windows program';
  return hostError('ERR_USBKEY_NODE_ARCH',
    `${file} (${source}) is not a 32-bit x86 Windows program: ${found}. The vendor's ` +
    "SDK is a 32-bit DLL, so the USB key host's child runs in a 32-bit node.exe. Name one, or " +
    `run "${installNode}" and leave the node option and USBKEY_NODE unset.`,
  { file, arch });
}

function hostClosed() {
  return hostError('ERR_USBKEY_HOST_CLOSED', 'The USB key host was closed.');
}

module.exports = {
  addonNotLoaded,
  hostClosed,
  hostExited,
  hostNoChannel,
  hostNotStarted,
  hostTimeout,
  nodeArch,
  nodeNotFound,
  sdkIncomplete,
  sdkNotLoaded,
  simulatorDirProblem,
  simulatorLibraryDirProblem,
  simulatorNotBuilt,
};
