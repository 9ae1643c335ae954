'use strict';
// Following the key data of a ready child: it is asked for the key data
// after every trace line that may mean a change, once more a little later,
// and every so often when the trace shows nothing. Each value that differs
// from the last one is one 'change'.
const protocol = require('./protocol');

class HostFollow {
  // The addon's cache starts empty; an empty cache at start is no change.
  #lastValue = '';
  #read;
  #changed;
  #timings;
  // Both run while a child is ready, and only then.
  #poll = null;
  #recheck = null;
  #reading = false;
  #readAgain = false;

  // `read()` asks the child for the key data and reports what it answers;
  // `changed(value)` tells the app of a new value.
  constructor({ read, changed, timings }) {
    this.#read = read;
    this.#changed = changed;
    this.#timings = timings;
  }

  // A value of the key data from the child: its ready message's, or the
  // answer to a read or a clear.
  report(value) {
    if (typeof value !== 'string' || value === this.#lastValue) return;
    this.#lastValue = value;
    this.#changed(value);
  }

  // From a child's ready until it ends or the host closes.
  start() {
    this.stop();
    // In case a change left no line that could be read.
    this.#poll = setInterval(() => this.#refresh(), this.#timings.pollMs);
    this.#poll.unref();
  }

  stop() {
    clearInterval(this.#poll);
    clearTimeout(this.#recheck);
    this.#poll = null;
    this.#recheck = null;
  }

  // A leave empties the cache just after its line is written, so the key
  // data is asked for again a little later.
  traceLine(line) {
    if (!this.#poll || !protocol.changesKeyData(line)) return;
    this.#refresh();
    clearTimeout(this.#recheck);
    this.#recheck = setTimeout(() => this.#refresh(), this.#timings.recheckMs);
    this.#recheck.unref();
  }

  // Asks for the key data now; when a read is already on its way, once more
  // after it, as that one may have been answered before the change.
  #refresh() {
    if (this.#reading) {
      this.#readAgain = true;
      return;
    }
    if (!this.#poll) return;
    this.#reading = true;
    this.#readAgain = false;
    this.#read().catch(() => {}).finally(() => {
      this.#reading = false;
      if (this.#readAgain) this.#refresh();
    });
  }
}

module.exports = { HostFollow };
