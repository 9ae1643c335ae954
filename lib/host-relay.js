'use strict';
// The relay between the host and a child of another pointer size: a 64-bit
// Windows app's child runs in a 32-bit node.exe, and child_process's pipes
// and IPC channel do not survive between the two (libuv hands a child its
// handles in a block of pointer-sized slots, which the other size reads at
// the wrong offsets). This process is of the child's size: the host starts
// it with its standard streams ignored, it connects to the named pipe that
// the host listens on, and it starts the usual child with the usual pipes,
// passing on the child's output, messages and exit one way and the host's
// calls the other (the frames in host-protocol.js).
const { spawn } = require('child_process');
const net = require('net');
const path = require('path');
const protocol = require('./host-protocol');

const { pipe, token, parentPid, watchdogMs } = JSON.parse(process.env.USBKEY_RELAY);

// The host ends this process, as it ends its child. A Ctrl-C reaches every
// process of the console, this one too.
process.on('SIGINT', () => {});

// The host's frames are calls, short; anything longer is no frame of its.
const maxFrameBytes = 1024 * 1024;

let child = null;
const socket = net.connect(pipe);
const send = (value) => {
  if (!socket.destroyed) socket.write(protocol.frame(value));
};

const running = () => child !== null && child.exitCode === null && child.signalCode === null;

// Without the host nothing is left to do: the child goes too. It would see
// this process go, but later.
function end() {
  if (running()) child.kill('SIGKILL');
  process.exit(0);
}

function startChild(env) {
  if (child) return;
  // The child's watchdog looks for this process, which ends it when the
  // host is gone.
  const host = { ...JSON.parse(env.USBKEY_HOST), parentPid: process.pid };
  try {
    child = spawn(process.execPath, [path.join(__dirname, 'host-child.js')], {
      env: { ...env, USBKEY_HOST: JSON.stringify(host) },
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
      windowsHide: true,
    });
  } catch (error) {
    send({ type: 'error', code: error.code, message: error.message });
    socket.end();
    return;
  }
  if (child.pid !== undefined) send({ type: 'pid', pid: child.pid });
  child.on('error', (error) => send({ type: 'error', code: error.code, message: error.message }));
  child.on('message', (message) => send({ type: 'message', message }));
  child.on('disconnect', () => send({ type: 'disconnect' }));
  // Once the child has exited and its output has all gone to the host too,
  // this process is done. (The child's 'close' does not come after a
  // disconnect() of its channel.)
  const streams = [[child.stdout, 'output'], [child.stderr, 'stderr']].filter(([stream]) => stream);
  let open = streams.length + 1;
  const closed = () => {
    if (--open > 0) return;
    send({ type: 'end' });
    socket.end();
  };
  child.on('exit', (code, signal) => {
    send({ type: 'exit', code, signal });
    closed();
  });
  for (const [stream, type] of streams) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => send({ type, text }));
    stream.on('close', closed);
  }
}

function onFrame(value) {
  switch (value.type) {
    case 'start':
      startChild(value.env);
      break;
    case 'message':
      if (child && child.connected) {
        child.send(value.message, (error) => {
          if (error) send({ type: 'error', code: error.code, message: error.message });
        });
      }
      break;
    case 'disconnect':
      if (child && child.connected) child.disconnect();
      else if (!child) end();
      break;
    case 'kill':
      // Its exit goes to the host as any other.
      if (running()) child.kill('SIGKILL');
      else end();
      break;
    default:
      break;
  }
}

socket.setEncoding('utf8');
socket.on('data', protocol.frameReader(onFrame, maxFrameBytes, end));
socket.on('error', end);
socket.on('close', end);
send({ type: 'hello', token });

// The named pipe does not tell this process soon when the host is killed
// outright; the host's process id does.
setInterval(() => {
  try {
    process.kill(parentPid, 0);
  } catch (error) {
    if (error.code === 'ESRCH') end();
  }
}, watchdogMs).unref();
