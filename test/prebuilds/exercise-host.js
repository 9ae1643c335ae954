'use strict';
// Run in a 64-bit node.exe for an app that installed the package: opens the
// host, whose child runs through the relay in the 32-bit node.exe that
// USBKEY_NODE names, with the bundled simulator; waits for a key file to
// arrive as a 'change', reads it, closes the host and looks whether its
// child is gone. What it saw goes as JSON to the file named last.
//   <64-bit node.exe> exercise-host.js <app folder> <keys folder> <result file>
const fs = require('fs');
const path = require('path');

const [app, keys, resultFile] = process.argv.slice(2);
const resolve = (request) => require.resolve(request, { paths: [app] });

function finish(result) {
  fs.writeFileSync(resultFile, JSON.stringify(result));
  process.exit(0);
}

setTimeout(() => finish({ error: 'no change within 60 s' }), 60000);
const gone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
};
const key = require(resolve('usbkey-addon/host')).open({ simulator: keys });
const changes = [];
key.on('change', (text) => changes.push(text));
key.on('error', (error) => finish({ error: error.message }));
key.ready.then(() => {
  key.on('change', async (text) => {
    if (text === '') return;
    const read = await key.read();
    const pid = key.pid;
    await key.close();
    finish({ arch: process.arch, changes, read, childGone: gone(pid) });
  });
  fs.writeFileSync(path.join(keys, 'E'), 'key seen through the relay');
}, (error) => finish({ error: error.message }));
