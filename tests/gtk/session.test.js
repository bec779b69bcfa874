'use strict';
// The Linux shell as an application of the user's session: one shell per session (a later start hands
// over, "--quit"), the end of the session (display or bus gone), a desktop without a tray host, terminals
// that fail or return at once, and a minimised window.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  IDENTIFIER, MENU_LABELS, portListening, processAlive, run, sleep, waitFor, withSession,
} = require('./harness');

const OBJECT_PATH = '/app/quillon/shell';
// Time after which a shell that has not acted is taken not to act.
const SETTLE_MS = 1500;
// How long a start waits for a tray host to come before its window opens all the same.
const HOST_WAIT_MS = 10000;

async function running(session, args = [], extraEnv = {}) {
  session.start(args, extraEnv);
  const homeBase = await session.homeBase();
  await waitFor('the home base to listen', () => portListening(8788));
  return homeBase;
}

// org.freedesktop.Application on the running shell, as a desktop calls it.
function application(session, method, ...args) {
  return session.gdbus(['call', '--session', '--dest', IDENTIFIER, '--object-path', OBJECT_PATH,
    '--method', `org.freedesktop.Application.${method}`, ...args]);
}

test('a later start hands over: nothing with --tray, the window without; one shell, home base and icon', async (t) => {
  await withSession(t, async (session) => {
    const homeBase = await running(session, ['--tray']);
    await waitFor('the icon registered with the watcher', async () =>
      (await session.registrations(session.services)).length === 1);

    assert.deepEqual(await session.secondStart(['--tray']), { code: 0, signal: null, stderr: '' });
    await sleep(SETTLE_MS);
    assert.deepEqual(await session.visibleWindows(), []);

    assert.deepEqual(await session.secondStart([]), { code: 0, signal: null, stderr: '' });
    const window = await session.window();
    await session.pageConnectedTo(homeBase);

    // Closed, the window comes back on a later start, on Activate, and on the "open" action, unchanged.
    for (const reopen of [
      () => session.secondStart([]),
      () => application(session, 'Activate', '{}'),
      () => application(session, 'ActivateAction', 'open', '[]', '{}'),
    ]) {
      await session.closeWindow(window);
      await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
      await reopen();
      assert.equal(await session.window(), window);
    }

    assert.deepEqual(session.shells(), [session.shell.pid]);
    assert.deepEqual(session.homeBases(), [homeBase]);
    assert.equal(await portListening(8789), false, 'no second home base');
    assert.equal((await session.registrations(session.services)).length, 1, 'one icon');
    assert.equal(session.shell.exitCode, null);
  });
});

