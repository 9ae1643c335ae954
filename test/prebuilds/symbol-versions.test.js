'use strict';
// The check that keeps a Linux prebuilt module from needing a newer glibc,
// libstdc++ or libgcc_s than the oldest system supported: it reads what a
// module needs from each library and judges each version against the floor.
// The module and its two libraries are built here, with versions of their
// own, so that what the module needs does not depend on this system.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { aboveFloor } = require('../../tools/symbol-versions');

const floor = { GLIBC: '2.28', GLIBCXX: '3.4.25', CXXABI: '1.3.11', GCC: '7.0.0' };
// Each version that the module needs, from which library, and whether it is
// above the floor.
const needs = [
  // 2.3 is below 2.28 by number, above it as text.
  { library: 'libfirst.so', version: 'GLIBC_2.3', above: false },
  { library: 'libfirst.so', version: 'GLIBC_2.28', above: false },
  { library: 'libfirst.so', version: 'GLIBC_2.29', above: true },
  { library: 'libfirst.so', version: 'GLIBC_2.34', above: true },
  { library: 'libfirst.so', version: 'GLIBC_PRIVATE', above: true },
  { library: 'libfirst.so', version: 'OTHER_9.0', above: false },
  { library: 'libsecond.so', version: 'GLIBCXX_3.4.9', above: false },
  { library: 'libsecond.so', version: 'GLIBCXX_3.4.25', above: false },
  { library: 'libsecond.so', version: 'GLIBCXX_3.4.26', above: true },
  { library: 'libsecond.so', version: 'CXXABI_1.3.11', above: false },
  { library: 'libsecond.so', version: 'CXXABI_1.3.13', above: true },
  { library: 'libsecond.so', version: 'GCC_3.0', above: false },
  { library: 'libsecond.so', version: 'GCC_12.0.0', above: true },
];

function cc(args, cwd) {
  execFileSync('cc', ['-shared', '-fPIC', '-nostdlib', ...args], { cwd, stdio: ['ignore', 'ignore', 'inherit'] });
}

// A module that calls one function of each version in `needs`, from
// libraries that define each function under its version.
function buildModule(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-versions-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const functions = needs.map((need, index) => ({ ...need, name: `f${index}` }));
  for (const library of new Set(needs.map((need) => need.library))) {
    const own = functions.filter((f) => f.library === library);
    fs.writeFileSync(path.join(dir, `${library}.c`), own.map((f) => `void ${f.name}(void) {}\n`).join(''));
    fs.writeFileSync(path.join(dir, `${library}.map`), own.map((f) => `${f.version} { global: ${f.name}; };\n`).join(''));
    cc([`-Wl,--version-script=${library}.map`, `-Wl,-soname,${library}`, '-o', library, `${library}.c`], dir);
  }
  fs.writeFileSync(path.join(dir, 'module.c'), [
    ...functions.map((f) => `void ${f.name}(void);\n`),
    `void use(void) { ${functions.map((f) => `${f.name}();`).join(' ')} }\n`,
  ].join(''));
  cc(['-o', 'module.so', 'module.c', '-L.', '-l:libfirst.so', '-l:libsecond.so'], dir);
  return path.join(dir, 'module.so');
}

test('a module\'s needed versions above the floor are found in each library it needs', (t) => {
  const module = buildModule(t);
  const expected = needs.filter((need) => need.above).map(({ library, version }) => `${library} ${version}`);
  assert.deepEqual(aboveFloor(module, floor).sort(), expected.sort());
});
