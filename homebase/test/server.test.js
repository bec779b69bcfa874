'use strict';
// The real server in a child process on a free port, with a temporary data directory.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { makeDataDir, runNode, startServer, request } = require('./support');

// The shell's health probe, byte for byte (the token as UTF-8); it reads the reply once.
function probeHealth(port, token) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.write(`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`
        + `Authorization: Bearer ${token}\r\nConnection: close\r\n\r\n`);
    });
    socket.once('data', (chunk) => {
      socket.destroy();
      resolve(chunk.toString('latin1'));
    });
    socket.once('error', reject);
  });
}

test('creates a private token and answers /health only to it', async (t) => {
  const dir = makeDataDir(t);
  const server = await startServer(t, dir);
  const tokenFile = path.join(dir, '.token');
  const token = fs.readFileSync(tokenFile, 'utf8');
  assert.match(token, /^[A-Za-z0-9_-]{43}$/);
  if (process.platform !== 'win32') assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
  assert.deepEqual(fs.readdirSync(dir), ['.token']);

  assert.match(await probeHealth(server.port, token), /^HTTP\/1\.1 200 /);
  const rejected = {
    'no header': undefined,
    'wrong token of the same length': `Bearer ${'A'.repeat(token.length)}`,
    'the token minus its last character': `Bearer ${token.slice(0, -1)}`,
    'the token plus one character': `Bearer ${token}A`,
    'another scheme': `Basic ${token}`,
    'scheme alone': 'Bearer',
  };
  for (const [what, authorization] of Object.entries(rejected)) {
    const headers = authorization === undefined ? {} : { Authorization: authorization };
    const reply = await request(server.port, { path: '/health', headers });
    assert.equal(reply.status, 401, what);
  }

  server.child.kill();
  await server.exited;
  assert.ok(!server.stdout.includes(token) && !server.stderr.includes(token), 'the token reached the output');
  assert.match(server.stdout, /^mission control listening on 127\.0\.0\.1:\d+ \(pid \d+\)\n$/);
});

test('keeps a token that is already there', async (t) => {
  await t.test('in .token', async (tt) => {
    const dir = makeDataDir(tt);
    const tokenFile = path.join(dir, '.token');
    fs.writeFileSync(tokenFile, '\uFEFFhand-made token\r\n', { mode: 0o644 });
    const server = await startServer(tt, dir);
    assert.equal(fs.readFileSync(tokenFile, 'utf8'), '\uFEFFhand-made token\r\n');
    assert.match(await probeHealth(server.port, '\uFEFFhand-made token'), /^HTTP\/1\.1 200 /);
  });
  await t.test('in a TOKEN= line of .env', async (tt) => {
    const dir = makeDataDir(tt);
    fs.writeFileSync(path.join(dir, '.env'), 'PORT=8788\nTOKEN= "from-env" \n');
    fs.writeFileSync(path.join(dir, '.token'), ' \n');
    const server = await startServer(tt, dir);
    assert.equal(fs.readFileSync(path.join(dir, '.token'), 'utf8'), ' \n');
    assert.match(await probeHealth(server.port, 'from-env'), /^HTTP\/1\.1 200 /);
  });
});

test('accepts a token changed on disk at once, as the shell reads it afresh', async (t) => {
  const dir = makeDataDir(t);
  const server = await startServer(t, dir);
  fs.writeFileSync(path.join(dir, '.token'), 'replaced');
  assert.match(await probeHealth(server.port, 'replaced'), /^HTTP\/1\.1 200 /);
});