test('"--quit" ends the running shell as its "Quit" entry does; with none running it exits 0', async (t) => {
  await withSession(t, async (session) => {
    const homeBase = await running(session, ['--tray']);
    // Without a session bus no shell can be reached, which is not "none runs".
    const quillon = path.join(session.stage, 'quillon');
    const noBus = { ...session.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(session.root, 'no-bus')}` };
    assert.deepEqual(await run(quillon, ['--quit'], noBus),
      { code: 2, stdout: '', stderr: 'no session bus: cannot reach a running Quillon\n' });
    assert.ok(processAlive(homeBase));

    assert.deepEqual(await session.secondStart(['--quit']), { code: 0, signal: null, stderr: '' });
    assert.equal(session.shell.exitCode, 0, 'the shell had ended when --quit returned');
    assert.deepEqual(await session.exited, { code: 0, signal: null });
    assert.equal(processAlive(homeBase), false);
    assert.equal(await portListening(8788), false);

    assert.deepEqual(await session.secondStart(['--quit']), { code: 0, signal: null, stderr: '' });
  });
});

test('the display goes away: the home base is stopped and the shell ends', async (t) => {
  await withSession(t, async (session) => {
    const homeBase = await running(session);
    await session.window();
    session.display.kill('SIGKILL');
    assert.deepEqual(await session.exited, { code: 0, signal: null });
    assert.equal(processAlive(homeBase), false);
    assert.equal(await portListening(8788), false);
  });
});

test('the session bus goes away: the home base is stopped and the shell ends', async (t) => {
  await withSession(t, async (session) => {
    // A bus of this session's own, so that ending it leaves the test's bus alone, and a runtime folder of
    // its own for the services it starts (the accessibility bus puts its socket there).
    session.env.XDG_RUNTIME_DIR = path.join(session.root, 'runtime');
    fs.mkdirSync(session.env.XDG_RUNTIME_DIR, { mode: 0o700 });
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { env: session.env, stdio: ['ignore', 'pipe', 'ignore'] });
    session.adopt(bus);
    let address = '';
    bus.stdout.on('data', (chunk) => { address += chunk; });
    await waitFor('the private bus', () => address.includes('\n'));
    session.env.DBUS_SESSION_BUS_ADDRESS = address.trim();
    await session.startServices();

    const homeBase = await running(session, ['--tray']);
    await session.menu();
    bus.kill('SIGKILL');
    assert.deepEqual(await session.exited, { code: 0, signal: null });
    assert.equal(processAlive(homeBase), false);
    assert.equal(await portListening(8788), false);
  }, { watcher: false });
});

test('no tray host at start: the window opens despite --tray, after the wait for one, and carries the tray menu', async (t) => {
  await withSession(t, async (session) => {
    const homeBase = await running(session, ['--tray']);
    await session.window();
    assert.ok(Date.now() - session.startedAt >= HOST_WAIT_MS, 'not before the wait for a tray host was over');
    await session.pageConnectedTo(homeBase);
    assert.deepEqual(await waitFor('the header-bar menu', () => session.windowMenu()), MENU_LABELS);

    // A watcher that appears later gets the icon, and so does the next owner of its name.
    const first = await session.startServices();
    await waitFor('the icon registered with the new watcher', async () =>
      (await session.registrations(first)).length === 1);
    const second = await session.startServices();
    await waitFor('the first watcher to give way', () => first.process.exitCode !== null);
    await waitFor('the icon registered with the next owner', async () =>
      (await session.registrations(second)).length === 1);

    // The header-bar entries do what the tray's do.
    assert.deepEqual(await session.windowMenu('Quit (stops Quillon here)'), []);
    assert.deepEqual(await session.exited, { code: 0, signal: null });
    assert.equal(processAlive(homeBase), false);
  }, { watcher: false });
});

test('a --tray start before the panel: the watcher that comes 3 s later gets the icon, and no window opens', async (t) => {
  await withSession(t, async (session) => {
    await running(session, ['--tray']);
    await sleep(Math.max(0, session.startedAt + 3000 - Date.now()));
    const services = await session.startServices();
    await waitFor('the icon registered with the watcher', async () =>
      (await session.registrations(services)).length === 1);
    await sleep(Math.max(0, session.startedAt + HOST_WAIT_MS + SETTLE_MS - Date.now()));
    assert.deepEqual(await session.visibleWindows(), []);
  }, { watcher: false });
});

test('a watcher that refuses the icon, or never answers, counts as no tray: the window carries the menu', async (t) => {
  for (const [flag, line] of [['--refuse', 'refused'], ['--no-answer', 'ignored']]) {
    await t.test(flag, async (t2) => {
      await withSession(t2, async (session) => {
        const services = await session.startServices([flag]);
        const homeBase = await running(session);
        await session.window();
        await session.pageConnectedTo(homeBase);
        assert.deepEqual(await waitFor('the header-bar menu', () => session.windowMenu()), MENU_LABELS);
        assert.equal(services.lines.filter((entry) => entry.startsWith(`${line} `)).length, 1);
      }, { watcher: false });
    });
  }
});

test('a watcher without a host counts as no tray: the window opens despite --tray', async (t) => {
  await withSession(t, async (session) => {
    await session.startServices(['--no-host']);
    const homeBase = await running(session, ['--tray']);
    await session.window();
    await session.pageConnectedTo(homeBase);
    assert.deepEqual(await waitFor('the header-bar menu', () => session.windowMenu()), MENU_LABELS);
  }, { watcher: false });
});

// Stand-in terminal emulators in a folder of their own; each notes its name in `ran` there.
function terminals(session, scripts) {
  const dir = path.join(session.root, 'terminals');
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, body] of Object.entries(scripts)) {
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\necho ${name} >> "${dir}/ran"\n${body}`, { mode: 0o755 });
  }
  const ran = () => { try { return fs.readFileSync(path.join(dir, 'ran'), 'utf8'); } catch { return ''; } };
  return { dir, ran };
}

test('pairing: a failing $TERMINAL gives way, and one that returns at once still leads to a restart', async (t) => {
  await withSession(t, async (session) => {
    const { dir, ran } = terminals(session, {
      'broken-term': 'exit 1\n',
      // Hands the command to "a server" and returns at once; the tool reads no input, so it ends by itself.
      'x-terminal-emulator': 'shift\n( sleep 1; "$@" ) </dev/null >/dev/null 2>&1 &\nexit 0\n',
    });
    const temp = path.join(session.root, 'tmp');
    fs.mkdirSync(temp);
    const homeBase = await running(session, [], {
      TERMINAL: path.join(dir, 'broken-term'), PATH: `${dir}:${process.env.PATH}`, TMPDIR: temp,
    });
    await session.window();
    await session.pageConnectedTo(homeBase);
    await session.click('Show pairing code...');
    const restarted = await session.homeBase(homeBase);
    assert.equal(ran(), 'broken-term\nx-terminal-emulator\n');
    assert.match(fs.readFileSync(path.join(session.dataDir, '.env'), 'utf8'), /^PAIRED_AT=/m);
    await waitFor('the private status folder to go',
      () => fs.readdirSync(temp).filter((name) => name.startsWith('quillon-tool-')).length === 0);
    await session.pageConnectedTo(restarted);
  });
});

test('pairing with no terminal that works: a notification and the reason in the log, no restart', async (t) => {
  await withSession(t, async (session) => {
    const services = await session.startServices(['--notifications']);
    const { dir, ran } = terminals(session, { 'x-terminal-emulator': 'exit 1\n' });
    const homeBase = await running(session, ['--tray'], { PATH: dir });
    await session.click('Show pairing code...');
    const notice = await waitFor('the notification', () => services.lines.find((line) => line.startsWith('notify ')));
    assert.equal(notice, 'notify Quillon\trelay-pair needs a terminal window, and none could be opened. '
      + 'Install a terminal emulator or set TERMINAL to one. The log has the details.');
    assert.equal(ran(), 'x-terminal-emulator\n');
    assert.match(session.log(), new RegExp('^quillon: relay-pair did not run: no terminal emulator could run it: '
      + `${dir}/x-terminal-emulator ended with exit status 1 before the tool started$`, 'm'));
    await sleep(SETTLE_MS);
    assert.deepEqual(session.homeBases(), [homeBase]);
    assert.doesNotMatch(fs.readFileSync(path.join(session.dataDir, '.env'), 'utf8'), /PAIRED_AT/);
  }, { watcher: false });
});

test('a minimised window stays minimised on "Open Quillon" and on a later start', async (t) => {
  await withSession(t, async (session) => {
    const manager = await session.startWindowManager();
    await running(session);
    const window = await session.window();
    const id = `0x${Number(window).toString(16)}`;
    await run('xdotool', ['windowminimize', window], session.env);
    await waitFor('the window minimised', () => manager.lines.includes(`iconified ${id}`));
    await waitFor('the window unmapped', async () => (await session.windowInfo(window)).mapState === 'IsUnMapped');
    const seen = manager.lines.length;

    await session.click('Open Quillon');
    assert.deepEqual(await session.secondStart([]), { code: 0, signal: null, stderr: '' });
    await sleep(SETTLE_MS);
    assert.deepEqual(manager.lines.slice(seen), [], 'no request to restore the window');
    assert.equal((await session.windowInfo(window)).mapState, 'IsUnMapped');
  });
});
