'use strict';
// Which module file the package loads. node-gyp-build's own resolver takes
// any module in build/Release first, so one built once for another Node.js
// would hide the prebuilt module that fits; here build/Release counts only
// when build/config.gypi says it was built for this runtime, and the
// prebuilt modules are matched with node-gyp-build's rules (platform,
// architecture, runtime, ABI and libc tags in the file names).
const fs = require('fs');
const path = require('path');
const nodeGypBuild = require('node-gyp-build');

const runtime = process.versions.electron ? 'electron' : 'node';

// The ABI and architecture that node-gyp configured build/ for: config.gypi
// is JSON after its comment lines.
function configuredFor(root) {
  try {
    const text = fs.readFileSync(path.join(root, 'build', 'config.gypi'), 'utf8');
    const { variables } = JSON.parse(text.replace(/^#.*$/gm, ''));
    return { abi: String(variables.node_module_version), arch: variables.target_arch };
  } catch {
    return null;
  }
}

function builtModule(root) {
  const file = path.join(root, 'build', 'Release', 'addon.node');
  const configured = configuredFor(root);
  const fits = configured !== null && configured.abi === process.versions.modules &&
    configured.arch === process.arch;
  return fits && fs.existsSync(file) ? file : null;
}

function readdir(folder) {
  try {
    return fs.readdirSync(folder);
  } catch {
    return [];
  }
}

function prebuiltModule(root) {
  const prebuilds = path.join(root, 'prebuilds');
  const tuples = readdir(prebuilds).map(nodeGypBuild.parseTuple)
    .filter(nodeGypBuild.matchTuple(process.platform, process.arch))
    .sort(nodeGypBuild.compareTuples);
  for (const tuple of tuples) {
    const folder = path.join(prebuilds, tuple.name);
    const [winner] = readdir(folder).map(nodeGypBuild.parseTags)
      .filter(nodeGypBuild.matchTags(runtime, process.versions.modules))
      .sort(nodeGypBuild.compareTags(runtime));
    if (winner) return path.join(folder, winner.file);
  }
  return null;
}

// The module to load: the one built here for this runtime, else the
// prebuilt one that fits, else build/Release's whatever it holds, so that
// loading it fails with the reason (missing, another ABI, another
// architecture).
function addonPath(root) {
  return builtModule(root) || prebuiltModule(root) ||
    path.join(root, 'build', 'Release', 'addon.node');
}

module.exports = { addonPath, prebuiltModule };
