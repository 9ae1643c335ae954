'use strict';
// A sketch of an Electron main process that shows the key data in a window.
// The addon must be built for Electron's ABI and for ia32 on Windows:
//   npx @electron/rebuild --arch=ia32
// and unpacked from the asar archive (asarUnpack: "**/*.node", and the
// simulator folder if it is used). The vendor's USBKeySDK.dll goes beside
// the app's .exe, where Windows looks first.
const { app, BrowserWindow, ipcMain } = require('electron');
const { open } = require('usbkey-addon/host');

app.whenReady().then(() => {
  // The host runs the addon in a child process of Electron's own runtime:
  // a crashing vendor library cannot take the app down, and the trace lines
  // stay out of the app's output.
  const key = open({ restart: true });
  const window = new BrowserWindow({
    webPreferences: { preload: require('path').join(__dirname, 'preload.js') },
  });
  window.loadFile('index.html');
  key.on('change', (text) => window.webContents.send('usb-key', text));
  ipcMain.handle('usb-key:read', () => key.read());
  key.ready.catch((error) => window.webContents.send('usb-key-error', error.message));
  app.on('before-quit', () => key.close());
});
