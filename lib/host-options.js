'use strict';
// The options of open(): a wrong one is a programming error, thrown at once
// with the code and the words that Node's own functions use for theirs;
// then the problems of the options that no start of the child gets past.
const fs = require('fs');
const path = require('path');
const util = require('util');
const errors = require('./host-errors');
const { sdkFileName } = require('./sdk-file-name');

// How long a call to the child, and its init, may take before the child is
// taken as hung: far more than either takes on a slow machine, or under
// Wine, where a start takes seconds.
const defaultTimeouts = Object.freeze({ callTimeout: 10000, initTimeout: 60000 });
// The longest delay that a Node timer keeps.
const maxTimeoutMs = 2 ** 31 - 1;

// What a value is, in the words of Node's own messages.
function received(value) {
  if (value === null || value === undefined) return `Received ${value}`;
  if (typeof value === 'function') return `Received function ${value.name}`;
  if (typeof value === 'object') {
    return value.constructor && value.constructor.name
      ? `Received an instance of ${value.constructor.name}`
      : `Received ${util.inspect(value, { depth: -1 })}`;
  }
  let shown = util.inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return `Received type ${typeof value} (${shown})`;
}

function kind(name) {
  return name.includes('.') ? 'property' : 'argument';
}

function invalidType(name, expected, value) {
  const error = new TypeError(`The "${name}" ${kind(name)} must be ${expected}. ${received(value)}`);
  error.code = 'ERR_INVALID_ARG_TYPE';
  return error;
}

function invalidValue(name, value, reason) {
  const error = new TypeError(`The ${kind(name)} '${name}' ${reason}. Received ${util.inspect(value)}`);
  error.code = 'ERR_INVALID_ARG_VALUE';
  return error;
}

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// The options with the defaults filled in; throws for a wrong one.
function checkOptions(options = {}) {
  if (!isObject(options)) throw invalidType('options', 'of type object', options);
  const { simulator, env, restart, node } = options;
  if (simulator !== undefined && typeof simulator !== 'string') {
    throw invalidType('options.simulator', 'of type string', simulator);
  }
  if (env !== undefined) {
    if (!isObject(env)) throw invalidType('options.env', 'of type object', env);
    for (const [name, value] of Object.entries(env)) {
      if (value !== undefined && typeof value !== 'string') {
        throw invalidType(`options.env.${name}`, 'of type string', value);
      }
    }
  }
  if (node !== undefined && typeof node !== 'string') {
    throw invalidType('options.node', 'of type string', node);
  }
  if (restart !== undefined && typeof restart !== 'boolean') {
    throw invalidType('options.restart', 'of type boolean', restart);
  }
  const checked = { ...options, restart: restart === true };
  for (const [name, fallback] of Object.entries(defaultTimeouts)) {
    const value = options[name];
    if (value === undefined) {
      checked[name] = fallback;
      continue;
    }
    if (typeof value !== 'number') throw invalidType(`options.${name}`, 'of type number', value);
    if (!(value >= 1 && value <= maxTimeoutMs)) {
      throw invalidValue(`options.${name}`, value, `must be a number of milliseconds from 1 to ${maxTimeoutMs}`);
    }
  }
  return checked;
}

// Problems of the simulator option that no start of the child gets past.
// The simulator's library folder goes first on the library search path as
// one entry: a folder whose path holds the list's separator would be split
// there, and a piece of it searched relative to the current folder.
function simulatorProblem(simulator, simulatorDir) {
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
  if (simulatorDir.includes(path.delimiter)) return errors.simulatorLibraryDirProblem(simulatorDir);
  const library = path.join(simulatorDir, sdkFileName);
  return fs.existsSync(library) ? null : errors.simulatorNotBuilt(library);
}

module.exports = { checkOptions, defaultTimeouts, simulatorProblem };
