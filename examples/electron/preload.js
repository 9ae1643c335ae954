'use strict';
// Gives the page the key data and its changes, and nothing else of
// Electron's or Node's.
const { contextBridge, ipcRenderer } = require('electron');

contextBridge.exposeInMainWorld('usbKey', {
  read: () => ipcRenderer.invoke('usb-key:read'),
  onChange: (listener) => ipcRenderer.on('usb-key:change', (event, text) => listener(text)),
});
