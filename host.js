'use strict';
// The addon in a child process of its own: key data changes pushed as
// events, promises for the calls, errors that can be caught, the addon's
// trace lines kept out of this process's stdout, and an app that survives
// when the vendor's library crashes.
const { spawn } = require('child_process');
const crypto = require('crypto');
const EventEmitter = require('events');
const path = require('path');

const packageRoot = __dirname;
const childScript = path.join(packageRoot, 'lib', 'host-child.js');
const sdkFileName = { win32: 'USBKeySDK.dll', darwin: 'libUSBKeySDK.dylib' }[process.platform] ||
  'libUSBKeySDK.so';
const simulatorDir = require('./lib/simulator-dir');

// How often the child is asked for the key data when the trace shows
// nothing, in case a change left no line that could be read.
const pollMs = 250;
// After a trace line of an event the key data is asked for again this much
// later: a leave empties the cache just after its line is written.
const recheckMs = 15;
const restartDelays = [100, 200, 500, 1000, 2000, 5000];

// The variable that holds the library search path. Windows spells PATH in
// any case (usually "Path"); a second key in another case would hide the
// first from the child.
function searchPathVariable(env) {
  if (process.platform === 'win32') {
    return Object.keys(env).find((name) => name.toUpperCase() === 'PATH') || 'PATH';
  }
  return process.platform === 'darwin' ? 'DYLD_LIBRARY_PATH' : 'LD_LIBRARY_PATH';
}

// The environment of a child that runs the addon: the caller's extra
// variables, and with `simulator` the simulator first on the search path
// with its keys in that folder.
function childEnv({ simulator, env = {} } = {}) {
  const childEnvironment = { ...process.env, ...env };
  if (process.versions.electron) childEnvironment.ELECTRON_RUN_AS_NODE = '1';
  if (simulator !== undefined) {
    childEnvironment.USBKEY_SIMULATOR_DIR = path.resolve(simulator);
    const name = searchPathVariable(childEnvironment);
    childEnvironment[name] = [simulatorDir, childEnvironment[name]].filter(Boolean).join(path.delimiter);
  }
  return childEnvironment;
}

function sdkNotLoaded(systemCode) {
  const variable = searchPathVariable(process.env);
  const error = new Error(
    `The USB key SDK could not be loaded (error ${systemCode}): ${sdkFileName} was not found on ` +
    `the library search path (${variable}) or could not be loaded. The vendor's SDK is a 32-bit ` +
    `Windows library, and this runtime is ${process.platform} ${process.arch}. To work without ` +
    "a key, open the host with { simulator: 'a folder' } and write key files there.");
  error.code = 'ERR_USBKEY_SDK_NOT_LOADED';
  error.systemCode = systemCode;
  return error;
}

function hostClosed() {
  const error = new Error('The USB key host was closed.');
  error.code = 'ERR_USBKEY_HOST_CLOSED';
  return error;
}

function hostExited(code, signal) {
  const error = new Error(`The USB key host process ended unexpectedly (${signal ? `signal ${signal}` : `exit code ${code}`}).`);
  error.code = 'ERR_USBKEY_HOST_EXITED';
  error.exitCode = code;
  error.signal = signal;
  return error;
}

