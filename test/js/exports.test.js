'use strict';
const assert = require('node:assert/strict');
const { lines, runInChild, test } = require('./support');

test('loading the module adds exactly the three methods and writes nothing', () => {
  const { stdout } = runInChild((addon, fake, show) => {
    show(Object.getOwnPropertyNames(addon));
    show(Object.keys(addon).map((key) => [typeof addon[key], addon[key].name, addon[key].length]));
  }, { sdk: 'missing' });
  assert.deepEqual(lines(stdout).map((line) => JSON.parse(line)), [
    ['init', 'getUsbData', 'ClearCacheData'],
    [['function', 'init', 0], ['function', 'getUsbData', 0], ['function', 'ClearCacheData', 0]],
  ]);
});

test('the methods ignore their arguments and may be called with new', () => {
  const { stdout } = runInChild((addon, fake, show) => {
    fake.setDrives('E');
    fake.setKey('E', 'key data');
    const odd = [1, 'two', { three: 3 }, null, undefined, () => 4, Symbol('five')];
    show([addon.init(...odd), addon.getUsbData(...odd), addon.getUsbData.call(42)]);
    show([typeof new addon.getUsbData(), typeof new addon.init()]);
    show([addon.ClearCacheData(...odd), addon.getUsbData(), new addon.ClearCacheData() instanceof addon.ClearCacheData]);
  });
  assert.deepEqual(lines(stdout).filter((line) => line.startsWith('[')), [
    '[null,"key data","key data"]',
    '["object","object"]',
    '[null,"",true]',
  ]);
});
