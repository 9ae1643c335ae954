'use strict';
// The host's calls to its child and their pending replies: each call has an
// id, the child's answer with that id settles it, and a child that fails or
// ends rejects every call still waiting for one.

class HostCalls {
  #nextId = 0;
  #pending = new Map();
  #send;
  #refusal;

  // `send(message)` hands a call to the child now running; `refusal()` is
  // the error that refuses a call now (the host closed, or failed), or null.
  constructor({ send, refusal }) {
    this.#send = send;
    this.#refusal = refusal;
  }

  // A call to the child; resolves with its answer.
  call(name) {
    const refusal = this.#refusal();
    if (refusal) return Promise.reject(refusal);
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject });
      this.#send({ id, call: name });
    });
  }

  // The child's answer to a call: its 'result' or 'sdk' message.
  answer(message) {
    const call = this.#pending.get(message.id);
    if (!call) return;
    this.#pending.delete(message.id);
    call.resolve(message);
  }

  rejectAll(error) {
    const pending = this.#pending;
    this.#pending = new Map();
    for (const { reject } of pending.values()) reject(error);
  }
}

module.exports = { HostCalls };
