'use strict';
// The folder of the simulator SDK for a child of architecture `arch`: the
// one that the install built, when it was built for that architecture,
// else the one prebuilt for this platform and that architecture that ships
// in the package. A 64-bit Windows app's child is a 32-bit node.exe, so the
// architecture is the child's, not this process's.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const { sdkFileName } = require('./sdk-file-name');
const built = path.join(root, 'simulator', 'build', 'Release');

// The architecture that node-gyp configured the simulator's build for:
// config.gypi is JSON after its comment lines.
function builtFor() {
  try {
    const text = fs.readFileSync(path.join(root, 'simulator', 'build', 'config.gypi'), 'utf8');
    return JSON.parse(text.replace(/^#.*$/gm, '')).variables.target_arch;
  } catch {
    return null;
  }
}

function simulatorDir(arch = process.arch) {
  const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${arch}`, 'simulator');
  const fits = (folder) => fs.existsSync(path.join(folder, sdkFileName));
  // A build whose configuration is gone is taken to be for this process.
  if (fits(built) && (builtFor() || process.arch) === arch) return built;
  if (fits(prebuilt)) return prebuilt;
  // Where it is missing: the build here for this process's architecture,
  // the prebuilt one for another.
  return arch === process.arch ? built : prebuilt;
}

module.exports = simulatorDir;
