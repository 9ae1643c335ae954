'use strict';
// Runs every test on this system: the C++ tests of the addon's core through
// the native workflow preset, then the JavaScript tests against
// build/Release/addon.node. The Win32 tests under Wine have their own
// script, scripts/test-win32.sh.
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { root, run, runWorkflow } = require('./native-build');
const { endTagged, tagVariable } = require('../test/js/processes');
const { checkVariable } = require('../test/js/host-check');

// The module is built every time (incrementally), so that the tests never
// run against one older than its sources.
run(process.execPath, [path.join(__dirname, 'build.js')]);
runWorkflow('native');
// The declarations, compiled as an app compiles them, with TypeScript 5
// and the newest one.
run(process.execPath, [path.join(__dirname, 'test-types.js')]);
// Every process of the run carries its tag, so that none outlives it.
const tag = `run-${crypto.randomBytes(6).toString('hex')}`;
const env = { ...process.env, [tagVariable]: tag };
// First whether a host can start at all: when none can, the host tests
// stop with this one reason instead of each waiting out its bound.
console.log('> whether a host can start');
const check = spawnSync(process.execPath, [path.join(root, 'test', 'js', 'host-check.js')], { env, encoding: 'utf8' });
const hostCheck = check.status === 0 && check.stdout.trim() ? check.stdout.trim() : `the host check failed: ${check.stderr}`;
if (hostCheck !== 'ok') console.error(hostCheck);
env[checkVariable] = hostCheck;
// Each test has its own bound (test/js/support.js); this one ends a test
// file that outlasts every bound of its tests together, whatever holds it.
// It grows with the load factor of the tests' bounds.
const fileTimeout = 300000 * (Number(process.env.USBKEY_TEST_LOAD_FACTOR) || 1);
const suites = spawnSync(process.execPath, ['--test', `--test-timeout=${fileTimeout}`, ...fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => path.join('test', 'js', name))], { cwd: root, env, stdio: 'inherit' });
const left = endTagged(tag);
if (left.length > 0) console.error(`ended ${left.length} processes that the tests left: ${left.join(' ')}`);
if (hostCheck !== 'ok') {
  console.error(hostCheck);
  process.exit(1);
}
process.exit(suites.status === null ? 1 : suites.status);
