'use strict';
// The package as a JavaScript developer uses it: the entry point, the
// module it loads, the host's choice of the simulator, and the documents
// and versions that describe it. The tool's tests are in cli.test.js.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const {
  isWindows, nativeBuild, packageCopy, root, simulatorDir, spawnSync, tempFolder, test, testedAddon,
} = require('./support');
const { test: hostTest } = require('./host-support');

// The module that the entry point loads.
const entryModule = require('../../lib/addon-path').addonPath(root);
const { sdkFileName } = require('../../lib/sdk-file-name');

test('the entry point exports the addon object itself, also when loaded again', () => {
  const result = spawnSync(process.execPath, ['-e', `
    const entry = require(${JSON.stringify(root)});
    const addon = require(${JSON.stringify(entryModule)});
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    const again = require(${JSON.stringify(root)});
    console.log(entry === addon, again === entry, Object.keys(entry).join());`]);
  assert.equal(result.stdout.toString(), 'true true init,getUsbData,ClearCacheData\n',
    result.stderr.toString());
});

test('named imports from an ES module', (t) => {
  const folder = tempFolder(t);
  const file = path.join(folder, 'app.mjs');
  const entry = JSON.stringify(pathToFileURL(path.join(root, 'index.js')).href);
  fs.writeFileSync(file, `
    import { init, getUsbData, ClearCacheData } from ${entry};
    import addon from ${entry};
    console.log([init, getUsbData, ClearCacheData].map((f) => f === addon[f.name]).join());`);
  const result = spawnSync(process.execPath, [file]);
  assert.equal(result.stdout.toString(), 'true,true,true\n', result.stderr.toString());
});

test('loading the package on a worker thread fails with a code, and points to the host', () => {
  const result = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('worker_threads');
    new Worker(${JSON.stringify(`require(${JSON.stringify(root)})`)}, { eval: true })
      .on('error', (error) => console.log(error.code, error.message));`]);
  assert.match(result.stdout.toString(),
    /^ERR_USBKEY_NOT_MAIN_THREAD usbkey-addon can only be loaded on the main thread: .* or open it on this worker with require\('usbkey-addon\/host'\)/);
});

test('a package without its built module says how to build it', (t) => {
  const copy = packageCopy(t);
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`]);
  assert.match(result.stderr.toString(), /usbkey-addon is not built: .*addon\.node is missing\. Build it with "npm rebuild usbkey-addon"/);
});

// A copy of the entry point beside `module` as its build/Release/addon.node.
function packageWith(t, writeModule) {
  const copy = packageCopy(t);
  fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
  writeModule(path.join(copy, 'build', 'Release', 'addon.node'));
  return spawnSync(process.execPath, ['-e', `require(${JSON.stringify(copy)})`]).stderr.toString();
}

test('a module that cannot load says why and what to do', async (t) => {
  // The first bytes of a 32-bit ELF file: Linux refuses it for its class,
  // Windows as not a valid Win32 application.
  const elf32 = Buffer.alloc(64);
  Buffer.from([0x7F, 0x45, 0x4C, 0x46, 1, 1, 1]).copy(elf32);
  const cases = [
    {
      name: 'built for another Node.js version',
      write: (file) => fs.copyFileSync(path.join(nativeBuild, 'node', 'other_abi.node'), file),
      message: /usbkey-addon was built for another Node\.js or Electron version .* "npm rebuild usbkey-addon"/,
    },
    {
      name: 'built for another architecture',
      write: (file) => fs.writeFileSync(file, elf32),
      message: /usbkey-addon was built for another architecture than this \w+ runtime\. .*--arch=ia32/,
    },
    {
      name: 'a module that registers nothing',
      write: (file) => fs.copyFileSync(path.join(nativeBuild, 'node', 'unregistered.node'), file),
      message: /addon\.node did not register itself with Node\.js: it is not a build of usbkey-addon/,
    },
  ];
  for (const { name, write, message } of cases) {
    await t.test(name, (t) => assert.match(packageWith(t, write), message));
  }
});

