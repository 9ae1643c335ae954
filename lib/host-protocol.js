'use strict';
// What the host and its child say to each other, in one place for both
// sides.
//
// The child's messages, in the order they come:
//   { type: 'hello' }                           the child runs, before it loads the addon
//   { type: 'load-error', message }             the addon could not be loaded; the child ends
//   { type: 'warning', message }                something the app should know
//   { type: 'ready', value }                    init has run: getUsbData() then
//   { type: 'result', id, value }               the answer to a read or a clear:
//                                               getUsbData() after it
//   { type: 'sdk', file, reason }               the answer to 'sdk-file' (the SDK library
//                                               loaded) or 'sdk-load-reason' (the system
//                                               loader's reason, where it gives one)
// The parent's calls: { id, call: 'read' | 'clear' | 'sdk-file' | 'sdk-load-reason' }; the
// last two only when init went wrong, as they cost time.
//
// The child's standard output carries the addon's trace lines and, after
// the lines that init wrote, the init-done line with a token that only the
// parent knows, so that no key data can pass for it. The SDK may write there
// too, with or without line ends.

// Between the host and a relay (a child of another pointer size, see
// host-relay.js), over a named pipe, one JSON frame a line:
//   relay to host: { type: 'hello', token }   first: the relay proves it is the host's
//                  { type: 'pid', pid }        the child runs
//                  { type: 'output', text }    the child's stdout, as it comes
//                  { type: 'stderr', text }    the child's stderr
//                  { type: 'message', message }  one of the child's messages above
//                  { type: 'error', code, message }  the child could not be started, or a send failed
//                  { type: 'disconnect' }      the child's channel closed
//                  { type: 'exit', code, signal }  the child ended
//                  { type: 'end' }             the last frame: the relay ends next
//   host to relay: { type: 'start', env }      start the child with `env`
//                  { type: 'message', message }  one of the host's calls
//                  { type: 'disconnect' }      close the child's channel: it ends
//                  { type: 'kill' }            end the child outright
// A frame that is not JSON is dropped.

const messageTypes = Object.freeze({
  hello: 'hello',
  loadError: 'load-error',
  warning: 'warning',
  ready: 'ready',
  result: 'result',
  sdk: 'sdk',
});

const calls = Object.freeze({
  read: 'read', clear: 'clear', sdkFile: 'sdk-file', sdkLoadReason: 'sdk-load-reason',
});

// The trace lines of the addon are short; a longer piece of output without
// a line end is no trace line, and is dropped rather than kept.
const maxLineBytes = 64 * 1024;

function initDoneLine(token) {
  return `${token} init done`;
}

// Feeds output of the child to `onLine` line by line, without the line end
// ("\n", or "\r\n" from a C runtime in text mode).
function lineReader(onLine) {
  let rest = '';
  return (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    if (rest.length > maxLineBytes) rest = '';
    for (const line of lines) onLine(line.endsWith('\r') ? line.slice(0, -1) : line);
  };
}

function frame(value) {
  return `${JSON.stringify(value)}\n`;
}

// Feeds the frames that arrive as `chunk`s to `onFrame`; a line longer than
// `maxBytes` calls `tooLong` and ends the reading.
function frameReader(onFrame, maxBytes, tooLong) {
  let rest = '';
  let over = false;
  return (chunk) => {
    if (over) return;
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      let value;
      try {
        value = JSON.parse(line);
      } catch {
        continue;
      }
      if (value !== null && typeof value === 'object') onFrame(value);
    }
    if (rest.length > maxBytes) {
      over = true;
      tooLong();
    }
  };
}

// The labels that the addon's trace lines start with.
const traceLabels = Object.freeze([
  'error:', 'could not load the dynamic library', 'drives:', 'data:', 'ConnectionState: ',
  'result:', 'len:',
]);

// For the child of init-done token `token`, a function that splits a line
// of its output into text that the SDK itself wrote to the same stdout
// without a line end (`sdkText`, '' when there is none) and the addon's
// line after it (`line`, null when there is none). Key data and drive names
// only ever follow a label, so the earliest label in the line is where the
// addon's line starts, and nothing after it can pass for another. The
// init-done line's label is the token: `initDone` says that `line` is that
// line, whatever the SDK's text may have cut into it. One regular
// expression finds the earliest label, several times faster than a search
// for each.
function outputLineSplitter(token) {
  const escape = (label) => label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const earliestLabel = new RegExp([token, ...traceLabels].map(escape).join('|'));
  return (text) => {
    const found = earliestLabel.exec(text);
    if (found === null) return { sdkText: text, line: null, initDone: false };
    return { sdkText: text.slice(0, found.index), line: text.slice(found.index), initDone: found[0] === token };
  };
}

// What one of init's lines says about the SDK's load: `error:` and the
// system's code when it failed, `drives:` and InitSDK's address when it
// succeeded. The line is the addon's, found by its label, so what follows
// the label decides nothing: text of the SDK's own may have cut into it.
function initLine(line) {
  const failed = /^error:(\d*)/.exec(line);
  if (failed) return { loaded: false, systemCode: failed[1] === '' ? undefined : Number(failed[1]) };
  if (line.startsWith('drives:')) return { loaded: true };
  return null;
}

// A connection-state event of the SDK: "ConnectionState: ", the drive name,
// ":" and the flag; a drive name may hold ":" itself.
function connectionEvent(line) {
  const event = /^ConnectionState: (.*):(\d+)$/.exec(line);
  return event ? { drive: event[1], present: event[2] === '1' } : null;
}

// The lines after which the key data may have changed.
function changesKeyData(line) {
  return connectionEvent(line) !== null || /^(len|data):/.test(line);
}

module.exports = {
  calls,
  changesKeyData,
  connectionEvent,
  frame,
  frameReader,
  initDoneLine,
  initLine,
  lineReader,
  messageTypes,
  outputLineSplitter,
};
