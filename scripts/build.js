'use strict';
// Builds build/Release/addon.node, and the simulator SDK into
// simulator/build/Release, with node-gyp; incrementally, so that running it
// before every test run costs little when nothing changed.
//
// A folder is configured afresh whenever what it is built for differs from
// its last configure: the Node.js that runs this script, and the target,
// architecture, runtime, header URL and header folder that npm passes on
// (`npm rebuild --target=… --arch=… --runtime=electron --dist-url=…`).
// They are kept in build/usbkey-configure.json.
//
// node-gyp downloads Node's headers unless it is told where they are; when
// the running Node ships them under its prefix (include/node/node.h, as
// Debian's and most Linux packages do), the build uses those and needs no
// network, unless npm asks for another runtime (Electron's headers, say).
//
// The developer tools take node-gyp and the headers' versions from here too.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const stampName = 'usbkey-configure.json';

// node-gyp as npm finds it: the one that npm was told to use, then the one
// inside the npm that runs this script, then the npm installed with Node.
function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const nodeDir = path.dirname(process.execPath);
  const npmDirs = [
    process.env.npm_execpath && path.join(path.dirname(process.env.npm_execpath), '..'),
    process.platform === 'win32' ? path.join(nodeDir, 'node_modules', 'npm')
      : path.join(nodeDir, '..', 'lib', 'node_modules', 'npm'),
  ].filter(Boolean);
  for (const dir of npmDirs) {
    const script = path.join(dir, 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
    if (fs.existsSync(script)) return script;
  }
  return require.resolve('node-gyp/bin/node-gyp.js', { paths: npmDirs });
}

// The version numbers of the Node.js headers in `nodeDir`, from
// node_version.h's NODE_<NAME>_VERSION lines: { MAJOR, MINOR, PATCH,
// MODULE, ... }; null when it has none.
function headerVersions(nodeDir) {
  let header;
  try {
    header = fs.readFileSync(path.join(nodeDir, 'include', 'node', 'node_version.h'), 'latin1');
  } catch {
    return null;
  }
  const versions = Object.fromEntries([...header.matchAll(/^#define NODE_([A-Z]+)_VERSION (\d+)\s*$/gm)]
    .map((match) => [match[1], Number(match[2])]));
  return versions.MAJOR === undefined ? null : versions;
}

// The Node.js version whose headers are in `nodeDir`, or null.
function headersVersion(nodeDir) {
  const versions = headerVersions(nodeDir);
  return versions && `${versions.MAJOR}.${versions.MINOR}.${versions.PATCH}`;
}

// What the module is built for, from npm's settings, and the header folder
// that fits it. A header folder (npm_config_nodedir, which npm's own
// config may set for every build) is used only when its headers are those
// of the target Node.js; Electron's come from its dist URL.
function buildInputs(env) {
  const target = env.npm_config_target || process.versions.node;
  const runtime = env.npm_config_runtime || 'node';
  const arch = env.npm_config_arch || process.arch;
  let distUrl = env.npm_config_dist_url || env.npm_config_disturl || null;
  const ofTarget = (dir) => runtime === 'node' && headersVersion(dir) === target.replace(/^v/, '');
  let nodeDir = env.npm_config_nodedir && ofTarget(env.npm_config_nodedir)
    ? path.resolve(env.npm_config_nodedir) : null;
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (nodeDir === null && distUrl === null && ofTarget(prefix)) nodeDir = prefix;
  // With downloaded headers node-gyp records the running Node's ABI in
  // config.gypi unless it is given a dist URL; the entry point reads that
  // ABI to tell whether build/Release fits.
  if (nodeDir === null && distUrl === null && runtime === 'node') {
    distUrl = 'https://nodejs.org/download/release';
  }
  return { node: process.version, target, runtime, arch, distUrl, nodeDir };
}

function readStamp(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'build', stampName), 'utf8');
  } catch {
    return null;
  }
}

// node-gyp's own log: its warnings and errors, unless npm was asked for more
// (npm install --verbose, --loglevel=info) or for less. It reads npm's level
// from the environment, before its command line.
function gypLogLevel(npmLevel) {
  return ['silly', 'verbose', 'info', 'http', 'error', 'silent'].includes(npmLevel) ? npmLevel : 'warn';
}

// A Windows build needs Python and Visual Studio's C++ tools, which node-gyp
// looks for itself when it configures, with a long report when one is
// missing: that report is cut to the paragraph that says what to install,
// unless npm's log is verbose.
const windowsToolMissing = /Could not find any (Python|Visual Studio) installation to use/;

