'use strict';
// Run by the benchmark in a node.exe under Wine (bench.js): opens the host
// against the fake SDK, directly (a 32-bit node.exe, its child of the same
// size) or bridged (a 64-bit node.exe, its child in the 32-bit node.exe that
// --node names, through the relay), and writes to the report file, as JSON:
// how long each open took until `ready`, and the read() round trips.
//   node.exe host_bridge.js --report FILE --reads N --opens N [--node NODE.EXE]
const fs = require('fs');
const path = require('path');
const { parseArgs } = require('util');

const { values: options } = parseArgs({
  options: {
    report: { type: 'string' },
    reads: { type: 'string' },
    opens: { type: 'string' },
    node: { type: 'string' },
  },
});
const { open } = require(path.join(__dirname, '..', 'host.js'));
const hrtime = () => process.hrtime.bigint();
const ms = (from) => Number(hrtime() - from) / 1e6;

async function main() {
  const readyMs = [];
  const readUs = [];
  for (let i = 0; i < Number(options.opens); i++) {
    const started = hrtime();
    const key = open({ node: options.node });
    await key.ready;
    readyMs.push(ms(started));
    // The first reads warm up both sides.
    for (let j = 0; j < 50; j++) await key.read();
    for (let j = 0; j < Number(options.reads); j++) {
      const before = hrtime();
      await key.read();
      readUs.push(ms(before) * 1000);
    }
    await key.close();
  }
  fs.writeFileSync(options.report, JSON.stringify({ arch: process.arch, readyMs, readUs }));
}

main().catch((error) => {
  fs.writeFileSync(options.report, JSON.stringify({ error: error.stack }));
  process.exit(1);
});
