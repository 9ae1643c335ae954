'use strict';
// The file name of the USB key SDK library on this platform, as the addon
// loads it by name: the vendor's SDK and the simulator both go by it.
module.exports = { win32: 'USBKeySDK.dll', darwin: 'libUSBKeySDK.dylib' }[process.platform] ||
  'libUSBKeySDK.so';
