'use strict';
// The host's supervisor: starts the child, tells from its trace and its
// messages when init has run and whether the SDK loaded, and handles every
// way the child ends: a failure that no restart mends, a crash or a hang
// that a restart may mend, and close(). It also keeps the child referenced
// or not, for ref() and unref().
//
// Each start of the child is a run, in one state at a time:
//   starting      the child is being started (Electron's utility process
//                 waits for the app to be ready)
//   initialising  the child runs: it says hello, loads the addon, runs init
//   checking      init has run but the SDK did not load: the child is asked
//                 what it can tell about the library
//   ready         `ready` resolved; the calls go to this child
//   failed        a failure that no restart mends: `ready` rejected, and
//                 the child is being ended
//   hung          the child missed a time limit: `ready` rejected, and the
//                 child is being ended; its exit is a failure that a
//                 restart may mend
//   exited        the child is gone, or never started; `ready` has settled
// `ready` settles when a run leaves the first three.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const errors = require('./host-errors');
const { simulatorProblem } = require('./host-options');
const protocol = require('./host-protocol');
const { childRuntime } = require('./host-node');
const {
  childEnvironment, outsideAsar, searchPathName, startChild,
} = require('./host-process');
const { sdkFileName } = require('./sdk-file-name');
const simulatorDir = require('./simulator-dir');

const initStates = new Set(['starting', 'initialising', 'checking']);

class HostSupervisor {
  #options;
  #timings;
  #host;
  #runtime;
  // The run of the child now running, or of the last one.
  #run = null;
  // Why the calls fail now: the last run's failure, until a restart.
  #failure = null;
  #closing = false;
  #closed = null;
  #restarts = 0;
  #restartTimer = null;
  #refed = true;
  // Calls of the app in flight, which keep the child referenced.
  #holds = 0;

  // `host` hears of the runs: `call(name)` asks the child, `answering()`
  // that it answers calls from now on, `answer(message)` takes the answers
  // to calls, `trace(line)` the trace lines after init's
  // own, `warning(text)`, `ready(value)` with the key data after init,
  // `stopped(error)` when the calls waiting fail with `error`,
  // `error(error)` for a child that failed, and `restart(ready)` with the
  // next run's `ready`. `runtime`, for the tests, replaces the child's
  // Node.js program that host-node.js finds.
  constructor(options, timings, host, runtime) {
    this.#options = options;
    this.#timings = timings;
    this.#host = host;
    this.#runtime = runtime;
  }

  get pid() {
    const run = this.#run;
    return run && run.state !== 'exited' ? run.child.pid : undefined;
  }

