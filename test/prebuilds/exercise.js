'use strict';
// Run in the runtime under test, for an app that installed the package:
// loads the package, then opens the host with the bundled simulator and
// waits for a key file to arrive as a 'change', with no 'warning'. What it
// saw goes as JSON to the file named last (node.exe under Wine cannot write
// to a pipe that comes from the Unix side).
//   <runtime> <app folder>/exercise.js <app folder> <keys folder> <result file>
const fs = require('fs');
const path = require('path');

const [app, keys, resultFile] = process.argv.slice(2);
const resolve = (request) => require.resolve(request, { paths: [app] });
const packageRoot = path.dirname(resolve('usbkey-addon/package.json'));

function finish(result) {
  fs.writeFileSync(resultFile, JSON.stringify(result));
  process.exit(0);
}

// Under Wine on a loaded machine the host's child, another node.exe, took
// over 10 s to start.
setTimeout(() => finish({ error: 'no change within 60 s' }), 60000);
try {
  const addon = require(resolve('usbkey-addon'));
  const loaded = Object.keys(require.cache).find((file) => file.endsWith('.node'));
  const key = require(resolve('usbkey-addon/host')).open({ simulator: keys });
  // Such as a program of the package's own that did not ship.
  const warnings = [];
  key.on('warning', (text) => warnings.push(text));
  key.on('error', (error) => finish({ error: error.message }));
  key.ready.then(() => {
    key.on('change', (text) => {
      if (text === '') return;
      key.close().then(() => finish({
        exports: Object.keys(addon),
        module: path.relative(packageRoot, loaded).split(path.sep).join('/'),
        change: text,
        warnings,
      }));
    });
    fs.writeFileSync(path.join(keys, 'E'), `key seen by ${process.version}`);
  }, (error) => finish({ error: error.message }));
} catch (error) {
  finish({ error: error.message });
}
