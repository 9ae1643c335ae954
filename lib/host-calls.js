'use strict';
// The host's calls to its child and their pending replies: each call has an
// id, the child's answer with that id settles it, and a child that fails or
// ends rejects every call still waiting for one. A call that waits longer
// than its time limit takes the child for hung.
const errors = require('./host-errors');

class HostCalls {
  #nextId = 0;
  #pending = new Map();
  #send;
  #refusal;
  #callTimeout;
  #timedOut;
  // Whether the child now running answers calls: its init has returned.
  #answering = false;

  // `send(message)` hands a call to the child now running; `refusal()` is
  // the error that refuses a call now (the host closed, or failed), or null;
  // `timedOut(error)` hears of a call that waited `callTimeout` ms.
  constructor({ send, refusal, callTimeout, timedOut }) {
    this.#send = send;
    this.#refusal = refusal;
    this.#callTimeout = callTimeout;
    this.#timedOut = timedOut;
  }

  // A call to the child; resolves with its answer. An unbounded one waits
  // for as long as the child runs.
  call(name, { bounded = true } = {}) {
    const refusal = this.#refusal();
    if (refusal) return Promise.reject(refusal);
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      const call = { id, name, bounded, resolve, reject, timer: null };
      this.#pending.set(id, call);
      if (this.#answering) this.#bound(call);
      this.#send({ id, call: name });
    });
  }

  // The child's init has returned: it answers the calls from now on, and
  // their time limits run. A call made while init ran waited for init,
  // which has a limit of its own.
  answering() {
    this.#answering = true;
    for (const call of this.#pending.values()) this.#bound(call);
  }

  // The child's answer to a call: its 'result' or 'sdk' message.
  answer(message) {
    const call = this.#pending.get(message.id);
    if (!call) return;
    this.#pending.delete(message.id);
    clearTimeout(call.timer);
    call.resolve(message);
  }

  // The child failed or ended: until the next one answers, calls wait.
  rejectAll(error) {
    this.#answering = false;
    const pending = this.#pending;
    this.#pending = new Map();
    for (const { reject, timer } of pending.values()) {
      clearTimeout(timer);
      reject(error);
    }
  }

  // The call's time limit. Whether it still waits is judged after this
  // process has taken in what came from the child meanwhile: a timer that
  // fires late, after the app held up the event loop, must not miss an
  // answer that came in time and waits behind it.
  #bound(call) {
    if (call.timer || !call.bounded) return;
    call.timer = setTimeout(() => setImmediate(() => {
      if (this.#pending.get(call.id) !== call) return;
      this.#timedOut(errors.hostTimeout('callTimeout', this.#callTimeout, call.name));
    }), this.#callTimeout);
    call.timer.unref();
  }
}

module.exports = { HostCalls };
