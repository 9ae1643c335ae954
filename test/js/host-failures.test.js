'use strict';
// The host when its child fails: crashes, hangs, a child that cannot be
// started, a channel that closes, a parent that dies. The app goes on,
// every failure settles what waits for it, and no child outlives its
// parent.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  envWithSdk, isWindows, loadFactor, root, sdkDir, waitMs,
} = require('./support');
const {
  alive, bounded, delay, ended, hostClassModule, next, nextWhere, open, parentProcess, tempFolder, test: hostTest,
} = require('./host-support');

const { UsbKeyHost } = require(hostClassModule);

hostTest('a busy parent whose child is killed right after an event survives with one error', async (t) => {
  const folder = tempFolder(t);
  // The parent is busy when the event comes, as an Electron main thread
  // often is; the child dies meanwhile, so the reads that follow the event
  // meet a dead channel.
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)} });
    const errors = [];
    key.on('error', (error) => {
      errors.push([error.code, error.signal !== null || error.exitCode !== 0]);
      // Time for a second error, which must not come.
      if (errors.length === 1) setTimeout(() => key.read().catch((error) => {
        console.log(JSON.stringify({ errors, read: error.code }));
        return key.close();
      }), 1000);
    });
    key.ready.then(() => {
      key.on('connection', () => {
        process.kill(key.pid, 'SIGKILL');
        for (const end = Date.now() + 400; Date.now() < end;);
      });
      require('fs').writeFileSync(${JSON.stringify(path.join(folder, 'E'))}, 'event');
    });`);
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, stderr);
  assert.deepEqual(JSON.parse(stdout), { errors: [['ERR_USBKEY_HOST_EXITED', true]], read: 'ERR_USBKEY_HOST_EXITED' });
});

hostTest('a host that cannot be started for want of descriptors rejects ready and throws nothing',
  { skip: isWindows && 'descriptor limits are a POSIX matter' }, async (t) => {
    const folder = tempFolder(t);
    // Every descriptor that the limit allows is taken before open().
    const parent = parentProcess(t, `
      const fs = require('fs');
      const taken = [];
      try { for (;;) taken.push(fs.openSync('/dev/null', 'r')); } catch (error) { if (error.code !== 'EMFILE') throw error; }
      const key = open({ simulator: ${JSON.stringify(folder)}, restart: true });
      let errors = 0;
      const outcome = {};
      key.ready.catch((error) => { outcome.ready = [error.code, error.cause && error.cause.code]; });
      key.read().catch((error) => { outcome.read = error.code; });
      setTimeout(() => { key.on('error', () => errors++); }, 50);
      setTimeout(() => {
        outcome.errorsWhileFull = errors;
        for (const fd of taken) fs.closeSync(fd);
        key.once('restart', () => key.ready.then(() => key.read()).then((text) => {
          outcome.afterRestart = text;
          console.log(JSON.stringify(outcome));
          return key.close();
        }));
      }, 400);`, { env: process.env, args: [] });
    const { status, stdout, stderr } = await parent.result;
    assert.equal(status, 0, stderr);
    const outcome = JSON.parse(stdout);
    assert.deepEqual(outcome.ready, ['ERR_USBKEY_HOST_NOT_STARTED', 'EMFILE']);
    assert.equal(outcome.read, 'ERR_USBKEY_HOST_NOT_STARTED');
    // The restarts kept failing while the descriptors were taken, each
    // with an error, and the first one after they were freed started.
    assert.ok(outcome.errorsWhileFull >= 1, stdout);
    assert.equal(outcome.afterRestart, '');
  });

hostTest('a send that fails, then the channel closing: the error\'s cause is the send\'s failure',
  { skip: isWindows && 'a socket whose peer is gone is a POSIX matter' }, async (t) => {
    const folder = tempFolder(t);
    const key = open({ simulator: folder });
    t.after(() => key.close());
    await bounded(key.ready);
    const error = next(key, 'error');
    const pid = key.pid;
    process.kill(pid, 'SIGKILL');
    // This thread holds the event loop until the child is gone, its end of
    // the channel closed: the read's send fails before the channel's close
    // is seen.
    const until = Date.now() + waitMs;
    while (alive(pid) && Date.now() < until);
    const read = key.read();
    await assert.rejects(bounded(read), { code: 'ERR_USBKEY_HOST_EXITED' });
    const { code, signal, cause } = await error;
    assert.deepEqual({ code, signal }, { code: 'ERR_USBKEY_HOST_EXITED', signal: 'SIGKILL' });
    assert.equal(cause && cause.code, 'EPIPE', String(cause));
  });

hostTest('close() with a read in flight prints nothing on stderr', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'data');
  const parent = parentProcess(t, `
    (async () => {
      const outcomes = new Set();
      // Under Wine each start takes seconds, and 17 of 20 closes failed.
      for (let i = 0; i < ${isWindows ? 4 : 12}; i++) {
        const key = open({ simulator: ${JSON.stringify(folder)} });
        await key.ready;
        const reads = [key.read(), key.read(), key.clear()].map((call) =>
          call.then(() => 'settled', (error) => error.code));
        await key.close();
        for (const outcome of await Promise.all(reads)) outcomes.add(outcome);
      }
      console.log(JSON.stringify([...outcomes].sort()));
    })();`);
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, stderr);
  assert.equal(stderr, '');
  for (const outcome of JSON.parse(stdout)) assert.ok(['settled', 'ERR_USBKEY_HOST_CLOSED'].includes(outcome), stdout);
});

hostTest('an SDK that hangs in InitSDK: ready waits, close() ends the child within 3 s', async (t) => {
  const key = open({ env: envWithSdk(sdkDir('init_never_returns')) });
  t.after(() => key.close());
  let settled = false;
  key.ready.then(() => { settled = true; }, () => { settled = true; });
  // The "drives:" line comes right before the call into InitSDK.
  await nextWhere(key, 'trace', (line) => line.startsWith('drives:'));
  await delay(300);
  assert.equal(settled, false);
  const pid = key.pid;
  const start = Date.now();
  await bounded(key.close(), waitMs, 'close');
  assert.ok(Date.now() - start < 3000 * loadFactor, `close took ${Date.now() - start} ms`);
  assert.equal(alive(pid), false);
  await assert.rejects(bounded(key.ready), { code: 'ERR_USBKEY_HOST_CLOSED' });
});

hostTest('a parent killed outright a second after its child hung in InitSDK leaves no child after 2 s', async (t) => {
  const parent = parentProcess(t, `
    const key = open({ env: ${JSON.stringify(envWithSdk(sdkDir('init_never_returns')))} });
    key.on('trace', (line) => { if (line.startsWith('drives:')) console.log(key.pid); });`);
  const hostPid = Number(await parent.firstLine());
  assert.ok(hostPid > 0);
  // Several of the watchdog's intervals pass first: it must keep looking.
  await delay(1000);
  assert.equal(alive(hostPid), true);
  parent.kill('SIGKILL');
  const took = await ended(hostPid, waitMs);
  t.after(() => { if (alive(hostPid)) process.kill(hostPid, 'SIGKILL'); });
  assert.ok(took < 2000 * loadFactor, `the host ended ${took} ms after its parent`);
});

hostTest('a child that dies soon after every start is restarted with growing gaps, until one stays up', async (t) => {
  const rounds = isWindows ? 3 : 4;
  // Every child is ended here as soon as it is ready, or once it has been
  // up for the uptime that counts as stable, so that neither depends on how
  // fast the child runs. A timer never fires early, however loaded the
  // machine: the gaps of the schedule are at least its delays.
  const restartDelays = [50, 150, 300, 600].map((ms) => ms * loadFactor);
  const cases = [
    // Ended at once, each time: the gaps follow the schedule. Stable after
    // the gaps before the last one: a child's stable-uptime timer that its
    // end left running fires before the last gap is chosen, which then is
    // the first again.
    {
      name: 'ended when ready', stableMs: restartDelays.slice(0, rounds - 1).reduce((sum, ms) => sum + ms),
      restartDelays, grows: true,
    },
    // Ended once stable: each restart is the first again, and so comes long
    // before the schedule's second gap.
    { name: 'ended once stable', stableMs: 100 * loadFactor, restartDelays: [50, 60 * waitMs], grows: false },
  ];
  for (const { name, stableMs, restartDelays, grows } of cases) {
    await t.test(name, async (t) => {
      const key = new UsbKeyHost({ simulator: tempFolder(t), restart: true }, { restartDelays, stableMs });
      t.after(() => key.close());
      const gaps = [];
      for (let i = 0; i < rounds; i++) {
        await bounded(key.ready, waitMs, 'ready');
        // The host's own timer started with ready, before this one.
        if (!grows) await delay(stableMs);
        const error = next(key, 'error');
        process.kill(key.pid, 'SIGKILL');
        assert.equal((await error).code, 'ERR_USBKEY_HOST_EXITED');
        const failedAt = Date.now();
        // Without a reset, this wait outlasts its bound.
        await next(key, 'restart');
        gaps.push(Date.now() - failedAt);
      }
      const wanted = grows ? restartDelays.slice(0, rounds) : Array(rounds).fill(restartDelays[0]);
      for (let i = 0; i < rounds; i++) {
        assert.ok(gaps[i] >= wanted[i] - 1, `gaps ${JSON.stringify(gaps)}, wanted at least ${JSON.stringify(wanted)}`);
      }
    });
  }
});

hostTest('a child slow to say hello is ended with ERR_USBKEY_HOST_NO_CHANNEL and an error, and restarted where asked', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'after the stall');
  const preload = path.join(root, 'test', 'fixtures', 'stalls_once.js');
  // The first child stalls 11 s against the 10 s of the default, scaled
  // down here to what a start takes at most.
  const helloMs = 1000 * loadFactor;
  for (const restart of [true, false]) {
    await t.test(restart ? 'with restart: then a child that starts' : 'without restart', async (t) => {
      const env = {
        NODE_OPTIONS: `--require ${JSON.stringify(preload)}`,
        STALL_MARKER: path.join(folder, `stalled-${restart}`),
        STALL_MS: String(helloMs * 1.1),
      };
      const key = new UsbKeyHost({ simulator: folder, restart, env }, { helloMs, restartDelays: [50] });
      t.after(() => key.close());
      const error = next(key, 'error', 1, helloMs + waitMs);
      const pid = key.pid;
      await assert.rejects(bounded(key.ready, helloMs + waitMs, 'ready'), (error) => {
        assert.equal(error.code, 'ERR_USBKEY_HOST_NO_CHANNEL');
        assert.match(error.message, new RegExp(`within ${helloMs / 1000} s of its start.*too busy.*Electron`));
        return true;
      });
      assert.equal((await error).code, 'ERR_USBKEY_HOST_NO_CHANNEL');
      assert.notEqual(await ended(pid, waitMs), Infinity, `the stalled child ${pid} was not ended`);
      if (!restart) {
        await assert.rejects(bounded(key.read()), { code: 'ERR_USBKEY_HOST_NO_CHANNEL' });
        return;
      }
      await next(key, 'restart');
      await bounded(key.ready, undefined, 'ready after the restart');
      assert.equal(await key.read(), 'after the stall');
    });
  }
});

hostTest('a frozen child: read() rejects with ERR_USBKEY_HOST_TIMEOUT within callTimeout, and a restart follows',
  { skip: isWindows && 'SIGSTOP is a POSIX matter' }, async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'thawed');
    // Long enough for an answer however loaded the machine.
    const callTimeout = 500 * loadFactor;
    const key = open({ simulator: folder, restart: true, callTimeout });
    t.after(() => key.close());
    await bounded(key.ready);
    const frozen = key.pid;
    t.after(() => { if (alive(frozen)) process.kill(frozen, 'SIGKILL'); });
    const error = next(key, 'error');
    process.kill(frozen, 'SIGSTOP');
    await assert.rejects(bounded(key.read(), waitMs, 'read'), (error) => {
      assert.equal(error.code, 'ERR_USBKEY_HOST_TIMEOUT');
      assert.equal(error.timeout, 'callTimeout');
      assert.equal(error.ms, callTimeout);
      assert.match(error.message, new RegExp(`did not answer a read call within ${callTimeout} ms \\(the callTimeout option\\), so it was taken as hung and ended`));
      return true;
    });
    assert.equal((await error).code, 'ERR_USBKEY_HOST_TIMEOUT');
    assert.notEqual(await ended(frozen, waitMs), Infinity, `the frozen child ${frozen} was not ended`);
    await next(key, 'restart');
    await bounded(key.ready, undefined, 'ready after the restart');
    assert.equal(await key.read(), 'thawed');
  });

hostTest('an app that holds up its event loop past callTimeout does not take an answer that came in time for a hang', async (t) => {
  const folder = tempFolder(t);
  fs.writeFileSync(path.join(folder, 'E'), 'answered');
  const parent = parentProcess(t, `
    const key = open({ simulator: ${JSON.stringify(folder)}, callTimeout: 300 });
    key.ready.then(async () => {
      const read = key.read();
      // Busy for five times the limit: the answer comes meanwhile.
      for (const end = Date.now() + 1500 * ${loadFactor}; Date.now() < end;);
      console.log(JSON.stringify(await read.catch((error) => error.code)));
      await key.close();
    });`);
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, stderr);
  assert.equal(stdout, '"answered"\n');
});

hostTest('an init that never ends, or whose end the trace can no longer show, rejects ready with ERR_USBKEY_HOST_TIMEOUT', async (t) => {
  // Longer than a start with its init takes, however loaded the machine.
  const initTimeout = 1500 * loadFactor;
  const cases = [
    { name: 'InitSDK never returns', sdk: 'init_never_returns' },
    { name: 'the SDK closes stdout', sdk: 'writes_to_stdout', env: { FAKE_SDK_STDOUT: 'close' } },
  ];
  for (const { name, sdk, env } of cases) {
    await t.test(name, async (t) => {
      const key = open({ env: envWithSdk(sdkDir(sdk), env), initTimeout });
      t.after(() => key.close());
      const pid = key.pid;
      const error = next(key, 'error', 1, initTimeout + waitMs);
      await assert.rejects(bounded(key.ready, initTimeout + waitMs, 'ready'), (error) => {
        assert.equal(error.code, 'ERR_USBKEY_HOST_TIMEOUT');
        assert.equal(error.timeout, 'initTimeout');
        assert.match(error.message, new RegExp(`did not finish its init within ${initTimeout} ms \\(the initTimeout option\\)`));
        return true;
      });
      assert.equal((await error).code, 'ERR_USBKEY_HOST_TIMEOUT');
      assert.notEqual(await ended(pid, waitMs), Infinity, `the hung child ${pid} was not ended`);
    });
  }
});

hostTest('an SDK that did not load is reported as such when what the child can tell of it is slow to come', {
  skip: isWindows && 'on Windows the child finds the library by the search order, not in its process report',
}, async (t) => {
  // The child looks for the library in its process report, which can take
  // longer than a call's limit; init's own limit ends the wait.
  const preload = path.join(root, 'test', 'fixtures', 'slow_report.js');
  const initTimeout = 1500 * loadFactor;
  const key = open({
    env: envWithSdk(sdkDir('no_init_sdk'), { NODE_OPTIONS: `--require ${JSON.stringify(preload)}` }),
    callTimeout: 100,
    initTimeout,
  });
  t.after(() => key.close());
  const pid = key.pid;
  await assert.rejects(bounded(key.ready, initTimeout + waitMs, 'ready'), (error) => {
    assert.equal(error.code, 'ERR_USBKEY_SDK_INCOMPLETE');
    assert.equal(error.file, undefined);
    return true;
  });
  assert.notEqual(await ended(pid, waitMs), Infinity, `the child ${pid} was not ended`);
});

hostTest('ref() in a restart\'s gap keeps the app running until the restart', async (t) => {
  // Until the first child fails, a timer keeps the app running; then only
  // the host can, once ref() has undone unref().
  const parent = parentProcess(t, `
    const key = new UsbKeyHost({ env: ${JSON.stringify(envWithSdk(sdkDir('crashes_in_get_data')))}, restart: true },
      { restartDelays: [500] });
    key.unref();
    const running = setInterval(() => {}, 1000);
    key.once('error', () => {
      clearInterval(running);
      setImmediate(() => key.ref());
    });
    key.once('restart', () => {
      console.log('restarted');
      key.close();
    });`);
  const { status, stdout, stderr } = await parent.result;
  assert.equal(status, 0, stderr);
  assert.equal(stdout, 'restarted\n');
});

hostTest('a Ctrl-C in the terminal leaves the child running until its parent ends it',
  { skip: isWindows && 'a console Ctrl-C cannot be sent from here' }, async (t) => {
    const folder = tempFolder(t);
    fs.writeFileSync(path.join(folder, 'E'), 'still here');
    // The parent has its own process group, as a program in a terminal
    // has, and a handler of its own for SIGINT.
    const parent = parentProcess(t, `
      const key = open({ simulator: ${JSON.stringify(folder)} });
      const errors = [];
      key.on('error', (error) => errors.push(error.code));
      process.on('SIGINT', () => {
        setTimeout(() => key.read().then((text) => {
          console.log(JSON.stringify({ text, errors }));
          return key.close();
        }, (error) => console.log(JSON.stringify({ read: error.code, errors }))), 300);
      });
      key.ready.then(() => console.log('ready'));`, { detached: true });
    assert.equal(await parent.firstLine(), 'ready');
    process.kill(-parent.pid, 'SIGINT');
    const { status, stdout, stderr } = await parent.result;
    assert.equal(status, 0, stderr);
    assert.deepEqual(JSON.parse(stdout.split('\n')[1]), { text: 'still here', errors: [] });
  });

hostTest('what the SDK started ends with the child: after close(), and after the app ends however it ends',
  { skip: isWindows && 'process groups are a POSIX matter' }, async (t) => {
    const folder = tempFolder(t);
    const preload = path.join(root, 'test', 'fixtures', 'starts_a_process.js');
    const cases = [
      { name: 'close()', code: 'await key.close();' },
      { name: 'the app ends by itself, without close()', code: 'process.exit(0);' },
      { name: 'the app killed outright', code: 'process.kill(process.pid, "SIGKILL");' },
    ];
    for (const [i, { name, code }] of cases.entries()) {
      await t.test(name, async (t) => {
        const pidFile = path.join(folder, `started-${i}`);
        const env = { NODE_OPTIONS: `--require ${JSON.stringify(preload)}`, STARTED_PID_FILE: pidFile };
        const parent = parentProcess(t, `
          const key = open({ simulator: ${JSON.stringify(folder)}, env: ${JSON.stringify(env)} });
          key.ready.then(async () => {
            console.log(key.pid);
            ${code}
          });`);
        const hostPid = Number(await parent.firstLine());
        const started = Number(fs.readFileSync(pidFile, 'utf8'));
        t.after(() => {
          for (const pid of [hostPid, started]) if (alive(pid)) process.kill(pid, 'SIGKILL');
        });
        await parent.result;
        assert.notEqual(await ended(hostPid, waitMs), Infinity, `host ${hostPid} outlived close() or its app`);
        assert.notEqual(await ended(started, waitMs), Infinity, `the SDK's process ${started} outlived the host`);
      });
    }
  });

