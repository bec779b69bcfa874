'use strict';
// A window hidden for a minute lets its process go, web engine and all; "Open Quillon" brings a window
// back at once, on the home base's page, connected with its token. The one test that waits out the minute:
// the shorter waits are the core tests' (HiddenWindow.*).

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { processEnded, sleep, waitFor, withSession } = require('./harness');

const RELEASE_AFTER_MS = 60000;

test('hidden past the minute: no window process, no web engine; "Open Quillon" brings the page back', async (t) => {
  await withSession(t, async (session) => {
    session.start();
    const homeBase = await session.homeBase();
    const window = await session.window();
    await session.pageConnectedTo(homeBase);
    const windowProcess = session.windowProcess();
    const engine = session.webEngine(windowProcess);
    assert.ok(engine.length > 0, 'the window has its web engine');

    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    const hiddenAt = Date.now();
    // Still there a little before the minute is up.
    await sleep(RELEASE_AFTER_MS - 10000);
    assert.deepEqual(session.windowProcesses(), [windowProcess]);
    await waitFor('the window process to end', () => session.windowProcesses().length === 0, 20000, 100);
    assert.ok(Date.now() - hiddenAt >= RELEASE_AFTER_MS - 1000, 'let go before the minute was up');
    // Its web engine goes with it; the shell and its home base stay.
    await waitFor('its web engine to end', () => engine.every(processEnded), 10000);
    assert.equal(session.shell.exitCode, null);
    assert.deepEqual(session.homeBases(), [homeBase]);
    assert.doesNotMatch(session.stderr, /window process ended/);

    await session.click('Open Quillon');
    await session.window();
    // Connected: the address came with the token.
    await session.pageConnectedTo(homeBase);
    assert.notEqual(session.windowProcess(), windowProcess);
  }, { deadlineMs: 150000 });
});
