'use strict';
// Runs every test on this system: the C++ tests of the addon's core through
// CTest, then the JavaScript tests against build/Release/addon.node. The
// Win32 tests under Wine have their own script, scripts/test-win32.sh.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const nativeBuild = path.join(root, 'out', 'native');
const nodeInclude = path.resolve(path.dirname(process.execPath), '..', 'include', 'node');

function run(command, args, options = {}) {
  console.log(`> ${command} ${args.join(' ')}`);
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) process.exit(result.status === null ? 1 : result.status);
}

if (!fs.existsSync(path.join(root, 'build', 'Release', 'addon.node'))) {
  run(process.execPath, [path.join(__dirname, 'build.js')]);
}
run('cmake', ['-S', root, '-B', nativeBuild, `-DUSBKEY_NODE_INCLUDE_DIR=${nodeInclude}`]);
run('cmake', ['--build', nativeBuild, '--parallel']);
run('ctest', ['--test-dir', nativeBuild, '--output-on-failure', '--parallel', '4']);
run(process.execPath, ['--test', ...fs.readdirSync(path.join(root, 'test', 'js'))
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => path.join('test', 'js', name))]);
