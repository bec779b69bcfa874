'use strict';
// The running Linux shell: restart from the menu, a home base killed from outside, closing and reopening
// the window, and the ways to end the shell.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const {
  CONNECTED_TITLE, portListening, processAlive, sleep, waitFor, withSession,
} = require('./harness');

async function running(session) {
  session.start();
  const homeBase = await session.homeBase();
  const window = await session.window();
  await session.pageConnectedTo(homeBase);
  return { homeBase, window };
}

test('"Restart mission control": a new home base, and the page reloaded onto it', async (t) => {
  await withSession(t, async (session) => {
    const { homeBase } = await running(session);
    await session.click('Restart mission control');
    const restarted = await session.homeBase(homeBase);
    assert.equal(processAlive(homeBase), false);
    await session.pageConnectedTo(restarted);
  });
});

test('a home base killed from outside is relaunched within a watch pass; the page is left alone', async (t) => {
  await withSession(t, async (session) => {
    const { homeBase } = await running(session);
    process.kill(homeBase, 'SIGKILL');
    const killedAt = Date.now();
    const relaunched = await session.homeBase(homeBase);
    assert.ok(Date.now() - killedAt < 3000 + 2000, 'relaunched within one watch pass of 3 s');
    await waitFor('the relaunched home base to listen', () => portListening(8788));
    await sleep(1500);
    const page = await session.page();
    assert.ok(page.lines.includes(String(homeBase)), 'the page still shows the first home base');
    assert.ok(!page.lines.includes(String(relaunched)));
  });
});

test('started with SIGCHLD ignored: a killed home base is relaunched, and no other process is signalled', async (t) => {
  await withSession(t, async (session) => {
    // As a parent that ignores SIGCHLD leaves it to an exec'd program (bash: dash's trap leaves it alone).
    session.start([], {}, ['bash', '-c', 'trap "" CHLD; exec "$@"', 'bash']);
    const homeBase = await session.homeBase();
    // The window opens once the shell saw the port listen: from then on it watches the home base.
    await session.window();

    // With the shell stopped, the home base dies; were it reaped by the kernel, its pid would be free for
    // the next program, which is what the bystander asks for (where this namespace lets it choose).
    session.shell.kill('SIGSTOP');
    process.kill(homeBase, 'SIGKILL');
    await waitFor('the home base to end', () => !processAlive(homeBase));
    // Reaped by the kernel, it soon leaves its pid free; kept for the shell to reap, it stays a zombie.
    for (const until = Date.now() + 3000; fs.existsSync(`/proc/${homeBase}`) && Date.now() < until;) await sleep(50);
    try { fs.writeFileSync('/proc/sys/kernel/ns_last_pid', String(homeBase - 1)); } catch { /* not ours to set */ }
    const bystander = spawn('sleep', ['600'], { stdio: 'ignore' });
    session.adopt(bystander);
    session.shell.kill('SIGCONT');

    const relaunched = await session.homeBase(homeBase);
    await waitFor('the relaunched home base to listen', () => portListening(8788));
    await sleep(1000);
    assert.ok(processAlive(bystander.pid), `the bystander (pid ${bystander.pid}) is alive`);
    await session.click('Quit (stops Quillon here)');
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
    assert.equal(processAlive(relaunched), false);
    assert.ok(processAlive(bystander.pid));
  });
});

test('closing the window hides it; "Open Quillon" brings the same window back, page unchanged', async (t) => {
  await withSession(t, async (session) => {
    const { homeBase, window } = await running(session);
    await session.closeWindow(window);
    await waitFor('the window to be hidden', async () => (await session.visibleWindows()).length === 0);
    assert.equal((await session.windowInfo(window)).mapState, 'IsUnMapped');
    await sleep(1000);
    assert.equal(session.shell.exitCode, null, 'the shell keeps running');
    assert.ok(processAlive(homeBase), 'the home base keeps running');
    await session.menu();

    // A reload would now be refused: the page keeps the old token for reloads.
    fs.writeFileSync(path.join(session.dataDir, '.token'), 'a-token-the-page-does-not-have\n');
    await session.click('Open Quillon');
    assert.equal(await session.window(), window);
    await sleep(1500);
    const page = await session.page();
    assert.equal(page.title, CONNECTED_TITLE);
    assert.ok(page.lines.includes(String(homeBase)));
  });
});

test('"Quit (stops Quillon here)" and SIGINT, SIGTERM, SIGHUP: exit code 0 and the home base gone', async (t) => {
  for (const stop of ['menu', 'SIGINT', 'SIGTERM', 'SIGHUP']) {
    await t.test(stop, async (t2) => {
      await withSession(t2, async (session) => {
        session.start();
        const homeBase = await session.homeBase();
        await session.menu();
        await waitFor('the home base to listen', () => portListening(8788));
        if (stop === 'menu') await session.click('Quit (stops Quillon here)');
        else session.shell.kill(stop);
        assert.deepEqual(await session.ended(), { code: 0, signal: null });
        assert.equal(processAlive(homeBase), false);
        assert.equal(await portListening(8788), false);
      });
    });
  }
});
