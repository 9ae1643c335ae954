'use strict';
// The host: the addon in a child process of its own, with the key data
// pushed as events and none of its trace lines in this process's output.
//   node examples/events.js              the vendor's SDK
//   node examples/events.js keys/        the simulator, with keys as files there
const { open } = require('usbkey-addon/host');

const folder = process.argv[2];
const key = open(folder ? { simulator: folder, restart: true } : { restart: true });

key.on('change', (text) => console.log(`key data: ${JSON.stringify(text)}`));
key.on('error', (error) => console.error(`host ended: ${error.message}`));
key.ready.then(
  async () => console.log(`ready, key data: ${JSON.stringify(await key.read())}`),
  (error) => {
    console.error(error.message);
    process.exitCode = 1;
    return key.close();
  });
process.on('SIGINT', () => key.close().then(() => process.exit(130)));
