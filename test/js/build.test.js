'use strict';
// The developer's build, as one meets it on a machine that lacks a part.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { isWindows, root } = require('./support');

test('without GoogleTest\'s sources the C++ tests\' configure names the package to install', {
  skip: isWindows && 'CMake configures on the build machine, not inside node.exe',
}, (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-build-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const noSources = path.join(folder, 'googletest');
  fs.mkdirSync(noSources);
  const result = spawnSync('cmake', ['-S', root, '-B', path.join(folder, 'build'),
    `-DGOOGLETEST_SOURCE_DIR=${noSources}`, '-DUSBKEY_NODE_MODULES=OFF'], { timeout: 120000 });
  const stderr = result.stderr.toString().replace(/\s+/g, ' ');
  assert.equal(result.status, 1, stderr);
  assert.match(stderr, new RegExp(`GoogleTest's sources are not in ${noSources.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}; ` +
    'the C\\+\\+ tests build them\\. Install them \\(Debian: apt-get install googletest\\)'));
  assert.doesNotMatch(stderr, /\(add_subdirectory\)/);
});

test('the SDK\'s file name is the same in the JavaScript and in the addon, on each system', () => {
  const { sdkFileNameOn } = require('../../lib/sdk-file-name');
  const names = (file) => [...fs.readFileSync(path.join(root, 'src', file), 'utf8')
    .matchAll(/^const char kSdkLibraryName\[\] = "([^"]+)";$/gm)].map((match) => match[1]);
  // platform_posix.cc names macOS's first, then every other system's.
  assert.deepEqual(names('platform_win.cc'), [sdkFileNameOn('win32')]);
  assert.deepEqual(names('platform_posix.cc'), [sdkFileNameOn('darwin'), sdkFileNameOn('linux')]);
});
