'use strict';
// Checks the sources with the tools, without changing them: the C and C++
// files of the addon, the simulator, the tests and the benchmark against
// .clang-format, and the JavaScript with ESLint (eslint.config.js). Fix what
// clang-format reports with `clang-format -i <file>`.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const nativeFolders = ['src', 'simulator', 'test', 'bench'];
const nativeFile = /\.(c|cc|cpp|h|hpp)$/;
// Build output inside those folders.
const skipped = new Set([path.join('simulator', 'build')]);

function nativeFiles(folder) {
  return fs.readdirSync(path.join(root, folder), { withFileTypes: true }).flatMap((entry) => {
    const relative = path.join(folder, entry.name);
    if (entry.isDirectory()) return skipped.has(relative) ? [] : nativeFiles(relative);
    return nativeFile.test(entry.name) ? [relative] : [];
  });
}

// Runs a tool and returns whether it passed; says where a missing one
// comes from.
function run(command, args, provider) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error && result.error.code === 'ENOENT') {
    console.error(`${command} is not installed or not on PATH; it comes with ${provider}.`);
    return false;
  }
  return result.status === 0;
}

// ESLint's command, as its package names it: a devDependency.
function eslintCommand() {
  try {
    const manifest = require.resolve('eslint/package.json');
    return path.join(path.dirname(manifest), require(manifest).bin.eslint);
  } catch {
    console.error('ESLint is not installed; it comes with this package\'s devDependencies (npm install).');
    return null;
  }
}

const files = nativeFolders.flatMap(nativeFiles).sort();
const formatted = run('clang-format', ['--dry-run', '--Werror', ...files],
  'clang-format 14 or later (Debian: apt-get install clang-format)');
if (formatted) console.log(`clang-format: ${files.length} files as .clang-format has them`);

const eslint = eslintCommand();
const linted = eslint !== null && run(process.execPath, [eslint, '.'], 'Node.js');
if (linted) console.log('eslint: no findings');
process.exit(formatted && linted ? 0 : 1);
