'use strict';
// Ends the host's child at once, from its main thread or its watchdog. On
// POSIX the host starts the child as the leader of a process group of its
// own, and the whole group goes: what the SDK started there ends with it.
function endChild() {
  if (process.platform !== 'win32') {
    try {
      process.kill(-process.pid, 'SIGKILL');
    } catch {
      // No group of its own (Electron's utility process): the child alone.
    }
  }
  process.kill(process.pid, 'SIGKILL');
}

module.exports = endChild;
