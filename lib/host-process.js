'use strict';
// Starting the host's child: its environment, and the process itself, with
// child_process or, in Electron's main process, with Electron's utility
// process. Both give the host the same small handle.
const { spawn } = require('child_process');
const path = require('path');

const childScript = path.join(__dirname, 'host-child.js');

// The variable that holds the library search path in `env`. Windows spells
// PATH in any case (usually "Path").
function searchPathName(env, platform = process.platform) {
  if (platform === 'win32') {
    return Object.keys(env).find((name) => name.toUpperCase() === 'PATH') || 'PATH';
  }
  return platform === 'darwin' ? 'DYLD_LIBRARY_PATH' : 'LD_LIBRARY_PATH';
}

// `extra` laid over `base`. Windows takes names in any case as one, so
// there a name in `extra` replaces the inherited one whatever its case:
// two keys would both reach the child, and Node keeps only one of them.
function mergeEnv(base, extra, platform) {
  const env = { ...base };
  for (const [name, value] of Object.entries(extra)) {
    if (platform === 'win32') {
      for (const other of Object.keys(env)) {
        if (other.toUpperCase() === name.toUpperCase()) delete env[other];
      }
    }
    env[name] = value;
  }
  return env;
}

// The environment of a child that runs the addon: the caller's variables
// over this process's, and with a simulator folder the simulator first on
// the library search path and its keys in that folder.
function childEnvironment({ base, env = {}, simulator, simulatorDir, platform = process.platform }) {
  let childEnv = mergeEnv(base, env, platform);
  if (simulator !== undefined) {
    childEnv = mergeEnv(childEnv, { USBKEY_SIMULATOR_DIR: simulator }, platform);
    const name = searchPathName(childEnv, platform);
    const delimiter = platform === 'win32' ? ';' : ':';
    childEnv[name] = [simulatorDir, childEnv[name]].filter(Boolean).join(delimiter);
  }
  return childEnv;
}

// Electron's utility process, where the host runs in Electron's main
// process: a child started with ELECTRON_RUN_AS_NODE there is another copy
// of the app when the app has turned that fuse off.
function electronMain() {
  if (!process.versions.electron || process.type !== 'browser') return null;
  const electron = require('electron');
  return electron.utilityProcess && typeof electron.utilityProcess.fork === 'function'
    ? electron : null;
}

// Ends the process group that a child leads, with whatever the SDK started
// in it; false where there is none (Windows, or a child that never ran).
function killGroup(child) {
  if (process.platform === 'win32' || child.pid === undefined) return false;
  try {
    process.kill(-child.pid, 'SIGKILL');
    return true;
  } catch {
    return false;
  }
}

// A child of child_process, with the addon's trace on its stdout and the
// IPC channel for the calls. Every failure of it reaches `events.failed`,
// whether the spawn fails at once, later, or a send fails.
function spawnChild(env, events) {
  let child;
  try {
    child = spawn(process.execPath, [childScript], {
      env: { ...env, ...(process.versions.electron ? { ELECTRON_RUN_AS_NODE: '1' } : {}) },
      stdio: ['ignore', 'pipe', 'inherit', 'ipc'],
      windowsHide: true,
      // On POSIX the child leads a process group of its own, so that what
      // the SDK starts there ends with it.
      detached: process.platform !== 'win32',
    });
  } catch (error) {
    process.nextTick(events.failed, error);
    return { pid: undefined, send() {}, kill() {}, disconnect() {}, setRef() {} };
  }
  child.on('error', events.failed);
  child.on('disconnect', events.channelClosed);
  child.on('message', events.message);
  child.on('exit', (code, signal) => {
    // What the SDK started may outlive the child: it goes with the group.
    killGroup(child);
    events.exit(code, signal);
  });
  // A spawn that failed for want of descriptors has no stdio at all.
  if (child.stdout) {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', events.output);
  }
  return {
    get pid() { return child.pid; },
    send(message) {
      if (!child.connected) return;
      child.send(message, (error) => { if (error) events.failed(error); });
    },
    kill() {
      if (!killGroup(child)) child.kill('SIGKILL');
    },
    // The child ends when its channel closes.
    disconnect() { if (child.connected) child.disconnect(); },
    setRef(keep) {
      for (const handle of [child, child.stdout, child.channel]) {
        if (handle) keep ? handle.ref() : handle.unref();
      }
    },
  };
}

// A utility process of Electron, forked once the app is ready (Electron
// refuses one earlier). Calls made before that wait for it. Its 'exit'
// carries a code only, and it has no 'disconnect'.
function forkUtilityProcess(electron, env, events) {
  let child = null;
  let ended = false;
  const queued = [];
  const send = (message) => {
    try {
      child.postMessage(message);
    } catch (error) {
      events.failed(error);
    }
  };
  electron.app.whenReady().then(() => {
    if (ended) return;
    child = electron.utilityProcess.fork(childScript, [], {
      env, stdio: ['ignore', 'pipe', 'inherit'], serviceName: 'usbkey-addon host',
    });
    child.on('message', events.message);
    child.on('exit', (code) => events.exit(code, null));
    if (child.stdout) {
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', events.output);
    }
    events.spawned();
    for (const message of queued.splice(0)) send(message);
  }).catch(events.failed);
  return {
    get pid() { return child ? child.pid : undefined; },
    send(message) {
      if (child) send(message);
      else queued.push(message);
    },
    kill() {
      if (child) {
        child.kill();
      } else if (!ended) {
        // Ended before it was forked: that is its exit.
        ended = true;
        process.nextTick(events.exit, null, null);
      }
    },
    disconnect() { this.kill(); },
    setRef() {},
  };
}

// Starts the child and returns its handle: `pid`, `send(message)`,
// `kill()`, `disconnect()` and `setRef(keep)`. `events` are `spawned()`,
// `output(text)`, `message(message)`, `exit(code, signal)`, `failed(error)`
// and `channelClosed()`.
function startChild(env, events) {
  const electron = electronMain();
  if (electron) return forkUtilityProcess(electron, env, events);
  const handle = spawnChild(env, events);
  process.nextTick(events.spawned);
  return handle;
}

module.exports = {
  childEnvironment,
  searchPathName,
  startChild,
};
