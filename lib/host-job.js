'use strict';
// Windows: the processes that the SDK starts in the host's child end when
// the child ends, however it ends. A small program that ships with the
// package (src/host_job_win.cc) puts the child in a job object of its own
// that ends every process in it once the child, its last holder, is gone;
// what the SDK starts joins that job. Elsewhere the host ends the child's
// process group.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

// The program is 32-bit, and works on any Windows whatever the child's
// architecture.
const program = path.join(__dirname, '..', 'prebuilds', 'win32-ia32', 'host-job', 'usbkey-host-job.exe');

// A process start can take Wine or a loaded machine seconds.
const timeoutMs = 60000;

// Puts this process in the job. Returns why it could not, or undefined.
function joinOwnJob() {
  if (!fs.existsSync(program)) return `${program} is missing`;
  try {
    execFileSync(program, [String(process.pid)], {
      stdio: ['ignore', 'ignore', 'pipe'], windowsHide: true, timeout: timeoutMs,
    });
    return undefined;
  } catch (error) {
    const said = error.stderr && error.stderr.toString().trim();
    return said || error.message;
  }
}

module.exports = { joinOwnJob };
