'use strict';
// The window in a process of its own: the shell never maps the toolkit or the web engine, a window process
// that dies takes nothing else with it and comes back, one that speaks nonsense is ended, and none is left
// behind when the shell ends. On X11 (Xvfb) and Wayland (weston).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  portListening, processAlive, processEnded, processesRunning, run, sleep, waitFor, withSession,
} = require('./harness');

const GRAPHICAL = /^lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|GL|EGL|gbm|LLVM)\b|_dri\.so/;

// Every process running this stage's window program, whoever its parent.
function windowProgramsRunning(session) {
  return processesRunning(path.join(session.stage, 'lib', 'quillon-window'));
}

// A home base that counts the requests for its page in a file: a reload shows as one more.
function countingHomeBase(session) {
  const script = path.join(session.root, 'count.js');
  const count = path.join(session.root, 'page-loads');
  fs.writeFileSync(script, `
const fs = require('node:fs');
const http = require('node:http');
const emit = http.Server.prototype.emit;
let loads = 0;
http.Server.prototype.emit = function (event, request, ...rest) {
  if (event === 'request' && request.url.startsWith('/app')) fs.writeFileSync(${JSON.stringify(count)}, String(++loads));
  return emit.call(this, event, request, ...rest);
};
`);
  return { env: { NODE_OPTIONS: `--require ${script}` }, loads: () => Number(fs.readFileSync(count, 'utf8')) };
}

async function windowProcessOf(session) {
  return waitFor('the window process', () => session.windowProcess());
}

for (const system of ['X11', 'Wayland']) {
  const options = { wayland: system === 'Wayland' };

  test(`${system}: the shell maps no toolkit or web engine, before, with and after its window`, async (t) => {
    await withSession(t, async (session) => {
      session.start(['--tray']);
      await session.menu();
      const homeBase = await session.homeBase();
      await waitFor('the home base to listen', () => portListening(8788));
      assert.deepEqual(session.mappedLibraries().filter((file) => GRAPHICAL.test(file)), []);

      await session.click('Open Quillon');
      const window = await session.window();
      await session.pageConnectedTo(homeBase);
      const windowProcess = session.windowProcess();
      assert.ok(session.mappedLibraries(windowProcess).some((file) => file.startsWith('libgtk-3')));
      assert.deepEqual(session.mappedLibraries().filter((file) => GRAPHICAL.test(file)), []);

      await session.closeWindow(window);
      await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
      assert.deepEqual(session.mappedLibraries().filter((file) => GRAPHICAL.test(file)), []);
    }, options);
  });

  test(`${system}: the window process killed while shown: the window is back by itself, the home base the same`,
    async (t) => {
      await withSession(t, async (session) => {
        session.start();
        const homeBase = await session.homeBase();
        await session.window();
        await session.pageConnectedTo(homeBase);
        const killed = await windowProcessOf(session);
        const engine = session.webEngine(killed);
        process.kill(killed, 'SIGKILL');
        await waitFor('a new window process', () => {
          const now = session.windowProcess();
          return now && now !== killed ? now : null;
        }, 10000, 50);
        await session.window();
        await session.pageConnectedTo(homeBase);
        assert.equal(session.shell.exitCode, null);
        assert.deepEqual(session.homeBases(), [homeBase]);
        // The web engine of the killed window went with it.
        await waitFor('the killed window\'s web engine to end', () => engine.every(processEnded));
        assert.match(session.stderr, /^Quillon: the window process ended on signal 9$/m);
      }, options);
    });
}

test('the window process killed while hidden: no window until "Open Quillon", which brings it back', async (t) => {
  await withSession(t, async (session) => {
    session.start();
    const homeBase = await session.homeBase();
    const window = await session.window();
    await session.pageConnectedTo(homeBase);
    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    const killed = await windowProcessOf(session);
    process.kill(killed, 'SIGKILL');
    await waitFor('the window process to end', () => session.windowProcesses().length === 0);
    // Nothing is to come back by itself: give it ample time to (not) do so.
    await sleep(3000);
    assert.deepEqual(session.windowProcesses(), []);
    assert.deepEqual(await session.visibleWindows(), []);

    await session.click('Open Quillon');
    await session.window();
    await session.pageConnectedTo(homeBase);
    assert.deepEqual(session.homeBases(), [homeBase]);
  });
});

test('shown again within the minute: the same window process and page, not reloaded', async (t) => {
  await withSession(t, async (session) => {
    const counting = countingHomeBase(session);
    session.start([], counting.env);
    const homeBase = await session.homeBase();
    const window = await session.window();
    await session.pageConnectedTo(homeBase);
    const windowProcess = session.windowProcess();
    const loads = counting.loads();

    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    await session.click('Open Quillon');
    await session.window();
    await session.pageConnectedTo(homeBase);
    // A reload would come at once: give it ample time to (not) come.
    await sleep(2000);
    assert.equal(session.windowProcess(), windowProcess);
    assert.equal(counting.loads(), loads);
  });
});

