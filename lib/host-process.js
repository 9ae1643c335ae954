'use strict';
// Starting the host's child: its environment, and the process itself, with
// child_process or, in Electron's main process, with Electron's utility
// process, or through a relay when the child's Node.js program has another
// pointer size than this one. All give the host the same small handle.
const { spawn } = require('child_process');
const crypto = require('crypto');
const net = require('net');
const os = require('os');
const path = require('path');
const protocol = require('./host-protocol');

const childScript = path.join(__dirname, 'host-child.js');
const relayScript = path.join(__dirname, 'host-relay.js');

// A path for a program that reads no asar archive: the child's node.exe
// in a packaged Electron app, and the library loader, get the files that
// the app unpacked beside the archive.
function outsideAsar(file) {
  return process.versions.electron ? file.replace(/\.asar(?=[\\/])/, '.asar.unpacked') : file;
}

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
function spawnChild(execPath, env, events) {
  const electron = process.versions.electron && execPath === process.execPath;
  let child;
  try {
    child = spawn(execPath, [electron ? childScript : outsideAsar(childScript)], {
      env: { ...env, ...(electron ? { ELECTRON_RUN_AS_NODE: '1' } : {}) },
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

// A relay that has not ended this long after it was asked to end its child
// is ended from here, and the child with it.
const relayKillMs = 1000;
// Under Wine the named pipe of a relay that has exited may not report its
// end: the frames that were on their way get this long, then it is closed.
const relayDrainMs = 1000;
// The relay's frames are the child's output and messages; a line longer than
// this is none of them.
const maxFrameBytes = 4 * 1024 * 1024;

// The named pipe that a relay connects to, of a random name; a Unix socket
// elsewhere.
function relayPipePath() {
  const name = `usbkey-host-${crypto.randomBytes(16).toString('hex')}`;
  return process.platform === 'win32' ? `\\\\.\\pipe\\${name}` : path.join(os.tmpdir(), `${name}.sock`);
}

function sameToken(a, b) {
  return typeof a === 'string' && a.length === b.length &&
    crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
}

// A child of another pointer size, through a relay of the child's size
// (host-relay.js) that connects to a named pipe of this process. The handle
// is a direct child's: its pid is the child's once the relay has started it
// (the relay's until then), and the exit it reports is the child's, once
// the relay has ended too, so that none of the two is left. The relay's own
// start gets no NODE_OPTIONS: they are for the child, which gets them.
function startRelay(execPath, env, events) {
  const pipePath = relayPipePath();
  const token = crypto.randomBytes(16).toString('hex');
  const relayEnv = Object.fromEntries(Object.entries(env).filter(([name]) => name.toUpperCase() !== 'NODE_OPTIONS'));
  relayEnv.USBKEY_RELAY = JSON.stringify({ pipe: pipePath, token });
  let relay = null;
  let socket = null;
  let socketClosed = false;
  let childPid;
  let childExit = null;
  let relayExit = null;
  let refed = true;
  // Asked to end before the relay was started; then ended, its exit reported.
  let endedEarly = false;
  let done = false;
  let killTimer = null;
  // The relay's last frame came: nothing more is to be read.
  let lastFrame = false;

  const write = (value) => socket.write(protocol.frame(value));
  const connected = () => socket !== null && !socketClosed;
  const applyRef = () => {
    for (const handle of [server, socket, relay]) {
      if (handle) refed ? handle.ref() : handle.unref();
    }
  };

  // Both gone: the relay has exited, and all it sent has been read.
  function finish() {
    if (done || !relayExit || (socket !== null && !socketClosed && !lastFrame)) return;
    done = true;
    clearTimeout(killTimer);
    server.close();
    if (socket) socket.destroy();
    // A relay that ended before its child (killed, say) leaves the child to
    // its watchdog; it is ended now.
    if (!childExit && childPid !== undefined) {
      try {
        process.kill(childPid, 'SIGKILL');
      } catch {
        // Gone already.
      }
    }
    const { code, signal } = childExit || relayExit;
    events.exit(code, signal);
  }

  function onFrame(value) {
    switch (value.type) {
      case 'pid':
        childPid = value.pid;
        break;
      case 'output':
        events.output(String(value.text));
        break;
      case 'stderr':
        process.stderr.write(String(value.text));
        break;
      case 'message':
        events.message(value.message);
        break;
      case 'error':
        events.failed(Object.assign(new Error(String(value.message)), { code: value.code }));
        break;
      case 'disconnect':
        events.channelClosed();
        break;
      case 'exit':
        childExit = { code: value.code === undefined ? null : value.code, signal: value.signal || null };
        break;
      case 'end':
        lastFrame = true;
        finish();
        break;
      default:
        break;
    }
  }

  // The first connection that names the token is the relay; the pipe then
  // takes no other.
  const server = net.createServer((connection) => {
    if (socket) {
      connection.destroy();
      return;
    }
    let known = false;
    connection.setEncoding('utf8');
    connection.on('error', () => {});
    connection.on('data', protocol.frameReader((value) => {
      if (known) {
        onFrame(value);
        return;
      }
      if (socket || value.type !== 'hello' || !sameToken(value.token, token)) {
        connection.destroy();
        return;
      }
      known = true;
      socket = connection;
      server.close();
      applyRef();
      socket.on('close', () => {
        socketClosed = true;
        if (!childExit) events.channelClosed();
        finish();
      });
      write({ type: 'start', env });
    }, maxFrameBytes, () => connection.destroy()));
  });
  server.on('error', (error) => {
    if (!relay) {
      done = true;
      server.close();
    }
    events.failed(error);
  });
  server.listen(pipePath, () => {
    if (endedEarly) {
      server.close();
      return;
    }
    try {
      relay = spawn(execPath, [outsideAsar(relayScript)], { env: relayEnv, stdio: 'ignore', windowsHide: true });
    } catch (error) {
      server.close();
      events.failed(error);
      return;
    }
    relay.on('error', (error) => {
      if (relay.pid === undefined) server.close();
      events.failed(error);
    });
    relay.on('exit', (code, signal) => {
      relayExit = { code, signal };
      finish();
      if (!done && socket) setTimeout(() => socket.destroy(), relayDrainMs).unref();
    });
    applyRef();
    events.spawned();
  });

  function killAll() {
    if (relay) relay.kill('SIGKILL');
    if (childPid !== undefined) {
      try {
        process.kill(childPid, 'SIGKILL');
      } catch {
        // Gone already.
      }
    }
  }

  return {
    get pid() { return childPid !== undefined ? childPid : relay ? relay.pid : undefined; },
    send(message) {
      if (connected()) write({ type: 'message', message });
    },
    kill() {
      if (done || endedEarly) return;
      if (!relay) {
        // Not started yet: that is its end.
        endedEarly = true;
        process.nextTick(events.exit, null, null);
        return;
      }
      if (connected()) write({ type: 'kill' });
      else killAll();
      if (!killTimer) {
        killTimer = setTimeout(killAll, relayKillMs);
        killTimer.unref();
      }
    },
    // The child ends when its channel closes.
    disconnect() {
      if (connected()) write({ type: 'disconnect' });
      else this.kill();
    },
    setRef(keep) {
      refed = keep;
      applyRef();
    },
  };
}

// Starts the child and returns its handle: `pid`, `send(message)`,
// `kill()`, `disconnect()` and `setRef(keep)`. `events` are `spawned()`,
// `output(text)`, `message(message)`, `exit(code, signal)`, `failed(error)`
// and `channelClosed()`. `runtime` is the child's Node.js program
// (host-node.js): `execPath`, and `relay` for one of another pointer size.
function startChild(env, events, runtime = { execPath: process.execPath, relay: false }) {
  if (runtime.relay) return startRelay(runtime.execPath, env, events);
  const electron = runtime.execPath === process.execPath ? electronMain() : null;
  if (electron) return forkUtilityProcess(electron, env, events);
  const handle = spawnChild(runtime.execPath, env, events);
  process.nextTick(events.spawned);
  return handle;
}

module.exports = {
  childEnvironment,
  outsideAsar,
  searchPathName,
  startChild,
};