// Opens the host: starts the child at once and returns the handle, whose
// `ready` settles when init has run.
function open(options = {}) {
  const key = new EventEmitter();
  let child = null;
  let failure = null;
  let closing = false;
  let closed = null;
  // The addon's cache starts empty; an empty cache at start is no change.
  let lastValue = '';
  let nextId = 0;
  let pending = new Map();
  let restarts = 0;
  let recheck = null;
  let restartTimer = null;

  function setFailure(error) {
    failure = error;
    for (const { reject } of pending.values()) reject(error);
    pending = new Map();
  }

  function report(value) {
    if (value === lastValue) return;
    lastValue = value;
    key.emit('change', value);
  }

  function call(name) {
    if (closed) return Promise.reject(hostClosed());
    if (failure) return Promise.reject(failure);
    if (!child) return Promise.reject(hostExited(null, null));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      child.send({ id, call: name });
    }).then((value) => {
      report(value);
      return value;
    });
  }

  // Asks for the key data now, unless a read is already on its way.
  let reading = false;
  function refresh() {
    if (reading || failure || !child) return;
    reading = true;
    call('read').catch(() => {}).finally(() => { reading = false; });
  }

  function start() {
    const token = crypto.randomBytes(16).toString('hex');
    let traceBuffer = '';
    let initLines = [];
    let initDone = false;
    let readyValue;
    let settleReady;
    const started = new Promise((resolve, reject) => { settleReady = { resolve, reject }; });
    const finishInit = () => {
      if (!initDone || readyValue === undefined) return;
      const [first, second] = initLines;
      const match = /^error:(\d+)$/.exec(first || '');
      if (match && second === 'could not load the dynamic library') {
        const error = sdkNotLoaded(Number(match[1]));
        setFailure(error);
        settleReady.reject(error);
        closing = true;
        child.kill();
        return;
      }
      report(readyValue);
      settleReady.resolve();
    };

    child = spawn(process.execPath, [childScript], {
      env: {
        ...childEnv(options),
        USBKEY_HOST: JSON.stringify({
          token, sdkFileName, expectedSdkDir: options.simulator === undefined ? null : simulatorDir,
        }),
      },
      stdio: ['ignore', 'pipe', 'inherit', 'ipc'],
      windowsHide: true,
    });
    const thisChild = child;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      traceBuffer += chunk;
      const lines = traceBuffer.split('\n');
      traceBuffer = lines.pop();
      for (const raw of lines) {
        const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
        if (line === `${token} init done`) {
          initDone = true;
          finishInit();
          continue;
        }
        if (!initDone) initLines.push(line);
        key.emit('trace', line);
        const event = /^ConnectionState: (.*):(\d+)$/.exec(line);
        if (event) key.emit('connection', { drive: event[1], present: event[2] === '1' });
        if (initDone && (event || /^(len|data):/.test(line))) {
          refresh();
          clearTimeout(recheck);
          recheck = setTimeout(refresh, recheckMs).unref();
        }
      }
    });
    child.on('message', (message) => {
      if (message.type === 'ready') {
        readyValue = message.value;
        finishInit();
      } else if (message.type === 'warning') {
        key.emit('warning', message.message);
      } else if (message.type === 'load-error') {
        const error = new Error(message.message);
        error.code = 'ERR_USBKEY_ADDON_NOT_LOADED';
        setFailure(error);
        settleReady.reject(error);
        // The child ends now, as it should: no restart helps.
        closing = true;
      } else if (message.type === 'result' && pending.has(message.id)) {
        pending.get(message.id).resolve(message.value);
        pending.delete(message.id);
      }
    });
    const poll = setInterval(refresh, pollMs);
    child.on('exit', (code, signal) => {
      clearInterval(poll);
      if (child === thisChild) child = null;
      if (closing) {
        settleReady.reject(failure || hostClosed());
        for (const { reject } of pending.values()) reject(failure || hostClosed());
        pending = new Map();
        return;
      }
      const error = hostExited(code, signal);
      setFailure(error);
      settleReady.reject(error);
      if (key.listenerCount('error') > 0) key.emit('error', error);
      if (options.restart) {
        const delay = restartDelays[Math.min(restarts, restartDelays.length - 1)];
        restarts++;
        restartTimer = setTimeout(() => {
          if (closing) return;
          failure = null;
          key.ready = start();
          key.ready.then(() => { restarts = 0; }, () => {});
          key.emit('restart');
        }, delay);
      }
    });
    started.catch(() => {});
    return started;
  }

  key.ready = start();
  Object.defineProperty(key, 'pid', { get: () => (child ? child.pid : undefined) });
  key.read = () => call('read');
  key.clear = () => call('clear').then(() => undefined);
  key.close = () => {
    if (closed) return closed;
    closing = true;
    clearTimeout(recheck);
    clearTimeout(restartTimer);
    const ending = child;
    closed = new Promise((resolve) => {
      if (!ending) return resolve();
      ending.once('exit', () => resolve());
      // The child ends when its channel closes; one held up in the SDK is
      // ended outright.
      if (ending.connected) ending.disconnect();
      setTimeout(() => ending.kill(), 2000).unref();
    });
    return closed;
  };
  return key;
}

module.exports = { open };