// What the window system was told of the startup that showed the window (X11): the window's own
// _NET_STARTUP_ID, set when it comes forward, else its client leader's, set as GTK starts.
async function startupId(session, window) {
  const property = async (id, name) => (await run('xprop', ['-id', id, name], session.env)).stdout;
  const own = (await property(window, '_NET_STARTUP_ID')).match(/= "(.*)"$/m);
  if (own) return own[1];
  const leader = (await property(window, 'WM_CLIENT_LEADER')).match(/window id # (0x[0-9a-f]+)/);
  const led = leader && (await property(leader[1], '_NET_STARTUP_ID')).match(/= "(.*)"$/m);
  return led ? led[1] : null;
}

test('the window comes forward with the startup id of the start that asked for it', async (t) => {
  await withSession(t, async (session) => {
    session.start([], { DESKTOP_STARTUP_ID: 'first-start_TIME1000' });
    const homeBase = await session.homeBase();
    const window = await session.window();
    assert.equal(await startupId(session, window), 'first-start_TIME1000');
    await session.pageConnectedTo(homeBase);
    // The shell's own, for its window: not the home base's.
    assert.doesNotMatch(fs.readFileSync(`/proc/${homeBase}/environ`, 'latin1'), /DESKTOP_STARTUP_ID/);

    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    const later = await session.secondStart([], { DESKTOP_STARTUP_ID: 'later-start_TIME2000' });
    assert.equal(later.code, 0, later.stderr);
    assert.equal(await session.window(), window);
    await waitFor('the later start\'s id on the window',
      async () => (await startupId(session, window)) === 'later-start_TIME2000');
  });
});

// A window program that greets with this build's stamp, then announces a message over the limit.
function babblingWindowProgram(session) {
  const real = fs.readFileSync(path.join(session.stage, 'lib', 'quillon-window'), 'latin1');
  const stamp = real.match(/quillon-build-[0-9a-f]{16}/)[0];
  const script = path.join(session.root, 'babble.js');
  fs.writeFileSync(script, `
const fs = require('node:fs');
const frame = (body) => { const length = Buffer.alloc(4); length.writeUInt32LE(body.length); return Buffer.concat([length, body]); };
const stamp = Buffer.from(${JSON.stringify(stamp)});
const size = Buffer.alloc(4);
size.writeUInt32LE(stamp.length);
fs.writeSync(3, frame(Buffer.concat([Buffer.from([1]), size, stamp])));
fs.writeSync(3, Buffer.from([0xff, 0xff, 0xff, 0x7f, 6]));
setInterval(() => {}, 1000);
`);
  const program = path.join(session.stage, 'lib', 'quillon-window');
  fs.writeFileSync(program, `#!/bin/sh\nexec ${JSON.stringify(session.nodeExe)} ${JSON.stringify(script)}\n`);
  fs.chmodSync(program, 0o755);
}

test('a window program that sends a message over the limit is ended; the shell, tray and home base go on',
  async (t) => {
    await withSession(t, async (session) => {
      session.copyStage();
      babblingWindowProgram(session);
      session.start(['--tray']);
      await session.menu();
      const homeBase = await session.homeBase();
      await waitFor('the home base to listen', () => portListening(8788));
      await session.click('Open Quillon');
      await waitFor('the reason on standard error',
        () => /^Quillon: window process \d+ ended: a message over 1048576 bytes$/m.test(session.stderr));
      // It comes back once by itself, and is ended again; then not for a while.
      await waitFor('the second to be ended', () => session.stderr.match(/ended: a message over/g).length === 2);
      await waitFor('no window process', () => session.windowProcesses().length === 0);
      assert.equal(session.shell.exitCode, null);
      assert.deepEqual(session.homeBases(), [homeBase]);
      assert.equal((await session.menu()).items.length, 6);
      await session.click('Quit (stops Quillon here)');
      assert.deepEqual(await session.ended(), { code: 0, signal: null });
    });
  });

test('"--quit" and the end of the display leave no window process behind', async (t) => {
  await withSession(t, async (session) => {
    session.start();
    const homeBase = await session.homeBase();
    await session.window();
    await session.pageConnectedTo(homeBase);
    assert.equal(windowProgramsRunning(session).length, 1);
    const quit = await session.secondStart(['--quit']);
    assert.equal(quit.code, 0, quit.stderr);
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
    assert.deepEqual(windowProgramsRunning(session), []);

    session.start();
    await session.window();
    await session.pageConnectedTo(await session.homeBase());
    session.display.kill('SIGKILL');
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
    await waitFor('no window program', () => windowProgramsRunning(session).length === 0, 10000);
  });
});
