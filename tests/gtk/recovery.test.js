'use strict';
// The window comes back by itself: a home base slow to listen, "Open Quillon" while it is down, a load
// cut while it listens, a web process killed under the page, and a reused home base that stops. The slow
// and the cutting home bases are the bundled one with a script that node loads first (NODE_OPTIONS, which
// the shell passes on to it).

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { portListening, waitFor, withSession } = require('./harness');

const STARTING = 'Mission control is starting\u2026';

// A home base that listens only once the test lets it (`letListen`), after it saw what the window shows
// meanwhile: however slow the machine, nothing listens before.
function slowHomeBase(session) {
  const script = path.join(session.root, 'slow.js');
  const go = path.join(session.root, 'go');
  fs.writeFileSync(script, `
const fs = require('node:fs');
const pause = new Int32Array(new SharedArrayBuffer(4));
for (let waited = 0; !fs.existsSync(${JSON.stringify(go)}) && waited < 120000; waited += 50) Atomics.wait(pause, 0, 0, 50);
`);
  return { env: { NODE_OPTIONS: `--require ${script}` }, letListen: () => fs.writeFileSync(go, '') };
}

// A home base that cuts the connection of the first request made to it (the window's load of its page),
// as a crash of the request or a hiccup of the network stack would; it notes the cut in `cut`. A bare
// connection, as the shell's check that the port listens makes, is let be.
function cuttingHomeBase(session) {
  const script = path.join(session.root, 'cut.js');
  const cut = path.join(session.root, 'cut');
  fs.writeFileSync(script, `
const fs = require('node:fs');
const http = require('node:http');
const emit = http.Server.prototype.emit;
let left = 1;
http.Server.prototype.emit = function (event, request, ...rest) {
  if (event === 'request' && left > 0) {
    left -= 1;
    request.socket.destroy();
    fs.writeFileSync(${JSON.stringify(cut)}, request.url);
    return true;
  }
  return emit.call(this, event, request, ...rest);
};
`);
  return { env: { NODE_OPTIONS: `--require ${script}` }, cut };
}

// The shell's own page, as a screen reader sees it, while the home base does not listen yet.
async function shellPageWhileDown(session) {
  const page = await waitFor('the shell\'s page', async () => {
    const shown = await session.page();
    return shown && shown.lines.includes(STARTING) ? shown : null;
  });
  assert.equal(page.title, 'Quillon');
  assert.equal(await portListening(8788), false, 'the home base listened already: nothing was slow');
  const token = path.join(session.dataDir, '.token');
  if (fs.existsSync(token)) assert.ok(!page.lines.join('\n').includes(fs.readFileSync(token, 'utf8').trim()));
}

test('a home base slow to listen: the window at once with the shell\'s page, then the home base\'s by itself',
  async (t) => {
    await withSession(t, async (session) => {
      const slow = slowHomeBase(session);
      session.start([], slow.env);
      await session.window();
      await shellPageWhileDown(session);
      slow.letListen();
      await session.pageConnectedTo(await session.homeBase());
    });
  });

test('"Open Quillon" while the home base is down: the shell\'s page until it listens', async (t) => {
  await withSession(t, async (session) => {
    const slow = slowHomeBase(session);
    session.start(['--tray'], slow.env);
    await session.menu();
    await session.click('Open Quillon');
    await session.window();
    await shellPageWhileDown(session);
    slow.letListen();
    await session.pageConnectedTo(await session.homeBase());
  });
});

test('the first load cut while the home base listens: the page comes back without a click', async (t) => {
  await withSession(t, async (session) => {
    const cutting = cuttingHomeBase(session);
    session.start([], cutting.env);
    const homeBase = await session.homeBase();
    await session.window();
    await session.pageConnectedTo(homeBase);
    assert.ok(fs.existsSync(cutting.cut), 'no connection was cut: nothing failed');
  });
});

test('the web process killed under the page: the page comes back', async (t) => {
  await withSession(t, async (session) => {
    session.start();
    const homeBase = await session.homeBase();
    await session.window();
    await session.pageConnectedTo(homeBase);
    // The shell's own: one of an earlier test may still be on its way out.
    const webProcesses = () => fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        return parent === session.windowProcess() && fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim() === 'WebKitWebProces';
      } catch {
        return false;
      }
    });
    const [killed] = await waitFor('the web process', () => {
      const found = webProcesses();
      return found.length === 1 ? found : null;
    });
    process.kill(Number(killed), 'SIGKILL');
    await waitFor('a new web process', () => webProcesses().some((pid) => pid !== killed));
    await session.pageConnectedTo(homeBase);
  });
});

// The 3 s watch interval and a node start make it about 1 to 4 s (docs/faults.md); the bounds leave room for a
// loaded machine.
test('a reused home base that stops: one of the shell\'s own soon listens and the window shows it',
  async (t) => {
    await withSession(t, async (session) => {
      // The bundled home base on this user's data folder, started as the shell would, by someone else.
      const other = spawn(session.nodeExe, ['src/index.js'], {
        cwd: path.join(session.stage, 'homebase'),
        env: { ...session.env, TARNWICK_DATA: session.dataDir, PORT: '8788', BIND: '127.0.0.1', NODE_ENV: 'production' },
        stdio: 'ignore',
      });
      session.adopt(other);
      await waitFor('the other home base on 8788', () => portListening(8788));
      session.start();
      await session.window();
      await session.pageConnectedTo(other.pid);
      assert.deepEqual(session.homeBases(), [], 'launched beside a healthy home base');

      other.kill('SIGKILL');
      const stoppedAt = Date.now();
      const ours = await session.homeBase();
      await waitFor('the shell\'s home base on 8788', () => portListening(8788), 20000, 100);
      await session.pageConnectedTo(ours, 20000);
      t.diagnostic(`its page showed ${Date.now() - stoppedAt} ms after the other stopped`);
    });
  });
