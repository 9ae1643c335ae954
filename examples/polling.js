'use strict';
// The direct API: load the addon in this process, start the SDK once and
// poll the cached key data. The addon writes its trace lines to this
// process's standard output.
//   node examples/polling.js
const usbkey = require('usbkey-addon');

usbkey.init();
let last = usbkey.getUsbData();
console.log(`key data: ${JSON.stringify(last)}`);
setInterval(() => {
  const text = usbkey.getUsbData();
  if (text !== last) console.log(`key data: ${JSON.stringify(text)}`);
  last = text;
}, 100);
