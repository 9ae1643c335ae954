'use strict';
// The peer a user would otherwise pick: the addon's three methods written in
// JavaScript over the FFI package koffi, which calls the SDK library directly
// and hands the SDK's events to a JavaScript callback. It keeps the cache in
// a JavaScript variable and writes the same trace lines.
const fs = require('fs');
const koffi = require('koffi');
const { sdkFileName } = require('../lib/sdk-file-name');

const DRIVE_LIST_UNITS = 1024;
const KEY_DATA_UNITS = 512;
const CACHE_BYTES = 99;

let sdk = null;
let cacheData = '';

function trace(line) {
  try {
    fs.writeSync(1, `${line}\n`);
  } catch {
    // A trace line never makes an operation fail.
  }
}

function wideText(buffer) {
  const text = buffer.toString('utf16le');
  const end = text.indexOf('\0');
  return end < 0 ? text : text.slice(0, end);
}

// The longest prefix of the text's UTF-8 form that fits in 99 bytes and
// ends on a whole character.
function store(text) {
  const bytes = Buffer.from(text, 'utf8');
  let length = Math.min(bytes.length, CACHE_BYTES);
  while (length > 0 && length < bytes.length && (bytes[length] & 0xC0) === 0x80) length--;
  cacheData = bytes.toString('utf8', 0, length);
  trace(`data:${cacheData}`);
}

function onConnectionState(driveName, present) {
  trace(`ConnectionState: ${driveName}:${present}`);
  if (present !== 1) {
    cacheData = '';
    return 0;
  }
  const keyData = Buffer.alloc(KEY_DATA_UNITS * 2);
  const result = sdk.GetData(driveName.charCodeAt(0), keyData);
  trace(`result:${result}`);
  const text = wideText(keyData);
  trace(`len:${text.length}`);
  if (text.length > 0) store(text);
  return 0;
}

function load() {
  const library = koffi.load(sdkFileName);
  const callbackType = koffi.proto(
    'int32_t __stdcall ConnectionStateCallback(str16 driveName, uint8_t present)');
  return {
    InitSDK: library.func('int32_t __stdcall InitSDK(ConnectionStateCallback *callback)'),
    GetRemovableDrives: library.func('int32_t __stdcall GetRemovableDrives(void *driveList)'),
    GetData: library.func('int32_t __stdcall GetData(char16_t driveLetter, void *keyData)'),
    callback: koffi.register(onConnectionState, koffi.pointer(callbackType)),
  };
}

function init() {
  if (sdk === null) {
    try {
      sdk = load();
    } catch (error) {
      trace(`error:${error.message}`);
      trace('could not load the dynamic library');
      return;
    }
  }
  trace('drives:');
  sdk.InitSDK(sdk.callback);
  const driveList = Buffer.alloc(DRIVE_LIST_UNITS * 2);
  sdk.GetRemovableDrives(driveList);
  const keyData = Buffer.alloc(KEY_DATA_UNITS * 2);
  for (const drive of wideText(driveList)) sdk.GetData(drive.charCodeAt(0), keyData);
  const text = wideText(keyData);
  if (text.length > 0) store(text);
}

module.exports = {
  init,
  getUsbData: () => cacheData,
  ClearCacheData: () => { cacheData = ''; },
};
