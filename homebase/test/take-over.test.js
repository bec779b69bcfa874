'use strict';
// quillon-take-over always talks to 127.0.0.1:8788, so these tests run in a private network namespace
// where that port belongs to them: the file runs itself again under unshare.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeDataDir, runNode, startServer, request } = require('./support');

const IN_NAMESPACE = 'HOMEBASE_TEST_NETNS';

function takeOver(dir) {
  return runNode(['bin/quillon-take-over', '--wait'], { env: { TARNWICK_DATA: dir }, input: '' }).exited;
}

function namespaceCommand() {
  // Root can make a network namespace directly; other users need a user namespace around it.
  for (const flags of [['-n'], ['-r', '-n']]) {
    const probe = spawnSync('unshare', [...flags, 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' });
    if (probe.status === 0) return flags;
  }
  return null;
}

if (process.env[IN_NAMESPACE] !== '1') {
  test('take-over, in a private network namespace', (t) => {
    const flags = process.platform === 'linux' ? namespaceCommand() : null;
    if (!flags) {
      t.skip('needs "unshare -n" (or "unshare -r -n") and "ip" to give the test its own port 8788');
      return;
    }
    const env = { ...process.env, [IN_NAMESPACE]: '1' };
    delete env.NODE_TEST_CONTEXT;
    const run = spawnSync('unshare', [...flags, 'sh', '-c', 'ip link set lo up && exec "$0" "$1"',
      process.execPath, __filename], { env, encoding: 'utf8', timeout: 120000 });
    assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  });
} else {
  test('with nothing on 8788 there is nothing to stop', async (t) => {
    const run = await takeOver(makeDataDir(t));
    assert.equal(run.code, 0, run.stdout);
    assert.match(run.stdout, /Nothing is listening on 127\.0\.0\.1:8788/);
  });

  test('stops this user\'s home base on 8788 and waits until the port is free', async (t) => {
    const dir = makeDataDir(t);
    const server = await startServer(t, dir, { PORT: '8788' });
    const run = await takeOver(dir);
    assert.equal(run.code, 0, run.stdout);
    assert.equal((await server.exited).code, 0);
    await assert.rejects(request(8788, { path: '/app' }), { code: 'ECONNREFUSED' });
  });

  test('leaves a home base that rejects this user\'s token running', async (t) => {
    const server = await startServer(t, makeDataDir(t), { PORT: '8788' });
    const mine = makeDataDir(t);
    fs.writeFileSync(path.join(mine, '.token'), 'someone-else');
    const run = await takeOver(mine);
    assert.equal(run.code, 1);
    assert.match(run.stdout, /did not accept this user's access token/);
    assert.equal((await request(8788, { path: '/app' })).status, 200);
    assert.equal(server.code, undefined);
  });

  test('sends nothing to another user\'s listener on 8788', async (t) => {
    if (process.geteuid() !== 0) {
      t.skip('needs root to listen as another user');
      return;
    }
    // A listener of uid 65534 that reports every byte it receives.
    const listener = spawn(process.execPath, ['-e', `
      require('node:net').createServer((socket) => {
        socket.on('data', (bytes) => process.stdout.write('received ' + bytes.length + '\\n'));
      }).listen(8788, '127.0.0.1', () => process.stdout.write('listening\\n'));`],
    { uid: 65534, gid: 65534, cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => listener.kill());
    let heard = '';
    await new Promise((resolve, reject) => {
      listener.stdout.on('data', (chunk) => {
        heard += chunk;
        if (heard.includes('listening')) resolve();
      });
      listener.once('exit', (code) => reject(new Error(`the listener exited with ${code}`)));
    });
    const mine = makeDataDir(t);
    fs.writeFileSync(path.join(mine, '.token'), 'my-secret-token');
    const run = await takeOver(mine);
    assert.equal(run.code, 1, run.stdout);
    assert.match(run.stdout, /was sent no token: it belongs to another user \(uid 65534\)/);
    // Anything sent would have arrived before the tool exited; give its report time to come through.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.doesNotMatch(heard, /received/);
  });

  test('fails without a token', async (t) => {
    await startServer(t, makeDataDir(t), { PORT: '8788' });
    const run = await takeOver(makeDataDir(t));
    assert.equal(run.code, 1);
    assert.match(run.stdout, /No access token/);
  });
}