hostTest('Windows: what the SDK started ends with the child\'s job, after close() and after the app is killed', {
  skip: !isWindows && 'job objects are a Windows matter',
}, async (t) => {
  // The SDK in starts_program starts long_running.exe in InitSDK, and its
  // key data is that process's id.
  const env = envWithSdk(sdkDir('starts_program'));
  const endsWithTheTest = (t, pid) => t.after(() => alive(pid) && process.kill(pid, 'SIGKILL'));

  await t.test('close()', async (t) => {
    const key = open({ env });
    t.after(() => key.close());
    const warnings = [];
    key.on('warning', (text) => warnings.push(text));
    await bounded(key.ready);
    const started = Number(await bounded(key.read()));
    endsWithTheTest(t, started);
    assert.ok(alive(started), `process ${started} is not running`);
    await bounded(key.close());
    assert.notEqual(await ended(started, waitMs), Infinity, `process ${started} outlived close()`);
    assert.deepEqual(warnings, []);
  });

  await t.test('the app killed outright', async (t) => {
    const parent = parentProcess(t, `
      const key = open({ env: ${JSON.stringify(env)} });
      key.ready.then(() => key.read()).then((started) => console.log(started));
      setInterval(() => {}, 1000);`);
    const started = Number(await parent.firstLine());
    endsWithTheTest(t, started);
    assert.ok(alive(started), `process ${started} is not running`);
    parent.kill('SIGKILL');
    await parent.result;
    assert.notEqual(await ended(started, waitMs), Infinity, `process ${started} outlived the app`);
  });
});
