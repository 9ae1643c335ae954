'use strict';
// Compiles what an app's developer writes against the package's
// declarations, the way they compile it: the README's quick start (each of
// its blocks, type-checked as JavaScript) and the files of test/types (right
// and wrong uses; each @ts-expect-error line must be an error). They
// sit in a temporary app whose node_modules holds the package's declaration
// files and @types/node; tsc runs there with --strict and --module nodenext
// and no `types` setting, with TypeScript 5 and with the newest one.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const compilers = ['typescript5', 'typescript-latest'];

// The code blocks of the README's quick start, each a file of the app: an
// ES module where it imports, CommonJS otherwise.
function quickStart() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const section = /^## Quick start\n([\s\S]*?)^## /m.exec(readme)[1];
  const blocks = [...section.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
  if (blocks.length === 0) throw new Error('the README\'s quick start has no js block');
  return blocks.map((code, index) => ({
    name: `quick-start-${index + 1}.${/^import /m.test(code) ? 'mjs' : 'js'}`,
    code,
  }));
}

// The app: the package as npm installs it (its package.json for the entry
// points, and the declaration files it ships), @types/node and what that
// needs, and the files to compile.
function makeApp(folder) {
  const modules = path.join(folder, 'node_modules');
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const installed = path.join(modules, pkg.name);
  fs.mkdirSync(installed, { recursive: true });
  for (const file of ['package.json', ...pkg.files.filter((name) => name.endsWith('.d.ts'))]) {
    fs.copyFileSync(path.join(root, file), path.join(installed, file));
  }
  for (const dependency of ['@types/node', 'undici-types']) {
    fs.cpSync(path.join(root, 'node_modules', dependency), path.join(modules, dependency), { recursive: true });
  }
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name: 'app', private: true }));
  const files = quickStart();
  const uses = path.join(root, 'test', 'types');
  for (const name of fs.readdirSync(uses).filter((file) => file.endsWith('.ts'))) {
    files.push({ name, code: fs.readFileSync(path.join(uses, name), 'utf8') });
  }
  for (const { name, code } of files) fs.writeFileSync(path.join(folder, name), code);
  return files.map(({ name }) => name);
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-types-'));
let failed = false;
try {
  const files = makeApp(folder);
  for (const compiler of compilers) {
    const dir = path.join(root, 'node_modules', compiler);
    const { bin, version } = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    const tsc = path.join(dir, bin.tsc);
    const args = ['--strict', '--module', 'nodenext', '--noEmit', '--allowJs', '--checkJs', ...files];
    console.log(`> tsc ${version} ${args.join(' ')}`);
    const result = spawnSync(process.execPath, [tsc, ...args], { cwd: folder, stdio: 'inherit' });
    if (result.status !== 0) failed = true;
  }
} finally {
  fs.rmSync(folder, { recursive: true, force: true });
}
if (failed) process.exit(1);