test('serves /app with a strict policy that allows exactly its inline script and style', async (t) => {
  const dir = makeDataDir(t);
  const server = await startServer(t, dir);
  const page = await request(server.port, { path: '/app' });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.equal(page.headers['x-content-type-options'], 'nosniff');
  const policy = page.headers['content-security-policy'];
  assert.match(policy, /default-src 'none'/);
  assert.doesNotMatch(policy, /unsafe/);
  for (const tag of ['script', 'style']) {
    const inline = [...page.body.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g'))];
    assert.equal(inline.length, 1, tag);
    const hash = crypto.createHash('sha256').update(inline[0][1]).digest('base64');
    assert.ok(policy.includes(`${tag}-src 'sha256-${hash}'`), `${tag} is not allowed by the policy`);
  }
  assert.match(page.body, /<title>Mission control/);
  assert.doesNotMatch(page.body, /(src|href)=/, 'the page loads nothing else');
});

test('/api/status needs the token and reports the machine and the process', async (t) => {
  const dir = makeDataDir(t);
  fs.writeFileSync(path.join(dir, '.env'), 'PORT=8788\nBIND=127.0.0.1\nNAME=DESK-7\n');
  const server = await startServer(t, dir);
  const token = fs.readFileSync(path.join(dir, '.token'), 'utf8');
  assert.equal((await request(server.port, { path: '/api/status' })).status, 401);
  const reply = await request(server.port, { path: '/api/status', headers: { Authorization: `Bearer ${token}` } });
  assert.equal(reply.status, 200);
  const status = JSON.parse(reply.body);
  assert.equal(status.name, 'DESK-7');
  assert.equal(status.pid, server.child.pid);
  assert.equal(status.address, `127.0.0.1:${server.port}`);
  assert.ok(Date.parse(status.startedAt) <= Date.now());
});

test('answers only requests addressed to its loopback host and port', async (t) => {
  const dir = makeDataDir(t);
  const server = await startServer(t, dir);
  const auth = { Authorization: `Bearer ${fs.readFileSync(path.join(dir, '.token'), 'utf8')}` };
  const hosts = {
    [`127.0.0.1:${server.port}`]: 200,
    [`LOCALHOST:${server.port}`]: 200,
    [`evil.example:${server.port}`]: 403,
    [`127.0.0.1.evil.example:${server.port}`]: 403,
    [`127.0.0.1:${server.port + 1}`]: 403,
    '127.0.0.1': 403,
  };
  for (const [host, expected] of Object.entries(hosts)) {
    for (const target of ['/app', '/health']) {
      const reply = await request(server.port, { path: target, headers: { ...auth, Host: host } });
      assert.equal(reply.status, expected, `${target} with Host ${host}`);
    }
  }
});

test('POST /api/shutdown stops the server with exit code 0, for the token only', async (t) => {
  const dir = makeDataDir(t);
  const server = await startServer(t, dir);
  const auth = { Authorization: `Bearer ${fs.readFileSync(path.join(dir, '.token'), 'utf8')}` };
  assert.equal((await request(server.port, { method: 'POST', path: '/api/shutdown' })).status, 401);
  assert.equal((await request(server.port, { path: '/api/shutdown', headers: auth })).status, 405);
  assert.equal(server.code, undefined, 'still running');

  const reply = await request(server.port, { method: 'POST', path: '/api/shutdown', headers: auth });
  assert.equal(reply.status, 200);
  assert.equal((await server.exited).code, 0);
  await assert.rejects(request(server.port, { path: '/app' }), { code: 'ECONNREFUSED' });
});

test('exits 1 with a message when it cannot start', async (t) => {
  const busy = net.createServer().listen(0, '127.0.0.1');
  await new Promise((resolve) => busy.once('listening', resolve));
  t.after(() => busy.close());
  const dir = makeDataDir(t);
  const runs = {
    'port in use': [{ PORT: String(busy.address().port) }, /already in use/],
    'no data directory': [{ TARNWICK_DATA: '' }, /TARNWICK_DATA is not set/],
    'port not a number': [{ PORT: '87a8' }, /PORT must be a number/],
  };
  for (const [what, [vars, message]] of Object.entries(runs)) {
    const run = await runNode(['src/index.js'], { env: { TARNWICK_DATA: dir, ...vars } }).exited;
    assert.equal(run.code, 1, what);
    assert.match(run.stderr, message, what);
    assert.equal(run.stdout, '', what);
  }
});
