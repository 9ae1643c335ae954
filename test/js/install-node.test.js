'use strict';
// `usbkey install-node` against tarballs written here, with no network: the
// right node.exe lands where the host finds it; anything else fails and
// leaves nothing behind.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { childRuntime, userNodeDir } = require('../../lib/host-node');
const { installNode } = require('../../lib/install-node');
const windowsNode = require('../../scripts/windows-node.json');
const { root, spawnSync, tempFolder, test } = require('./support');

const tool = path.join(root, 'bin', 'usbkey.js');

// A tar entry: a ustar header and the data padded to 512 bytes. `type` 'x'
// is a pax header whose path replaces the next entry's name.
function tarEntry(name, data, type = '0') {
  const header = Buffer.alloc(512);
  header.write(name.slice(0, 100), 0, 'utf8');
  header.write('0000644\0', 100, 'latin1');
  header.write(`${data.length.toString(8).padStart(11, '0')}\0`, 124, 'latin1');
  header.write('00000000000\0', 136, 'latin1');
  header.write(type, 156, 'latin1');
  header.write('ustar\0' + '00', 257, 'latin1');
  header.fill(0x20, 148, 156);
  let sum = 0;
  for (const byte of header) sum += byte;
  header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 'latin1');
  const padding = Buffer.alloc((512 - (data.length % 512)) % 512);
  return Buffer.concat([header, data, padding]);
}

function paxPath(name) {
  const record = (length) => `${length} path=${name}\n`;
  let length = record(0).length;
  while (record(length).length !== length) length = record(length).length;
  return Buffer.from(record(length));
}

// A 32-bit Windows program as far as its machine field, with a body so that
// it spans several blocks.
const fakeNodeExe = Buffer.concat([Buffer.from('MZ'), Buffer.alloc(62), Buffer.from('PE\0\0\x4c\x01'),
  crypto.randomBytes(3000)]);
fakeNodeExe.writeUInt32LE(64, 0x3c);
const fakeSha256 = crypto.createHash('sha256').update(fakeNodeExe).digest('hex');
const pin = { ...windowsNode, sha256: fakeSha256 };

function writeTarball(folder, name, entries) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, zlib.gzipSync(Buffer.concat([...entries, Buffer.alloc(1024)])));
  return file;
}

// What a folder holds, every level.
const contents = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder, { recursive: true }).sort() : null);

test('install-node puts the node.exe of a tarball with the right SHA-256 where the host finds it', async (t) => {
  const folder = tempFolder(t);
  const local = path.join(folder, 'local');
  const env = { LOCALAPPDATA: local };
  // npm's own tarballs: the package.json first, a long name in a pax header.
  const tarball = writeTarball(folder, 'node-win-x86.tgz', [
    tarEntry('package/package.json', Buffer.from('{"name":"node-win-x86","cpu":"x86"}')),
    tarEntry('PaxHeader', paxPath('package/bin/node.exe'), 'x'),
    tarEntry('package/bin/truncated-name', fakeNodeExe),
  ]);
  const first = await installNode({ tarball, env, pin });
  const installed = path.join(userNodeDir({ env, platform: 'win32' }), 'node.exe');
  assert.deepEqual(first, { file: installed, installed: true });
  assert.deepEqual(fs.readFileSync(installed), fakeNodeExe);
  assert.deepEqual(contents(path.dirname(installed)), ['node.exe']);
  // The host of a 64-bit Windows app finds it with no option and no USBKEY_NODE.
  assert.deepEqual(childRuntime({ env, platform: 'win32', arch: 'x64', execPath: 'C:\\app\\node.exe' }),
    { execPath: installed, arch: 'ia32', relay: true });
  // Once it is there, nothing is fetched or written again.
  assert.deepEqual(await installNode({ tarball: path.join(folder, 'nowhere.tgz'), env, pin }),
    { file: installed, installed: false });
  // --dir: where an app that ships node.exe wants it.
  const dir = path.join(folder, 'app', 'resources');
  assert.deepEqual(await installNode({ tarball, dir, env, pin }), { file: path.join(dir, 'node.exe'), installed: true });
});

test('the README names the per-user folder of the pinned version', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  assert.ok(readme.includes(`%LOCALAPPDATA%\\usbkey-addon\\node\\${windowsNode.version}\\node.exe`));
});

