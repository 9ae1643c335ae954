'use strict';
// The host: the addon in a child process of its own, with key data changes
// as events, promises for the calls, an error for every way the child can
// fail, and an app that goes on when the vendor's library crashes or hangs.
// Its parts: the supervisor starts the child and handles its end
// (host-supervisor.js), the calls wait for their answers (host-calls.js),
// and the key data is followed for 'change' (host-follow.js); the child
// itself is started in host-process.js.
const EventEmitter = require('events');
const { HostCalls } = require('./host-calls');
const { checkOptions } = require('./host-options');
const { HostFollow } = require('./host-follow');
const { HostSupervisor } = require('./host-supervisor');
const protocol = require('./host-protocol');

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
  // A child that has said nothing by then is not running the host, or
  // starts too slowly on a machine that is starved: it is ended, and
  // restarted where the options ask for it.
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

class UsbKeyHost extends EventEmitter {
  #supervisor;
  #calls;
  #follow;

  // `timings` replace the defaults above, and `runtime` the child's Node.js
  // program that host-node.js finds; for the tests, not part of open().
  constructor(options = {}, timings = {}, runtime = undefined) {
    super();
    const checked = checkOptions(options);
    const allTimings = { ...defaultTimings, ...timings };
    this.#calls = new HostCalls({
      send: (message) => this.#supervisor.send(message),
      refusal: () => this.#supervisor.refusal(),
      callTimeout: checked.callTimeout,
      timedOut: (error) => this.#supervisor.timedOut(error),
    });
    this.#follow = new HostFollow({
      read: () => this.#call(protocol.calls.read),
      changed: (value) => this.emit('change', value),
      timings: allTimings,
    });
    this.#supervisor = new HostSupervisor(checked, allTimings, {
      // What the child can tell of an SDK that did not load: init's own
      // limit bounds it.
      call: (name) => this.#calls.call(name, { bounded: false }),
      answering: () => this.#calls.answering(),
      answer: (message) => this.#calls.answer(message),
      trace: (line) => this.#traceLine(line),
      warning: (text) => this.emit('warning', text),
      ready: (value) => {
        this.#follow.report(value);
        this.#follow.start();
      },
      stopped: (error) => {
        this.#follow.stop();
        this.#calls.rejectAll(error);
      },
      error: (error) => {
        if (this.listenerCount('error') > 0) this.emit('error', error);
      },
      restart: (ready) => {
        this.ready = ready;
        this.emit('restart');
      },
    }, runtime);
    this.ready = this.#supervisor.start();
  }

  get pid() {
    return this.#supervisor.pid;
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
    this.#supervisor.setRef(false);
    return this;
  }

  ref() {
    this.#supervisor.setRef(true);
    return this;
  }

  close() {
    this.#follow.stop();
    return this.#supervisor.close();
  }

  #traceLine(line) {
    this.emit('trace', line);
    const event = protocol.connectionEvent(line);
    if (event) this.emit('connection', event);
    this.#follow.traceLine(line);
  }

  // A read or a clear: the key data after it.
  #call(name) {
    return this.#calls.call(name).then(({ value }) => {
      const text = typeof value === 'string' ? value : '';
      this.#follow.report(text);
      return text;
    });
  }

  #userCall(name) {
    const call = this.#call(name);
    this.#supervisor.holdUntilSettled(call);
    return call;
  }
}

module.exports = { UsbKeyHost };
