'use strict';
// The host: the addon in a child process of its own, with key data changes
// as events, promises for the calls, an error for every way the child can
// fail, and an app that goes on when the vendor's library crashes or hangs.
const crypto = require('crypto');
const EventEmitter = require('events');
const fs = require('fs');
const path = require('path');
const errors = require('./host-errors');
const protocol = require('./host-protocol');
const { childEnvironment, searchPathName, startChild } = require('./host-process');
const { sdkFileName } = require('./sdk-file-name');
const simulatorDir = require('./simulator-dir');

const defaultTimings = Object.freeze({
  // How often the child is asked for the key data when the trace shows
  // nothing, in case a change left no line that could be read.
  pollMs: 250,
  // After a trace line of an event the key data is asked for again this
  // much later: a leave empties the cache just after its line is written.
  recheckMs: 15,
  // The gaps before the restarts after a failure, growing until the child
  // has stayed up for `stableMs` after its ready.
  restartDelays: [100, 200, 500, 1000, 2000, 5000],
  stableMs: 30000,
  // A child that has said nothing by then is not running the host.
  helloMs: 10000,
  // A child that has not ended this long after close() is ended outright.
  closeKillMs: 2000,
  // A child whose channel failed is ended outright after this long: most
  // often it is already on its way out, and its own exit (a crash's code,
  // say) tells more than the kill would.
  failedKillMs: 1000,
  // How often the child's watchdog looks for this process.
  watchdogMs: 200,
});

// Problems of the options that no start of the child can get past.
function simulatorProblem(simulator) {
  if (simulator === undefined) return null;
  if (simulator === '') return errors.simulatorDirProblem('', '');
  const folder = path.resolve(simulator);
  let stats;
  try {
    stats = fs.statSync(folder);
  } catch {
    return errors.simulatorDirProblem(folder, 'does not exist');
  }
  if (!stats.isDirectory()) return errors.simulatorDirProblem(folder, 'is not a folder');
  const library = path.join(simulatorDir, sdkFileName);
  return fs.existsSync(library) ? null : errors.simulatorNotBuilt(library);
}

class UsbKeyHost extends EventEmitter {
  #options;
  #timings;
  #child = null;
  // The state of the child now running: one start, from spawn to exit.
  #run = null;
  #failure = null;
  #closing = false;
  #closed = null;
  // The addon's cache starts empty; an empty cache at start is no change.
  #lastValue = '';
  #nextId = 0;
  #pending = new Map();
  #userCalls = 0;
  #reading = false;
  #readAgain = false;
  #restarts = 0;
  #restartTimer = null;
  #recheckTimer = null;
  #refed = true;

  // `timings` replace the defaults above; for the tests, not part of open().
  constructor(options = {}, timings = {}) {
    super();
    if (options.simulator !== undefined && typeof options.simulator !== 'string') {
      throw new TypeError('The "simulator" option must be a string: the folder of the key files.');
    }
    this.#options = options;
    this.#timings = { ...defaultTimings, ...timings };
    this.ready = this.#start();
  }

  get pid() {
    return this.#child ? this.#child.pid : undefined;
  }

  read() {
    return this.#userCall(protocol.calls.read);
  }

  clear() {
    return this.#userCall(protocol.calls.clear).then(() => undefined);
  }

  // Like a Node handle's: an unref'd host does not keep the event loop
  // alive, and its events still come while something else does. A call in
  // flight keeps it alive until the call settles.
  unref() {
    this.#refed = false;
    this.#updateRef();
    return this;
  }

  ref() {
    this.#refed = true;
    this.#updateRef();
    return this;
  }