  // The error that refuses a call now, or null.
  refusal() {
    if (this.#closed) return errors.hostClosed();
    return this.#failure;
  }

  // Only while refusal() is null, when a run's child is there.
  send(message) {
    this.#run.child.send(message);
  }

  // A call to the child now running waited longer than its limit.
  timedOut(error) {
    if (this.#run) this.#hung(this.#run, error);
  }

  setRef(refed) {
    this.#refed = refed;
    this.#updateRef();
  }

  // A call of the app keeps the child referenced until it settles.
  holdUntilSettled(promise) {
    this.#holds++;
    this.#updateRef();
    const release = () => {
      this.#holds--;
      this.#updateRef();
    };
    promise.then(release, release);
  }

  close() {
    if (this.#closed) return this.#closed;
    this.#closing = true;
    clearTimeout(this.#restartTimer);
    this.#restartTimer = null;
    const run = this.#run;
    this.#closed = new Promise((resolve) => {
      if (!run || run.state === 'exited') {
        this.#host.stopped(this.#failure || errors.hostClosed());
        resolve();
        return;
      }
      run.onExit = resolve;
      this.#updateRef();
      run.child.disconnect();
      // One held up in the SDK does not see its channel close.
      this.#later(run, this.#timings.closeKillMs, () => run.child.kill());
    });
    return this.#closed;
  }

  // One start of the child; returns its `ready`, which resolves when its
  // init has run.
  start() {
    let runtime;
    try {
      runtime = this.#runtime || childRuntime({ node: this.#options.node });
    } catch (error) {
      // A wrong type of the option is thrown by open() itself.
      if (typeof error.code !== 'string' || !error.code.startsWith('ERR_USBKEY_')) throw error;
      return this.#cannotStart(error);
    }
    // The simulator SDK is loaded by the child, so it is the child's
    // architecture that counts.
    const simulatorFolder = outsideAsar(simulatorDir(runtime.arch));
    const problem = simulatorProblem(this.#options.simulator, simulatorFolder);
    if (problem) return this.#cannotStart(problem);
    const token = crypto.randomBytes(16).toString('hex');
    const simulator = this.#options.simulator === undefined
      ? undefined : path.resolve(this.#options.simulator);
    const run = {
      state: 'starting',
      token,
      splitLine: protocol.outputLineSplitter(token),
      simulatorFile: simulator === undefined ? null : path.join(simulatorFolder, sdkFileName),
      // The Node.js program of the child, which loads the SDK.
      execPath: runtime.execPath,
      child: null,
      // Init has run when both its last trace line and the child's ready
      // message are here; they come by different ways, in either order.
      initTraced: false,
      readyMessage: null,
      // What init's lines said about the SDK's load.
      sdkLoad: null,
      // The first failure of the child's channel, for the error of its exit.
      cause: null,
      // The time limit that the child missed, which its exit reports.
      hangError: null,
      settle: null,
      onExit: null,
      saidHello: false,
      hello: null,
      initLimit: null,
      failedKill: null,
      timers: [],
    };
    this.#run = run;
    const ready = new Promise((resolve, reject) => { run.settle = { resolve, reject }; });
    ready.catch(() => {});

    const env = childEnvironment({
      base: process.env, env: this.#options.env, simulator, simulatorDir: simulatorFolder,
    });
    env.USBKEY_HOST = JSON.stringify({
      token,
      expectedSdkDir: simulator === undefined ? null : simulatorFolder,
      parentPid: process.pid,
      watchdogMs: this.#timings.watchdogMs,
    });
    const onLine = (line) => this.#traceLine(run, line);
    run.child = startChild(env, {
      spawned: () => this.#spawned(run),
      output: protocol.lineReader(onLine),
      message: (message) => this.#message(run, message),
      exit: (code, signal) => this.#exited(run, code, signal),
      failed: (error) => this.#childFailed(run, error),
      channelClosed: () => this.#childFailed(run, null),
    }, runtime);
    this.#updateRef();
    return ready;
  }

  // A failure found before any start (the options, the Node.js program):
  // final, with no run.
  #cannotStart(error) {
    this.#run = null;
    this.#failure = error;
    this.#host.stopped(error);
    const rejected = Promise.reject(error);
    rejected.catch(() => {});
    return rejected;
  }

  // The one place where a run changes state. `ready` settles as the run
  // leaves init's states: resolved for 'ready', else rejected with `error`.
  #enter(run, state, error) {
    const settles = initStates.has(run.state) && !initStates.has(state);
    run.state = state;
    if (state === 'exited') {
      for (const timer of run.timers) clearTimeout(timer);
    }
    if (!settles) return;
    if (state === 'ready') run.settle.resolve();
    else run.settle.reject(error);
  }

  #spawned(run) {
    if (run.state !== 'starting') return;
    this.#enter(run, 'initialising');
    const { helloMs } = this.#timings;
    run.hello = this.#limit(run, helloMs, () => {
      if (!run.saidHello) this.#hung(run, errors.hostNoChannel(helloMs));
    });
    const { initTimeout } = this.#options;
    run.initLimit = this.#limit(run, initTimeout, () => {
      // Init ran without loading the SDK, which is the failure to report,
      // without what the child could have told of it.
      if (run.state === 'checking') this.#initFailed(run, {});
      else if (initStates.has(run.state)) this.#hung(run, errors.hostTimeout('initTimeout', initTimeout));
    });
  }

  #message(run, message) {
    if (run !== this.#run || message === null || typeof message !== 'object') return;
    switch (message.type) {
      case protocol.messageTypes.hello:
        run.saidHello = true;
        clearTimeout(run.hello);
        break;
      case protocol.messageTypes.loadError:
        this.#finalFailure(run, errors.addonNotLoaded(String(message.message)));
        break;
      case protocol.messageTypes.warning:
        this.#host.warning(String(message.message));
        break;
      case protocol.messageTypes.ready:
        run.readyMessage = message;
        this.#host.answering();
        this.#initEnded(run);
        break;
      case protocol.messageTypes.result:
      case protocol.messageTypes.sdk:
        this.#host.answer(message);
        break;
      default:
        break;
    }
  }

  #traceLine(run, text) {
    if (run !== this.#run) return;
    // Text that the SDK wrote to the same stdout comes as a line of its own.
    const { sdkText, line, initDone } = run.splitLine(text);
    if (sdkText !== '' || line === null) this.#host.trace(sdkText);
    if (initDone) {
      run.initTraced = true;
      this.#initEnded(run);
      return;
    }
    if (line === null) return;
    if (!run.initTraced) run.sdkLoad = run.sdkLoad || protocol.initLine(line);
    this.#host.trace(line);
  }

  // Init has run when both its last trace line and the child's ready
  // message are here; the lines tell whether the SDK loaded. When it did
  // not, the child is asked what it can tell about the library first.
  #initEnded(run) {
    if (!run.initTraced || !run.readyMessage || run.state !== 'initialising' || this.#closing) return;
    if (!run.sdkLoad || !run.sdkLoad.loaded) {
      this.#enter(run, 'checking');
      const call = run.sdkLoad ? protocol.calls.sdkLoadReason : protocol.calls.sdkFile;
      this.#host.call(call).then((sdk) => this.#initFailed(run, sdk), () => {});
      return;
    }
    clearTimeout(run.initLimit);
    this.#host.ready(run.readyMessage.value);
    this.#enter(run, 'ready');
    // The back-off starts again only for a child that stayed up.
    this.#later(run, this.#timings.stableMs, () => { this.#restarts = 0; });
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
        programDir: path.dirname(run.execPath),
      }));
    } else {
      this.#finalFailure(run, errors.sdkIncomplete(typeof file === 'string' ? file : undefined, sdkFileName));
    }
  }

  // A failure that no restart mends: the options, the SDK or the runtime.
  // The child is ended without an 'error'.
  #finalFailure(run, error) {
    if (!initStates.has(run.state)) return;
    this.#failure = error;
    this.#host.stopped(error);
    this.#enter(run, 'failed', error);
    run.child.kill();
  }

  // A child that missed a time limit is taken as hung: `ready` and the calls
  // reject now, and it is ended; its exit reports `error`, and a restart
  // follows where the options ask for one.
  #hung(run, error) {
    if (run !== this.#run || this.#closing || !['initialising', 'checking', 'ready'].includes(run.state)) return;
    run.hangError = error;
    this.#failure = error;
    this.#host.stopped(error);
    this.#enter(run, 'hung', error);
    run.child.kill();
  }

  // A child that could not start, or failed later: an error on it, a send
  // that failed, its channel closed (`error` null). A running child is
  // ended, and its exit reports the failure; one that never started reports
  // it now.
  #childFailed(run, error) {
    if (run !== this.#run || ['failed', 'hung', 'exited'].includes(run.state)) return;
    if (run.child.pid === undefined) {
      this.#ended(run, errors.hostNotStarted(error));
      return;
    }
    if (this.#closing) return;
    run.cause = run.cause || error;
    // Most often the child is on its way out already, and its own exit (a
    // crash's code, say) tells more than the kill would.
    if (run.failedKill) return;
    run.failedKill = this.#later(run, this.#timings.failedKillMs, () => run.child.kill());
  }

  #exited(run, code, signal) {
    if (run.state === 'exited') return;
    this.#ended(run, run.hangError || errors.hostExited(code, signal, run.cause));
  }

  // The child is gone. Unless it was being ended, that is a failure of its
  // own, `error`.
  #ended(run, error) {
    if (this.#closing || run.state === 'failed') {
      const reason = this.#failure || errors.hostClosed();
      this.#host.stopped(reason);
      this.#enter(run, 'exited', reason);
      if (run.onExit) run.onExit();
      return;
    }
    this.#failed(run, error);
  }

  // The one path of a child that failed: ready and the calls reject, the
  // app hears of it if it listens, and a restart follows if it asked for
  // one.
  #failed(run, error) {
    this.#failure = error;
    this.#host.stopped(error);
    this.#enter(run, 'exited', error);
    this.#host.error(error);
    if (!this.#options.restart || this.#closing) return;
    const delays = this.#timings.restartDelays;
    const delay = delays[Math.min(this.#restarts, delays.length - 1)];
    this.#restarts++;
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = null;
      if (this.#closing) return;
      this.#failure = null;
      this.#host.restart(this.start());
    }, delay);
    this.#updateRef();
  }

  // A time limit of `run`: `missed()` runs once `ms` have passed, to judge
  // what still waits. It runs after this process has taken in what came
  // from the child meanwhile, so that a timer that fires late, after the
  // app held up the event loop, does not miss an answer that came in time
  // and waits behind it.
  #limit(run, ms, missed) {
    return this.#later(run, ms, () => setImmediate(missed));
  }

  // A timer of `run`, cleared when it exits; it keeps no event loop alive.
  #later(run, ms, action) {
    const timer = setTimeout(action, ms);
    timer.unref();
    run.timers.push(timer);
    return timer;
  }

  // What keeps the event loop alive: the child, and in a restart's gap the
  // restart's timer.
  #updateRef() {
    const keep = this.#refed || this.#holds > 0 || this.#closing;
    if (this.#restartTimer) keep ? this.#restartTimer.ref() : this.#restartTimer.unref();
    const run = this.#run;
    if (!run || run.state === 'exited') return;
    run.child.setRef(keep);
  }
}

module.exports = { HostSupervisor };