function windowsToolsParagraph(missing, arch) {
  const rebuild = `npm rebuild usbkey-addon${arch === process.arch ? '' : ` --arch=${arch}`}`;
  return `usbkey-addon: the addon is compiled here (no prebuilt module fits, or a rebuild was ` +
    `asked for), for ${arch}, and node-gyp found no ${missing === 'Python' ? 'Python 3' : 'Visual Studio'}. ` +
    'A Windows build needs Python 3 (python.org, or "winget install Python.Python.3.13") and ' +
    'Visual Studio 2019 or later, or its Build Tools, with the "Desktop development with C++" ' +
    `workload. Install both and run "${rebuild}"; "${rebuild} --verbose" shows where node-gyp ` +
    'looked.';
}

// Configures when the folder has no build files yet, its binding.gyp is
// newer than them, it was configured for something else, or its last
// configure failed; then builds what changed. Returns node-gyp's status.
function build(dir, inputs) {
  const gyp = [nodeGypScript()];
  const configured = path.join(dir, 'build', 'config.gypi');
  const stamp = JSON.stringify(inputs);
  const stale = !fs.existsSync(configured) || readStamp(dir) !== stamp ||
    fs.statSync(path.join(dir, 'binding.gyp')).mtimeMs > fs.statSync(configured).mtimeMs;
  // node-gyp reads npm's settings from the environment; the header folder
  // and URL are passed as chosen above instead.
  const env = { ...process.env };
  delete env.npm_config_nodedir;
  delete env.npm_config_dist_url;
  delete env.npm_config_disturl;
  env.npm_config_loglevel = gypLogLevel(process.env.npm_config_loglevel);
  const verbose = ['silly', 'verbose'].includes(env.npm_config_loglevel);
  const headers = [
    ...(inputs.nodeDir ? [`--nodedir=${inputs.nodeDir}`] : []),
    ...(inputs.distUrl ? [`--dist-url=${inputs.distUrl}`] : []),
  ];
  const steps = stale ? [['configure', ...headers], ['build']] : [['build']];
  // The stamp goes before a configure and comes back only once it has
  // succeeded: one that failed, even after writing config.gypi, leaves the
  // folder to be configured again next time.
  if (stale) fs.rmSync(path.join(dir, 'build', stampName), { force: true });
  for (const step of steps) {
    const captured = step[0] === 'configure' && process.platform === 'win32' && !verbose;
    const result = spawnSync(process.execPath, [...gyp, ...step], {
      cwd: dir, env, stdio: captured ? ['inherit', 'pipe', 'pipe'] : 'inherit', maxBuffer: 64 * 1024 * 1024,
    });
    if (captured) {
      const missing = result.status !== 0 && windowsToolMissing.exec(result.stderr.toString());
      if (missing) {
        console.error(windowsToolsParagraph(missing[1], inputs.arch));
        return 1;
      }
      process.stdout.write(result.stdout);
      process.stderr.write(result.stderr);
    }
    if (result.status !== 0) return result.status === null ? 1 : result.status;
    if (step[0] === 'configure') fs.writeFileSync(path.join(dir, 'build', stampName), stamp);
  }
  return 0;
}

function onPath(names) {
  const folders = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  return names.some((name) => folders.some((folder) => {
    try {
      fs.accessSync(path.join(folder, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  }));
}

// What node-gyp needs on a Unix system and PATH does not have; on Windows
// node-gyp finds Visual Studio itself and says what is missing.
function missingTools() {
  if (process.platform === 'win32') return [];
  const tools = [
    [process.env.CXX ? [] : ['c++', 'g++', 'clang++'], 'a C++ compiler (g++ or clang++)'],
    [['make', 'gmake'], 'make'],
    [process.env.npm_config_python || process.env.PYTHON ? [] : ['python3', 'python'], 'Python 3'],
  ];
  return tools.filter(([names]) => names.length > 0 && !onPath(names)).map(([, what]) => what);
}

function main() {
  const missing = missingTools();
  if (missing.length > 0) {
    console.error('usbkey-addon: the addon is compiled here (no prebuilt module fits, or a ' +
      `rebuild was asked for), and that needs ${missing.join(', ')}, not found on PATH. Install ` +
      'them (Debian and Ubuntu: apt-get install g++ make python3; Fedora: dnf install ' +
      'gcc-c++ make python3; macOS: xcode-select --install) and run "npm rebuild usbkey-addon".');
    process.exit(1);
  }
  const inputs = buildInputs(process.env);
  const status = build(root, inputs);
  if (status !== 0) process.exit(status);
  // The simulator is a convenience for trying the addon without a key; an
  // install must not fail for it.
  if (build(path.join(root, 'simulator'), inputs) !== 0) {
    console.warn('usbkey-addon: the simulator SDK did not build; the addon itself is ready. ' +
      '"npx usbkey demo" and the --simulator option need it.');
  }
}

module.exports = { headerVersions, nodeGypScript };

if (require.main === module) main();