  close() {
    if (this.#closed) return this.#closed;
    this.#closing = true;
    clearTimeout(this.#restartTimer);
    clearTimeout(this.#recheckTimer);
    const child = this.#child;
    const run = this.#run;
    this.#closed = new Promise((resolve) => {
      if (!child || !run || run.exited) {
        this.#settleRun(run, this.#failure || errors.hostClosed());
        resolve();
        return;
      }
      run.onExit = resolve;
      this.#updateRef();
      child.disconnect();
      // One held up in the SDK does not see its channel close.
      run.killTimer = setTimeout(() => child.kill(), this.#timings.closeKillMs);
      run.killTimer.unref();
    });
    return this.#closed;
  }

  // One start of the child; resolves when its init has run.
  #start() {
    const problem = simulatorProblem(this.#options.simulator);
    if (problem) {
      this.#run = null;
      this.#failure = problem;
      this.#rejectPending(problem);
      const rejected = Promise.reject(problem);
      rejected.catch(() => {});
      return rejected;
    }
    const token = crypto.randomBytes(16).toString('hex');
    const simulator = this.#options.simulator === undefined
      ? undefined : path.resolve(this.#options.simulator);
    const run = {
      token,
      simulatorFile: simulator === undefined ? null : path.join(simulatorDir, sdkFileName),
      child: null,
      // What init's lines and the child's ready message said.
      initDone: false,
      sdkLoad: null,
      readyMessage: null,
      askedChild: false,
      // Whether `ready` has settled, the child has exited, and why it failed.
      settled: false,
      exited: false,
      finalError: null,
      cause: null,
      settle: null,
      onExit: null,
      hello: null,
      killTimer: null,
      failedKillTimer: null,
      timers: [],
    };
    this.#run = run;
    const started = new Promise((resolve, reject) => { run.settle = { resolve, reject }; });
    started.catch(() => {});

    const env = childEnvironment({
      base: process.env, env: this.#options.env, simulator, simulatorDir,
    });
    env.USBKEY_HOST = JSON.stringify({
      token,
      expectedSdkDir: simulator === undefined ? null : simulatorDir,
      parentPid: process.pid,
      watchdogMs: this.#timings.watchdogMs,
    });
    const onLine = (line) => this.#traceLine(run, line);
    const child = startChild(env, {
      spawned: () => this.#spawned(run),
      output: protocol.lineReader(onLine),
      message: (message) => this.#message(run, message),
      exit: (code, signal) => this.#exited(run, code, signal),
      failed: (error) => this.#childFailed(run, error),
      channelClosed: () => this.#childFailed(run, null),
    });
    run.child = child;
    this.#child = child;
    this.#updateRef();
    return started;
  }

  #spawned(run) {
    if (run.exited || run.settled) return;
    const poll = setInterval(() => this.#refresh(), this.#timings.pollMs);
    poll.unref();
    const hello = setTimeout(() => {
      this.#finalFailure(run, errors.hostNoChannel(this.#timings.helloMs));
    }, this.#timings.helloMs);
    hello.unref();
    run.hello = hello;
    run.timers.push(poll, hello);
  }

  #message(run, message) {
    if (run !== this.#run || message === null || typeof message !== 'object') return;
    switch (message.type) {
      case protocol.messageTypes.hello:
        clearTimeout(run.hello);
        break;
      case protocol.messageTypes.loadError:
        this.#finalFailure(run, errors.addonNotLoaded(String(message.message)));
        break;
      case protocol.messageTypes.warning:
        this.emit('warning', String(message.message));
        break;
      case protocol.messageTypes.ready:
        run.readyMessage = message;
        this.#finishInit(run);
        break;
      case protocol.messageTypes.result:
      case protocol.messageTypes.sdk: {
        const call = this.#pending.get(message.id);
        if (!call) break;
        this.#pending.delete(message.id);
        call.resolve(message);
        break;
      }
      default:
        break;
    }
  }

  #traceLine(run, line) {
    if (run !== this.#run) return;
    if (!run.initDone) {
      if (line === protocol.initDoneLine(run.token)) {
        run.initDone = true;
        this.#finishInit(run);
        return;
      }
      run.sdkLoad = run.sdkLoad || protocol.initLine(line);
    }
    this.emit('trace', line);
    const event = protocol.connectionEvent(line);
    if (event) this.emit('connection', event);
    if (run.initDone && protocol.changesKeyData(line)) {
      this.#refresh();
      clearTimeout(this.#recheckTimer);
      this.#recheckTimer = setTimeout(() => this.#refresh(), this.#timings.recheckMs);
      this.#recheckTimer.unref();
    }
  }

  // Init has run when both its last trace line and the child's ready
  // message are here; the lines tell whether the SDK loaded. When it did
  // not, the child is asked what it can tell about the library first.
  #finishInit(run) {
    if (!run.initDone || !run.readyMessage || run.settled || run.askedChild) return;
    if (!run.sdkLoad || !run.sdkLoad.loaded) {
      run.askedChild = true;
      const call = run.sdkLoad ? protocol.calls.sdkLoadReason : protocol.calls.sdkFile;
      this.#send(call).then((sdk) => this.#initFailed(run, sdk), () => {});
      return;
    }
    run.settled = true;
    this.#report(run.readyMessage.value);
    run.settle.resolve();
    // The back-off starts again only for a child that stayed up.
    const stable = setTimeout(() => { this.#restarts = 0; }, this.#timings.stableMs);
    stable.unref();
    run.timers.push(stable);
  }

  #initFailed(run, { file, reason }) {
    if (run.sdkLoad) {
      const currentDirSdk = path.join(process.cwd(), sdkFileName);
      this.#finalFailure(run, errors.sdkNotLoaded({
        systemCode: run.sdkLoad.systemCode,
        sdkFileName,
        searchPathName: searchPathName(process.env),
        simulatorFile: run.simulatorFile,
        reason: typeof reason === 'string' ? reason : undefined,
        currentDirSdk: process.platform === 'win32' && fs.existsSync(currentDirSdk) ? currentDirSdk : null,
      }));
    } else {
      this.#finalFailure(run, errors.sdkIncomplete(typeof file === 'string' ? file : undefined, sdkFileName));
    }
  }

  // A failure that no restart mends: the options, the SDK or the runtime.
  // The child, if any, is ended without an 'error'.
  #finalFailure(run, error) {
    if (run.finalError) return;
    run.finalError = error;
    this.#failure = error;
    this.#settleRun(run, error);
    if (!run.exited) run.child.kill();
  }

  // A child that could not start, or failed later: an error on it, a send
  // that failed, its channel closed (`error` null). A running child is
  // ended, and its exit reports the failure; one that never started reports
  // it now.
  #childFailed(run, error) {
    if (run !== this.#run || run.exited || run.finalError || this.#closing) return;
    run.cause = run.cause || error;
    if (run.child.pid === undefined) {
      run.exited = true;
      this.#clearRun(run);
      this.#failed(run, errors.hostNotStarted(error));
      return;
    }
    if (run.failedKillTimer) return;
    run.failedKillTimer = setTimeout(() => run.child.kill(), this.#timings.failedKillMs);
    run.failedKillTimer.unref();
    run.timers.push(run.failedKillTimer);
  }

  #exited(run, code, signal) {
    if (run.exited) return;
    run.exited = true;
    this.#clearRun(run);
    if (run === this.#run) this.#child = null;
    if (this.#closing || run.finalError) {
      this.#settleRun(run, this.#failure || errors.hostClosed());
      if (run.onExit) run.onExit();
      return;
    }
    this.#failed(run, errors.hostExited(code, signal, run.cause));
  }

  // The one path of a child that failed: ready and the calls reject, the
  // app hears of it if it listens, and a restart follows if it asked for
  // one.
  #failed(run, error) {
    this.#failure = error;
    this.#settleRun(run, error);
    if (this.listenerCount('error') > 0) this.emit('error', error);
    if (!this.#options.restart || this.#closing) return;
    const delays = this.#timings.restartDelays;
    const delay = delays[Math.min(this.#restarts, delays.length - 1)];
    this.#restarts++;
    this.#restartTimer = setTimeout(() => {
      if (this.#closing) return;
      this.#failure = null;
      this.ready = this.#start();
      this.emit('restart');
    }, delay);
    if (!this.#refed) this.#restartTimer.unref();
  }

  #settleRun(run, error) {
    this.#rejectPending(error);
    if (!run || run.settled) return;
    run.settled = true;
    run.settle.reject(error);
  }

  #clearRun(run) {
    for (const timer of run.timers) clearTimeout(timer);
    clearTimeout(run.killTimer);
  }

  #rejectPending(error) {
    const pending = this.#pending;
    this.#pending = new Map();
    for (const { reject } of pending.values()) reject(error);
  }

  #report(value) {
    if (typeof value !== 'string' || value === this.#lastValue) return;
    this.#lastValue = value;
    this.emit('change', value);
  }

  // A call to the child; resolves with its answer.
  #send(name) {
    if (this.#closed) return Promise.reject(errors.hostClosed());
    if (this.#failure) return Promise.reject(this.#failure);
    const id = this.#nextId++;
    const child = this.#child;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      child.send({ id, call: name });
    });
  }

  // A read or a clear: the key data after it.
  #call(name) {
    return this.#send(name).then(({ value }) => {
      const text = typeof value === 'string' ? value : '';
      this.#report(text);
      return text;
    });
  }

  #userCall(name) {
    this.#userCalls++;
    this.#updateRef();
    const done = () => {
      this.#userCalls--;
      this.#updateRef();
    };
    const call = this.#call(name);
    call.then(done, done);
    return call;
  }

  // Asks for the key data now; when a read is already on its way, once more
  // after it, as that one may have been answered before the change.
  #refresh() {
    if (this.#reading) {
      this.#readAgain = true;
      return;
    }
    if (this.#failure || this.#closed || !this.#run || !this.#run.settled) return;
    this.#reading = true;
    this.#readAgain = false;
    this.#call(protocol.calls.read).catch(() => {}).finally(() => {
      this.#reading = false;
      if (this.#readAgain) this.#refresh();
    });
  }

  #updateRef() {
    if (!this.#child) return;
    this.#child.setRef(this.#refed || this.#userCalls > 0 || this.#closing);
  }
}

module.exports = { UsbKeyHost };