test('install-node fails with what was wrong, and leaves nothing behind', async (t) => {
  const folder = tempFolder(t);
  const otherExe = Buffer.from(fakeNodeExe);
  otherExe[100] ^= 1;
  const tarballs = {
    'another node.exe': writeTarball(folder, 'other.tgz', [tarEntry('package/bin/node.exe', otherExe)]),
    'no node.exe': writeTarball(folder, 'empty.tgz', [tarEntry('package/bin/node', fakeNodeExe)]),
    'a cut tarball': (() => {
      const file = path.join(folder, 'cut.tgz');
      const tar = tarEntry('package/bin/node.exe', fakeNodeExe);
      fs.writeFileSync(file, zlib.gzipSync(tar.subarray(0, 2048)));
      return file;
    })(),
    'no gzip': path.join(root, 'package.json'),
    'no file': path.join(folder, 'missing.tgz'),
  };
  const messages = {
    'another node.exe': /has SHA-256 [0-9a-f]{64}, not the [0-9a-f]{64} of node-win-x86/,
    'no node.exe': /has no package\/bin\/node\.exe/,
    'a cut tarball': /ends inside a file/,
    'no gzip': /is not a gzipped tarball/,
    'no file': /ENOENT/,
  };
  // A folder that is there already keeps what it had; folders that were made
  // for node.exe go again.
  const existing = path.join(folder, 'existing');
  fs.mkdirSync(existing);
  fs.writeFileSync(path.join(existing, 'app.exe'), 'the app');
  for (const [what, tarball] of Object.entries(tarballs)) {
    for (const dir of [path.join(folder, 'new', 'deeper'), existing]) {
      await assert.rejects(installNode({ tarball, dir, pin }), messages[what], `${what} into ${dir}`);
      assert.equal(contents(path.join(folder, 'new')), null, what);
      assert.deepEqual(contents(existing), ['app.exe'], what);
    }
  }
  // The real pin: a tarball of anything else is refused by the tool itself.
  const dir = path.join(folder, 'tool');
  const result = spawnSync(process.execPath, [tool, 'install-node', '--tarball', tarballs['another node.exe'], '--dir', dir]);
  assert.equal(result.status, 1);
  assert.match(result.stderr.toString(), new RegExp(`^usbkey: .*not the ${windowsNode.sha256} of node-win-x86 ${windowsNode.version}[^\n]*\n$`));
  assert.equal(fs.existsSync(dir), false);
});

test('install-node fetches node-win-x86 at the pinned version with the npm that runs it', async (t) => {
  const folder = tempFolder(t);
  const tarball = writeTarball(folder, 'fixture.tgz', [tarEntry('package/bin/node.exe', fakeNodeExe)]);
  // An npm that records its command line and its settings, then packs the
  // fixture, or fails as npm does offline.
  const npm = path.join(folder, 'npm-cli.js');
  const record = path.join(folder, 'npm-args.json');
  fs.writeFileSync(npm, `
    const fs = require('fs');
    fs.writeFileSync(${JSON.stringify(record)}, JSON.stringify({ args: process.argv.slice(2), cwd: process.cwd(),
      registry: process.env.npm_config_registry }));
    if (process.env.FAKE_NPM_FAILS) { console.error('npm error code ENOTFOUND'); process.exit(1); }
    fs.copyFileSync(${JSON.stringify(tarball)}, 'node-win-x86-${windowsNode.version}.tgz');`);
  const env = { ...process.env, npm_execpath: npm, npm_config_registry: 'http://registry.invalid/' };
  const dir = path.join(folder, 'node');
  assert.deepEqual(await installNode({ dir, env, pin }), { file: path.join(dir, 'node.exe'), installed: true });
  const { args, cwd, registry } = JSON.parse(fs.readFileSync(record, 'utf8'));
  assert.deepEqual(args, ['pack', `node-win-x86@${windowsNode.version}`, '--silent']);
  assert.equal(registry, 'http://registry.invalid/');
  // The download's folder is gone.
  assert.equal(fs.existsSync(cwd), false);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'node.exe')), fakeNodeExe);

  const failing = path.join(folder, 'failing');
  await assert.rejects(installNode({ dir: failing, env: { ...env, FAKE_NPM_FAILS: '1' }, pin }),
    /npm could not fetch node-win-x86@[\d.]+ \(npm error code ENOTFOUND\); .*"usbkey install-node --tarball FILE"/);
  assert.equal(fs.existsSync(failing), false);
  assert.equal(fs.existsSync(JSON.parse(fs.readFileSync(record, 'utf8')).cwd), false);
});
