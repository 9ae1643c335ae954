'use strict';
// An Electron main process that shows the key data in a window, with
// preload.js, index.html and renderer.js beside it:
//   npx electron examples/electron/main.js
// The addon must be built for Electron's ABI and for ia32 on Windows:
//   npx @electron/rebuild --arch=ia32
// and unpacked from the asar archive (asarUnpack: "**/*.node", and the
// simulator folder if it is used). The vendor's USBKeySDK.dll goes beside
// the app's .exe, where Windows looks first.
const path = require('path');
const { app, BrowserWindow, ipcMain } = require('electron');
const { open } = require('usbkey-addon/host');

app.whenReady().then(() => {
  // The host runs the addon in a child process of Electron's own runtime:
  // a crashing vendor library cannot take the app down, and the trace lines
  // stay out of the app's output.
  const key = open({ restart: true });
  const window = new BrowserWindow({
    webPreferences: { preload: path.join(__dirname, 'preload.js') },
  });
  // The page asks for the key data once it has loaded (a failed start
  // rejects that with its message) and hears of each change after.
  ipcMain.handle('usb-key:read', async () => {
    await key.ready;
    return key.read();
  });
  key.on('change', (text) => window.webContents.send('usb-key:change', text));
  window.loadFile(path.join(__dirname, 'index.html'));
  app.on('before-quit', () => key.close());
});

app.on('window-all-closed', () => app.quit());
