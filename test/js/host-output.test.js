'use strict';
// The host's reading of its child's stdout, which the SDK shares with the
// addon: text that the SDK writes there without a line end breaks no line
// of the addon's, and key data still passes for none.
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  drivesLine, envWithSdk, next, root, sdkDir, test,
} = require('./support');
const { bounded, open, test: hostTest } = require('./host-support');

const protocol = require(path.join(root, 'lib', 'host', 'protocol.js'));

// The init-done line's token: 32 hex digits that only the host knows.
const tokenLike = /[0-9a-f]{32}/;

hostTest('the SDK\'s own "sdk: " before the addon\'s lines: ready, the trace and every connection', async (t) => {
  const cases = [
    // Before the first line: "sdk: drives:..." made ready reject.
    { at: 'load', first: ['sdk: '] },
    // Before the init-done line: ready never settled.
    { at: 'init', first: ['drives:', 'sdk: '] },
    // Before each event's line: every connection was lost.
    { at: 'events', events: 10 },
    { at: 'load init events', events: 10, first: ['sdk: ', 'drives:'] },
  ];
  for (const { at, events = 0, first = [] } of cases) {
    await t.test(`written at ${at}`, async (t) => {
      const key = open({ env: envWithSdk(sdkDir('writes_to_stdout'), { FAKE_SDK_STDOUT: at }) });
      t.after(() => key.close());
      const traces = [];
      key.on('trace', (line) => traces.push(line));
      const connections = events > 0 ? next(key, 'connection', events) : null;
      await bounded(key.ready, undefined, 'ready');
      if (connections) {
        assert.deepEqual(await connections, Array.from({ length: events },
          (_, i) => ({ drive: 'E:\\', present: i % 2 === 0 })));
      }
      first.forEach((start, i) => assert.ok(traces[i].startsWith(start), traces.join('|')));
      assert.equal(traces.filter((line) => drivesLine.test(line)).length, 1, traces.join('|'));
      assert.ok(traces.includes('sdk: '), traces.join('|'));
      // The SDK's text is a line of its own, and the host's own line never
      // reaches the app.
      for (const line of traces) {
        assert.ok(/^(sdk: )+$/.test(line) || !line.includes('sdk: '), traces.join('|'));
        assert.doesNotMatch(line, tokenLike);
      }
      assert.equal(await key.read(), '');
    });
  }
});

test('a line of the child\'s output: the SDK\'s text, then the addon\'s line from its earliest label', () => {
  const token = '0123456789abcdef0123456789abcdef';
  const cases = [
    // The SDK's text before a whole line of the addon's.
    { text: 'sdk: drives:00007F0000001000', sdkText: 'sdk: ', line: 'drives:00007F0000001000', init: { loaded: true } },
    { text: `sdk: ${token} init done`, sdkText: 'sdk: ', line: `${token} init done`, initDone: true },
    { text: 'sdk: ConnectionState: E:\\:1', sdkText: 'sdk: ', line: 'ConnectionState: E:\\:1', connection: { drive: 'E:\\', present: true } },
    { text: 'sdk: error:126', sdkText: 'sdk: ', line: 'error:126', init: { loaded: false, systemCode: 126 } },
    { text: 'sdk: ConnectionSta ConnectionState: F:\\:0', sdkText: 'sdk: ConnectionSta ', line: 'ConnectionState: F:\\:0', connection: { drive: 'F:\\', present: false } },
    // Key data holding labels: the first label is the data's own.
    { text: 'data:x ConnectionState: Q:\\:1', sdkText: '', line: 'data:x ConnectionState: Q:\\:1' },
    { text: `sdk: data:${token} init done`, sdkText: 'sdk: ', line: `data:${token} init done` },
    { text: 'sdk: len:0 drives:1', sdkText: 'sdk: ', line: 'len:0 drives:1' },
    // A line of the SDK's alone, and an empty one.
    { text: 'sdk: hello', sdkText: 'sdk: hello', line: null },
    { text: '', sdkText: '', line: null },
    // The SDK's text cut into a line of the addon's: a drive name shows it,
    // a flag that no longer ends the line is no event, and init's lines
    // still say what they said.
    { text: 'ConnectionState: E:sdk: \\:1', sdkText: '', line: 'ConnectionState: E:sdk: \\:1', connection: { drive: 'E:sdk: \\', present: true } },
    { text: 'ConnectionState: E:\\:sdk: 1', sdkText: '', line: 'ConnectionState: E:\\:sdk: 1' },
    { text: 'drives:0000sdk: 7F0000001000', sdkText: '', line: 'drives:0000sdk: 7F0000001000', init: { loaded: true } },
    { text: 'error:12sdk: 6', sdkText: '', line: 'error:12sdk: 6', init: { loaded: false, systemCode: 12 } },
    { text: `${token} insdk: it done`, sdkText: '', line: `${token} insdk: it done`, initDone: true },
  ];
  const splitLine = protocol.outputLineSplitter(token);
  for (const { text, sdkText, line, initDone = false, init = null, connection = null } of cases) {
    const split = splitLine(text);
    assert.deepEqual(split, { sdkText, line, initDone }, text);
    if (line === null || initDone) continue;
    assert.deepEqual(protocol.initLine(line), init, text);
    assert.deepEqual(protocol.connectionEvent(line), connection, text);
  }
});
