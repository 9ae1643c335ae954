'use strict';
// npm rebuild in an app, offline: each rebuild is configured for what it
// was asked for (the Node.js that runs it, --target, a header folder),
// whatever the build before it was for.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { appWith, nodeDirs, npm, tempFolder } = require('./support');

function configured(installed) {
  const text = fs.readFileSync(path.join(installed, 'build', 'config.gypi'), 'utf8');
  return JSON.parse(text.replace(/^#.*$/gm, '')).variables;
}

// Whether build/Release/addon.node loads in the Node.js at `node`. A
// child that hangs is ended: a test blocked in spawnSync cannot time out.
function loadsIn(node, installed) {
  const result = spawnSync(node, ['-e', `require(${JSON.stringify(path.join(installed, 'build', 'Release', 'addon.node'))})`],
    { timeout: 60000, killSignal: 'SIGKILL' });
  return result.status === 0 ? 'loads' : result.stderr.toString().match(/NODE_MODULE_VERSION \d+/)?.[0] ?? result.stderr.toString();
}

test('npm rebuild configures afresh for another target and back', async (t) => {
  const { app, installed } = appWith(t, ['--ignore-scripts']);
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  const abi = (version) => Number(/^#define NODE_MODULE_VERSION (\d+)\s*$/m.exec(fs.readFileSync(
    path.join(nodeDirs[version], 'include', 'node', 'node_version.h'), 'latin1'))[1]);
  const others = Object.keys(nodeDirs).filter((version) => abi(version) !== Number(process.versions.modules));
  assert.ok(others.length >= 2, 'two other Node.js versions are needed');
  const [other, third] = others;
  const otherNode = path.join(nodeDirs[other], 'bin', 'node');

  // Headers of `third` where node-gyp keeps downloaded ones, so that a
  // build for it needs no network.
  const devDir = tempFolder(t, 'devdir');
  fs.cpSync(path.join(nodeDirs[third], 'include'), path.join(devDir, third, 'include'), { recursive: true });
  fs.writeFileSync(path.join(devDir, third, 'installVersion'), '11\n');

  const steps = [
    { name: 'for the running Node.js', args: [], abi: Number(process.versions.modules), loads: process.execPath },
    { name: `--target=${other} with its headers`, args: [`--target=${other}`, `--nodedir=${nodeDirs[other]}`], abi: abi(other), loads: otherNode, refuses: process.execPath },
    { name: 'for the running Node.js again', args: [], abi: Number(process.versions.modules), loads: process.execPath, refuses: otherNode },
    {
      name: `--target=${third} with a header folder for ${other} in npm's config`,
      args: [`--target=${third}`, `--devdir=${devDir}`],
      env: { npm_config_nodedir: nodeDirs[other] },
      abi: abi(third),
      nodedir: path.join(devDir, third),
      loads: path.join(nodeDirs[third], 'bin', 'node'),
    },
  ];
  for (const step of steps) {
    await t.test(step.name, () => {
      npm(['rebuild', 'usbkey-addon', ...step.args], { cwd: app, env: { ...env, ...step.env } });
      const variables = configured(installed);
      assert.equal(variables.node_module_version, step.abi);
      if (step.nodedir) assert.equal(variables.nodedir, step.nodedir);
      assert.equal(loadsIn(step.loads, installed), 'loads');
      if (step.refuses) assert.match(loadsIn(step.refuses, installed), /NODE_MODULE_VERSION \d+/);
    });
  }
});
