'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { readToken } = require('../src/data-files');
const { makeDataDir, runNode } = require('./support');

const LONG_AGO = new Date('2001-01-01T00:00:00Z');

function pair(dir, args, input = '') {
  return runNode(['bin/relay-pair', ...args], { env: { TARNWICK_DATA: dir }, input }).exited;
}

test('--setup records the pairing in .env and keeps every other byte', async (t) => {
  const dir = makeDataDir(t);
  const envFile = path.join(dir, '.env');
  const original = Buffer.from('PORT=8788\r\nNAME=DESK-7\r\nTOKEN= "secret" \r\n# café \u2028\r\nBIND=127.0.0.1', 'utf8');
  fs.writeFileSync(envFile, original, { mode: 0o600 });
  fs.utimesSync(envFile, LONG_AGO, LONG_AGO);

  const first = await pair(dir, ['--setup', '--wait']);
  assert.equal(first.code, 0, first.stderr);
  assert.match(first.stdout, /Pairing code: \d{3}-\d{3}\n/);
  assert.match(first.stdout, /mission control on DESK-7/);
  assert.ok(fs.statSync(envFile).mtimeMs > LONG_AGO.getTime(), 'last-write time unchanged');
  const recorded = fs.readFileSync(envFile);
  assert.deepEqual(recorded.subarray(0, original.length), original);
  assert.match(recorded.subarray(original.length).toString('latin1'), /^\r\nPAIRED_AT=\d{4}-\d\d-\d\dT[\d:.]+Z\r\n$/);
  if (process.platform !== 'win32') assert.equal(fs.statSync(envFile).mode & 0o777, 0o600);
  assert.equal(readToken(dir), 'secret');

  fs.utimesSync(envFile, LONG_AGO, LONG_AGO);
  assert.equal((await pair(dir, ['--setup'])).code, 0);
  assert.ok(fs.statSync(envFile).mtimeMs > LONG_AGO.getTime(), 'last-write time unchanged');
  const again = fs.readFileSync(envFile, 'latin1');
  assert.equal(again.match(/PAIRED_AT=/g).length, 1, 'the setting is updated in place');
  assert.ok(again.startsWith(original.toString('latin1')));
  assert.match(again, /\r\nPAIRED_AT=[^\r\n]+\r\n$/);
  assert.deepEqual(fs.readdirSync(dir), ['.env'], 'no temporary file is left');
});

test('without --setup .env is left alone', async (t) => {
  const dir = makeDataDir(t);
  const envFile = path.join(dir, '.env');
  fs.writeFileSync(envFile, 'NAME=x\n');
  fs.utimesSync(envFile, LONG_AGO, LONG_AGO);
  const run = await pair(dir, []);
  assert.equal(run.code, 0);
  assert.equal(fs.statSync(envFile).mtimeMs, LONG_AGO.getTime());
});

test('--wait keeps the tool open until Enter', { timeout: 30000 }, async (t) => {
  const dir = makeDataDir(t);
  const run = runNode(['bin/relay-pair', '--wait'], { env: { TARNWICK_DATA: dir } });
  t.after(() => run.child.kill());
  await new Promise((resolve) => run.child.stdout.on('data', () => {
    if (run.stdout.includes('Press Enter')) resolve();
  }));
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(run.code, undefined, 'exited before Enter');
  run.child.stdin.write('\n');
  assert.equal((await run.exited).code, 0);
});

test('fails without a data directory, after the wait', async () => {
  const run = await pair('', ['--setup', '--wait']);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /TARNWICK_DATA is not set/);
  assert.match(run.stdout, /Press Enter/);
});
