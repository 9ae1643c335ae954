'use strict';
// Whether a host can start here at all: one on an empty simulator folder
// gets ready within a test's bound. When none can, every host test would
// wait out its own bound and fail with it; they stop instead, with this
// one reason (host-support.js).
//
// The test scripts run this first, as a program of its own, and hand its
// outcome to the suites in USBKEY_TEST_HOST_CHECK: "ok", or the reason. A
// suite run by itself checks for itself, once.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { childTimeoutMs, root } = require('./support');

const checkVariable = 'USBKEY_TEST_HOST_CHECK';

// Resolves with null when a host got ready, or with why none did.
async function check() {
  const { open } = require(path.join(root, 'host.js'));
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'usbkey-check-'));
  let key;
  let timer;
  try {
    key = open({ simulator: folder });
    const bound = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(
        `its ready did not settle within ${childTimeoutMs / 1000} s (child ${key.pid})`)), childTimeoutMs);
    });
    await Promise.race([key.ready, bound]);
    return null;
  } catch (error) {
    return `no host can start here, so the host tests do not run: ${error.code ? `${error.code}: ` : ''}${error.message}`;
  } finally {
    clearTimeout(timer);
    if (key) await key.close();
    fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10 });
  }
}

let checked = null;
// The reason that no host starts, or null; found once in this process.
function hostProblem() {
  const handed = process.env[checkVariable];
  if (handed) return Promise.resolve(handed === 'ok' ? null : handed);
  checked = checked || check();
  return checked;
}

if (require.main === module) {
  check().then((problem) => {
    console.log(problem || 'ok');
  });
}

module.exports = { checkVariable, hostProblem };
