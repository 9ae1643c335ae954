'use strict';
// The developer's build, as one meets it on a machine that lacks a part.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { isWindows, root, tempFolder } = require('./support');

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

// scripts/build.js in a package of its own whose targets build nothing, so
// that each run costs only node-gyp's configure and make.
function packageWithBuildScript(t) {
  const folder = tempFolder(t);
  const gyp = JSON.stringify({ targets: [{ target_name: 'nothing', type: 'none' }] });
  fs.mkdirSync(path.join(folder, 'scripts'));
  fs.mkdirSync(path.join(folder, 'simulator'));
  fs.copyFileSync(path.join(root, 'scripts', 'build.js'), path.join(folder, 'scripts', 'build.js'));
  fs.writeFileSync(path.join(folder, 'binding.gyp'), gyp);
  fs.writeFileSync(path.join(folder, 'simulator', 'binding.gyp'), gyp);
  return folder;
}

// A header folder that build.js takes for the running Node.js's (its
// version header) and in which node-gyp's configure fails (no common.gypi).
function brokenNodeDir(t) {
  const nodeDir = tempFolder(t);
  const headers = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  fs.mkdirSync(path.join(nodeDir, 'include', 'node'), { recursive: true });
  fs.copyFileSync(path.join(headers, 'node_version.h'), path.join(nodeDir, 'include', 'node', 'node_version.h'));
  return nodeDir;
}

test('a configure that failed is configured again by the next build, not taken as done', {
  timeout: 600000,
  skip: isWindows ? 'node-gyp runs on the build machine, not inside node.exe'
    : !fs.existsSync(path.join(path.dirname(process.execPath), '..', 'include', 'node', 'node_version.h')) &&
      'this Node.js ships no headers, and node-gyp would download them',
}, async (t) => {
  // npm's own settings would steer node-gyp; each case gives its own.
  const base = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  const cases = [
    {
      name: 'a header folder in which configure fails',
      break: (folder, env) => { env.npm_config_nodedir = brokenNodeDir(t); },
      mend: (folder, env) => { delete env.npm_config_nodedir; },
    },
    {
      name: 'a binding.gyp that gyp cannot read',
      break: (folder) => fs.appendFileSync(path.join(folder, 'binding.gyp'), ' not gyp'),
      mend: (folder) => fs.writeFileSync(path.join(folder, 'binding.gyp'),
        JSON.stringify({ targets: [{ target_name: 'nothing', type: 'none' }] })),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const folder = packageWithBuildScript(t);
      const env = { ...base };
      const build = () => {
        const result = spawnSync(process.execPath, [path.join(folder, 'scripts', 'build.js')],
          { env, timeout: 120000, killSignal: 'SIGKILL' });
        return { status: result.status, stderr: result.stderr.toString() };
      };
      assert.equal(build().status, 0, 'the first build');
      c.break(folder, env);
      for (const run of ['the build that breaks', 'the build after it']) {
        const { status, stderr } = build();
        assert.notEqual(status, 0, run);
        assert.match(stderr, /configure error/, run);
      }
      c.mend(folder, env);
      const { status, stderr } = build();
      assert.equal(status, 0, stderr);
    });
  }
});
