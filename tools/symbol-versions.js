'use strict';
// The symbol versions that a Linux module needs from the system's
// libraries, as its version-needs section lists them (readelf), and those
// above the oldest system that the prebuilt modules are for: glibc 2.28
// with GCC 8's libstdc++ and libgcc_s, the floor that tools/toolchain.json
// holds, one version for each of GLIBC, GLIBCXX, CXXABI and GCC. That is
// also what Node.js's own linux-x64 builds need.
const { execFileSync } = require('child_process');
const toolchain = require('./toolchain.json');

// Each needed version of `file` as { library, version }.
function neededVersions(file) {
  const text = execFileSync('readelf', ['--version-info', '--wide', file],
    { env: { ...process.env, LC_ALL: 'C' } }).toString();
  const start = text.indexOf("Version needs section '.gnu.version_r'");
  if (start < 0) return [];
  const versions = [];
  let library = null;
  for (const line of text.slice(start).split('\n')) {
    const entry = /^\s*(?:0x)?[0-9a-f]+: Version: \d+\s+File: (\S+)/i.exec(line);
    if (entry) library = entry[1];
    const name = /^\s*(?:0x)?[0-9a-f]+:\s+Name: (\S+)/i.exec(line);
    if (name && library) versions.push({ library, version: name[1] });
  }
  return versions;
}

// Whether a version name such as GLIBC_2.34 is above `floor`. A family the
// floor does not name is not judged; a version of a family it names with no
// number (GLIBC_PRIVATE) is above it.
function isAbove(version, floor) {
  const at = version.lastIndexOf('_');
  const oldest = floor[version.slice(0, at)];
  if (at < 0 || oldest === undefined) return false;
  const numbers = version.slice(at + 1).split('.').map(Number);
  if (numbers.some((number) => !Number.isInteger(number))) return true;
  const limits = oldest.split('.').map(Number);
  for (let i = 0; i < Math.max(numbers.length, limits.length); ++i) {
    const difference = (numbers[i] ?? 0) - (limits[i] ?? 0);
    if (difference !== 0) return difference > 0;
  }
  return false;
}

// The versions that `file` needs above the floor, as "library version".
function aboveFloor(file, floor = toolchain.linuxFloor) {
  return neededVersions(file).filter(({ version }) => isAbove(version, floor))
    .map(({ library, version }) => `${library} ${version}`);
}

module.exports = { aboveFloor };
