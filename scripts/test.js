'use strict';
// Runs every test on this system: the C++ tests of the addon's core through
// the native workflow preset, then the JavaScript tests against
// build/Release/addon.node. The Win32 tests under Wine have their own
// script, scripts/test-win32.sh.
const fs = require('fs');
const path = require('path');
const { root, run, runWorkflow } = require('./native-build');

// The module is built every time (incrementally), so that the tests never
// run against one older than its sources.
run(process.execPath, [path.join(__dirname, 'build.js')]);
runWorkflow('native');
// The declarations, compiled as an app compiles them, with TypeScript 5
// and the newest one.
run(process.execPath, [path.join(__dirname, 'test-types.js')]);
// Each test has its own bound (test/js/support.js); this one ends a test
// file that outlasts every bound of its tests together, whatever holds it.
run(process.execPath, ['--test', '--test-timeout=300000', ...fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => path.join('test', 'js', name))]);
