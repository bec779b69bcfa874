'use strict';
// The Linux shell in a Wayland session (weston, headless) with no X11 display: the window and its page,
// closing and reopening it, "--tray", and the compositor going away.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const {
  MENU_LABELS, portListening, processAlive, sleep, waitFor, withSession,
} = require('./harness');

const wayland = { wayland: true };

test('Wayland: the window shows the page; closing hides it and "Open Quillon" brings the same one back', async (t) => {
  await withSession(t, async (session) => {
    session.start();
    assert.deepEqual((await session.menu()).items.map((item) => item.label), MENU_LABELS);
    const homeBase = await session.homeBase();
    const window = await session.window();
    await session.pageConnectedTo(homeBase);

    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    await sleep(1000);
    assert.equal(session.shell.exitCode, null, 'the shell keeps running');
    assert.ok(processAlive(homeBase));

    await session.click('Open Quillon');
    assert.equal(await session.window(), window);
  }, wayland);
});

test('Wayland: "--tray" opens no window until "Open Quillon"', async (t) => {
  await withSession(t, async (session) => {
    session.start(['--tray']);
    await session.menu();
    const homeBase = await session.homeBase();
    await waitFor('the home base to listen', () => portListening(8788));
    await sleep(3000);
    assert.deepEqual(await session.visibleWindows(), []);
    await session.click('Open Quillon');
    await session.window();
    await session.pageConnectedTo(homeBase);
  }, wayland);
});

// With a window, GDK has a connection of its own to the compositor, which it would end the process on.
test('Wayland: the compositor goes away: the home base is stopped and the shell ends with 0', async (t) => {
  for (const args of [[], ['--tray']]) {
    await t.test(args.length ? 'tray only' : 'with its window', async (t2) => {
      await withSession(t2, async (session) => {
        session.start(args);
        const homeBase = await session.homeBase();
        await waitFor('the home base to listen', () => portListening(8788));
        if (args.length === 0) await session.pageConnectedTo(homeBase);
        session.display.kill('SIGKILL');
        assert.deepEqual(await session.ended(), { code: 0, signal: null });
        assert.equal(processAlive(homeBase), false);
        assert.equal(await portListening(8788), false);
      }, wayland);
    });
  }
});
