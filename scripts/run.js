'use strict';
// How the developer tools run the programs they need: in the checkout, with
// a message that names the package a missing program comes with.
//   run()       the command line and the program's output shown; a failure
//               ends the tool with it
//   passes()    its output shown, and whether it passed, for a tool that
//               goes on
//   capture()   its output kept, and shown only with its failure
const { spawn, spawnSync } = require('child_process');
const path = require('path');

const root = path.join(__dirname, '..');

// What provides each program that the tools run.
const providers = {
  cmake: 'CMake (Debian: apt-get install cmake). The C++ tests also need a C++17 compiler and ' +
    'GoogleTest (Debian: apt-get install g++ make googletest libgtest-dev)',
  'clang-format': 'clang-format 14 or later (Debian: apt-get install clang-format)',
  readelf: 'binutils (Debian: apt-get install binutils)',
  strip: 'binutils (Debian: apt-get install binutils)',
  'i686-w64-mingw32-strip': 'MinGW-w64 (Debian: apt-get install g++-mingw-w64-i686-posix)',
};

function missing(command) {
  return `${command} is not installed or not on PATH; it comes with ${providers[command] || command}.`;
}

function passes(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error && result.error.code === 'ENOENT') {
    console.error(missing(command));
    return false;
  }
  return result.status === 0;
}

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  if (!passes(command, args, options)) {
    console.error(`${path.basename(command)} ${args.join(' ')} failed`);
    process.exit(1);
  }
}

function capture(command, args, options = {}) {
  return new Promise((resolve, reject) => {
    let output = '';
    const child = spawn(command, args, { cwd: root, ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('error', (error) => reject(error.code === 'ENOENT' ? new Error(missing(command)) : error));
    child.on('close', (status) => (status === 0 ? resolve(output)
      : reject(new Error(`${command} ${args.join(' ')} failed (${status}) in ${options.cwd || root}:\n${output}`))));
  });
}

module.exports = { capture, passes, root, run };
