'use strict';
// The folder of the simulator SDK: the one that the install built (it fits
// this system, whatever the prebuilt one was made for), else the one
// prebuilt for this platform and architecture that ships in the package.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const { sdkFileName } = require('./sdk-file-name');
const built = path.join(root, 'simulator', 'build', 'Release');
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'simulator');

module.exports = [built, prebuilt].find((folder) => fs.existsSync(path.join(folder, sdkFileName))) || built;
