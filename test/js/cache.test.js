'use strict';
const assert = require('node:assert/strict');
const { lines, runInChild, test } = require('./support');

test('getUsbData is an empty string before any store and after ClearCacheData', () => {
  const { stdout } = runInChild((addon, fake, show) => {
    show(addon.getUsbData());
    addon.init();
    fake.setKey('E', 'stored');
    fake.fire('E:\\', 1);
    show(addon.getUsbData());
    addon.ClearCacheData();
    show(addon.getUsbData());
    addon.ClearCacheData();
    show(addon.getUsbData());
  }, { sdk: 'full' });
  const shown = lines(stdout).filter((line) => line.startsWith('"'));
  assert.deepEqual(shown, ['""', '"stored"', '""', '""']);
});

test('stored texts come back whole, in UTF-8, and the last store wins', () => {
  const cjk = '\u4E2D\u6587';
  const exactly99 = 'k'.repeat(97) + '\u00E9';
  const { stdout } = runInChild((addon, fake, show) => {
    addon.init();
    for (const text of ['a much longer text than the next', 'short', '\u4E2D\u6587', 'k'.repeat(97) + '\u00E9']) {
      fake.setKey('E', text);
      fake.fire('E:\\', 1);
      show(addon.getUsbData());
    }
  });
  const output = lines(stdout);
  assert.deepEqual(output.filter((line) => line.startsWith('"')).map((line) => JSON.parse(line)),
    ['a much longer text than the next', 'short', cjk, exactly99]);
  // The trace shows the UTF-8 bytes of the cache: 6 for the two ideographs.
  const dataLine = Buffer.from(output.find((line) => line.includes(cjk)), 'utf8');
  assert.deepEqual(dataLine, Buffer.concat([Buffer.from('data:'), Buffer.from([0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87])]));
});
