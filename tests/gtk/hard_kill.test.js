'use strict';
// The shell killed without warning (SIGKILL): nothing stops its home base, which runs on with nobody
// watching it. The next start finds it healthy on 8788 with this user's token and reuses it instead of
// launching another; being not its own, that shell's "Quit" leaves it running too.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { portListening, processAlive, sleep, waitFor, withSession } = require('./harness');

test('killed hard: the home base runs on, and the next start reuses it', async (t) => {
  await withSession(t, async (session) => {
    session.start(['--tray']);
    const orphan = await session.homeBase();
    session.adopt({ kill: () => { try { process.kill(orphan, 'SIGKILL'); } catch { /* already gone */ } } });
    await waitFor('the home base on 8788', () => portListening(8788));
    await waitFor('its token', () => fs.existsSync(path.join(session.dataDir, '.token')));

    session.shell.kill('SIGKILL');
    await session.exited;
    await sleep(1000);
    assert.ok(processAlive(orphan), 'the home base ended with the shell');
    assert.ok(await portListening(8788));

    session.start();
    await session.window();
    await session.pageConnectedTo(orphan);
    await sleep(3500); // a watch pass
    assert.deepEqual(session.homeBases(), []);

    await session.click('Quit (stops Quillon here)');
    assert.deepEqual(await session.exited, { code: 0, signal: null });
    assert.ok(processAlive(orphan), 'a reused home base is not the shell\'s to stop');
  });
});