test('the entry point loads the module that fits this runtime', async (t) => {
  // Modules are laid out as an installed package holds them: build/Release
  // with the ABI and architecture that config.gypi records, and prebuilt
  // modules named with node-gyp-build's tags. `otherAbi` loads nowhere.
  const abi = process.versions.modules;
  const tuple = `${process.platform}-${process.arch}`;
  const otherAbi = path.join(nativeBuild, 'node', 'other_abi.node');
  const config = (moduleVersion, arch = process.arch) =>
    `# written by node-gyp\n${JSON.stringify({ variables: { node_module_version: moduleVersion, target_arch: arch } })}\n`;
  const cases = [
    {
      name: 'a build for another ABI does not hide the prebuilt module that fits',
      build: { module: otherAbi, config: config(1) },
      prebuilds: { [`node.abi${abi}.node`]: testedAddon },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build for another architecture does not either',
      build: { module: otherAbi, config: config(Number(abi), 'mips') },
      prebuilds: { [`node.abi${abi}.node`]: testedAddon },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build that no config.gypi describes does not either',
      build: { module: otherAbi },
      prebuilds: { [`node.abi${abi}.node`]: testedAddon },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'a build for this runtime comes before any prebuilt module',
      build: { module: testedAddon, config: config(Number(abi)) },
      prebuilds: { [`node.abi${abi}.node`]: otherAbi },
      loads: 'build/Release/addon.node',
    },
    {
      name: 'prebuilt modules for other ABIs, runtimes and libcs are passed over',
      prebuilds: {
        'node.abi1.node': otherAbi,
        [`electron.abi${abi}.node`]: otherAbi,
        [`node.abi${abi}.musl.node`]: otherAbi,
        [`node.abi${abi}.node`]: testedAddon,
      },
      loads: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    {
      name: 'with none that fits, the module is not built',
      prebuilds: { 'node.abi1.node': otherAbi },
      fails: /usbkey-addon is not built: no prebuilt module fits .* ABI \d+, and .*addon\.node is missing/,
    },
  ];
  for (const { name, build, prebuilds, loads, fails } of cases) {
    await t.test(name, (t) => {
      const copy = packageCopy(t);
      if (build) {
        fs.mkdirSync(path.join(copy, 'build', 'Release'), { recursive: true });
        fs.copyFileSync(build.module, path.join(copy, 'build', 'Release', 'addon.node'));
        if (build.config) fs.writeFileSync(path.join(copy, 'build', 'config.gypi'), build.config);
      }
      fs.mkdirSync(path.join(copy, 'prebuilds', tuple), { recursive: true });
      for (const [file, from] of Object.entries(prebuilds)) {
        fs.copyFileSync(from, path.join(copy, 'prebuilds', tuple, file));
      }
      const result = spawnSync(process.execPath, ['-e', `
        const entry = require(${JSON.stringify(copy)});
        const file = Object.keys(require.cache).find((name) => name.endsWith('.node'));
        console.log(require('path').relative(${JSON.stringify(copy)}, file).split(require('path').sep).join('/'));
        console.log(Object.keys(entry).join());`]);
      if (fails) {
        assert.match(result.stderr.toString(), fails);
      } else {
        assert.equal(result.stdout.toString(), `${loads}\ninit,getUsbData,ClearCacheData\n`,
          result.stderr.toString());
      }
    });
  }
});

hostTest('the host loads the simulator built for its child\'s architecture before the prebuilt one', async (t) => {
  // An installed package as `npm rebuild` leaves it: a simulator built
  // here, with the architecture that its config.gypi records, and the
  // prebuilt one for the child's architecture. The one that must not load
  // is a file that is no library, so that the host fails if it takes it.
  const other = process.arch === 'ia32' ? 'x64' : 'ia32';
  const cases = [
    { name: 'built for the child\'s architecture: the built one', builtArch: process.arch, loads: 'built' },
    { name: `built for ${other}: the prebuilt one`, builtArch: other, loads: 'prebuilt' },
  ];
  const shipped = require('../../package.json').files.filter((file) => file !== 'prebuilds/');
  const tuple = `${process.platform}-${process.arch}`;
  for (const { name, builtArch, loads } of cases) {
    await t.test(name, async (t) => {
      // The host is closed before the folders go: Windows removes no
      // library that a process has loaded.
      let key = null;
      t.after(() => key && key.close());
      const copy = tempFolder(t);
      for (const file of ['package.json', ...shipped].filter((entry) => fs.existsSync(path.join(root, entry)))) {
        fs.cpSync(path.join(root, file), path.join(copy, file), { recursive: true });
      }
      fs.cpSync(path.join(root, 'node_modules', 'node-gyp-build'),
        path.join(copy, 'node_modules', 'node-gyp-build'), { recursive: true });
      fs.mkdirSync(path.join(copy, 'prebuilds', tuple), { recursive: true });
      fs.copyFileSync(testedAddon, path.join(copy, 'prebuilds', tuple, `node.abi${process.versions.modules}.node`));
      const folders = {
        built: path.join(copy, 'simulator', 'build', 'Release'),
        prebuilt: path.join(copy, 'prebuilds', tuple, 'simulator'),
      };
      for (const [which, folder] of Object.entries(folders)) {
        fs.mkdirSync(folder, { recursive: true });
        if (which === loads) fs.copyFileSync(path.join(simulatorDir, sdkFileName), path.join(folder, sdkFileName));
        else fs.writeFileSync(path.join(folder, sdkFileName), 'not a library');
      }
      fs.writeFileSync(path.join(copy, 'simulator', 'build', 'config.gypi'),
        `# written by node-gyp\n${JSON.stringify({ variables: { target_arch: builtArch } })}\n`);

      const keys = tempFolder(t);
      fs.writeFileSync(path.join(keys, 'E'), `${loads} simulator`);
      key = require(path.join(copy, 'host.js')).open({ simulator: keys });
      await key.ready;
      assert.equal(await key.read(), `${loads} simulator`);
    });
  }
});


// The files that a Markdown document's relative links point to.
function relativeLinks(document) {
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  return [...text.matchAll(/\]\(([^)\s]+)\)/g)].map(([, target]) => target)
    .filter((target) => !/^([a-z][a-z+.-]*:|#)/i.test(target))
    .map((target) => path.posix.normalize(path.posix.join(path.posix.dirname(document), target.replace(/#.*$/, ''))));
}

// The paths a Markdown document points to: its relative links, and the code
// spans outside fenced blocks that name a path: one under a top-level entry
// of the repository, or a file name beside a document in a subfolder.
function namedPaths(document, topLevel) {
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  const folder = path.posix.dirname(document);
  const names = new Set();
  for (const link of relativeLinks(document)) names.add(link);
  for (const [, span] of text.matchAll(/`([^`\s]+)`/g)) {
    if (topLevel.has(span.split('/')[0]) && (span.includes('/') || /\.\w+$/.test(span))) {
      names.add(span);
    } else if (folder !== '.' && /^[\w-]+\.\w+$/.test(span)) {
      names.add(path.posix.join(folder, span));
    }
  }
  return [...names];
}

// The links to a heading ("file#anchor" or "#anchor") whose document has no
// heading of that anchor, as the repository page makes anchors of headings.
function brokenAnchors(document) {
  const slug = (heading) => heading.trim().toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-');
  const headings = (file) => new Set(fs.readFileSync(path.join(root, file), 'utf8')
    .replace(/^```[^]*?^```$/gm, '').split('\n').filter((line) => /^#{1,6} /.test(line))
    .map((line) => slug(line.replace(/^#+ /, ''))));
  const text = fs.readFileSync(path.join(root, document), 'utf8').replace(/^```[^]*?^```$/gm, '');
  const broken = [];
  for (const [, file, anchor] of text.matchAll(/\]\(([^)\s#:]*)#([^)\s]+)\)/g)) {
    const target = file === '' ? document : path.posix.normalize(path.posix.join(path.posix.dirname(document), file));
    if (fs.existsSync(path.join(root, target)) && !headings(target).has(anchor)) broken.push(`${target}#${anchor}`);
  }
  return broken;
}

// A name resolves in a file list as a file, a folder holding one, or a
// pattern with `*` that matches one.
function resolves(name, files) {
  const bare = name.replace(/\/+$/, '');
  if (bare.includes('*')) {
    const pattern = new RegExp(`^${bare.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*+/g, '[^/]*')}(/|$)`);
    return files.some((file) => pattern.test(file));
  }
  return files.some((file) => file === bare || file.startsWith(`${bare}/`));
}

test('each file or folder that the documents link to or name is where a reader looks', { skip: isWindows && 'npm and git run on the build machine, not in node.exe' }, async (t) => {
  const git = (args, input) => spawnSync('git', args, { cwd: root, input });
  if (git(['rev-parse', '--is-inside-work-tree']).status !== 0) {
    t.skip('not a git checkout');
    return;
  }
  const pack = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, timeout: 60000 });
  assert.equal(pack.status, 0, pack.stderr.toString());
  const packed = JSON.parse(pack.stdout)[0].files.map((file) => file.path);
  // The repository page: what is committed, or will be with this work tree.
  const repository = git(['ls-files', '--cached', '--others', '--exclude-standard']).stdout
    .toString().split('\n').filter(Boolean);
  const topLevel = new Set(repository.map((file) => file.split('/')[0]));
  const documents = [
    { document: 'README.md', places: { package: packed, repository } },
    { document: 'CHANGELOG.md', places: { package: packed, repository } },
    { document: 'CONTRIBUTING.md', places: { repository } },
    { document: 'bench/README.md', places: { repository } },
  ];
  for (const { document, places } of documents) {
    await t.test(document, () => {
      const names = namedPaths(document, topLevel);
      assert.ok(names.length > 0, `${document} names nothing that could be checked`);
      // What git ignores is made by the build, on install or in a clone.
      const built = new Set(git(['check-ignore', '--no-index', '--stdin'], names.join('\n')).stdout
        .toString().split('\n').filter(Boolean));
      const missing = [];
      for (const name of names.filter((candidate) => !built.has(candidate))) {
        for (const [place, files] of Object.entries(places)) {
          if (!resolves(name, files)) missing.push(`${name} (${place})`);
        }
      }
      // A document that ships links only to what ships with it.
      if (packed.includes(document)) {
        for (const name of relativeLinks(document).filter((link) => !resolves(link, packed))) {
          missing.push(`${name} (linked from the package's ${document})`);
        }
      }
      assert.deepEqual(missing, []);
      assert.deepEqual(brokenAnchors(document), []);
    });
  }
});

test('engines and the README\'s table name the Node.js versions that are built and tested, and the oldest glibc', () => {
  const toolchain = require(path.join(root, 'tools', 'toolchain.json'));
  const { engines } = require(path.join(root, 'package.json'));
  const major = (version) => Number(version.split('.')[0]);
  const linux = toolchain.linuxNodes.map(major);
  const windows = major(require(path.join(root, 'scripts', 'windows-node.json')).version);
  const all = [...new Set([...linux, windows])].sort((a, b) => a - b);
  assert.equal(engines.node, all.map((version) => `^${version}.0.0`).join(' || '));
  const list = (versions) => (versions.length === 1 ? `${versions[0]}`
    : `${versions.slice(0, -1).join(', ')} and ${versions.at(-1)}`);
  // The README's table of prebuilt modules, one row for each platform.
  const rows = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n')
    .filter((line) => line.startsWith('|'));
  const row = (platform) => rows.find((line) => line.includes(`(${platform})`)) || '';
  assert.match(row('linux-x64'), new RegExp(`\\| Node\\.js ${list(linux)} \\|`));
  assert.match(row('linux-x64'), new RegExp(`glibc ${toolchain.linuxFloor.GLIBC.replace('.', '\\.')} or later`));
  assert.match(row('win32-ia32'), new RegExp(`\\| Node\\.js ${windows}\\b`));
});
