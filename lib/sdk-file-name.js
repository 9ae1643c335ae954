'use strict';
// The file name of the USB key SDK library, as the addon loads it by name:
// the vendor's SDK and the simulator both go by it. The addon's own
// spelling of it is kSdkLibraryName in src/platform_win.cc and
// src/platform_posix.cc; a test checks that the two agree.
const fileNames = { win32: 'USBKeySDK.dll', darwin: 'libUSBKeySDK.dylib' };

// The name on `platform`, one of process.platform's values.
function sdkFileNameOn(platform) {
  return fileNames[platform] || 'libUSBKeySDK.so';
}

module.exports = { sdkFileName: sdkFileNameOn(process.platform), sdkFileNameOn };
