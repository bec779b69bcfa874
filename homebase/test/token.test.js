'use strict';
// readToken must find exactly the token the Quillon shell finds in the same data directory.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { readToken } = require('../src/data-files');
const { makeDataDir } = require('./support');

const cases = [
  // [what, .token content or null, .env content or null, token]
  ['no files at all', null, null, ''],
  ['.token with CR LF', 'abc\r\n', null, 'abc'],
  ['byte-order mark is part of the token', '\uFEFFabc\n', null, '\uFEFFabc'],
  ['non-blank .token wins over .env', ' file ', 'TOKEN=env\n', 'file'],
  ['blank .token falls back to .env', ' \r\n\t', 'TOKEN=env\n', 'env'],
  ['.token not UTF-8 falls back to .env', Buffer.from([0x61, 0xff, 0x62]), 'TOKEN=env\n', 'env'],
  ['UTF-8 surrogate in .token falls back to .env', Buffer.from([0xed, 0xa0, 0x80]), 'TOKEN=env', 'env'],
  ['blank .token and no .env', '  ', null, ''],
  ['.env not UTF-8', null, Buffer.from('TOKEN=env\n\xff\n', 'latin1'), ''],
  ['blanks and double quotes around the value', null, 'TOKEN=  "quoted value"  \n', 'quoted value'],
  ['runs of double quotes, then blanks inside them', null, 'TOKEN=""" x ""\n', 'x'],
  ['single quotes stay', null, "TOKEN='x'\n", "'x'"],
  ['last TOKEN= line wins', null, 'TOKEN=first\nTOKEN=second\n', 'second'],
  ['last TOKEN= line wins even when empty', null, 'TOKEN=first\nTOKEN=\n', ''],
  ['CR LF lines and a last line without LF', null, 'TOKEN=a\r\nNAME=x\r\nTOKEN=b', 'b'],
  ['key spelt otherwise or indented does not count', null, 'TOKEN=a\ntoken=b\n TOKEN=c\nTOKEN =d\n', 'a'],
  ['every White_Space character is trimmed',
    '\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000tok\u3000\u0085', null, 'tok'],
  ['characters outside White_Space stay', '\u200btok\u180e\u001c', null, '\u200btok\u180e\u001c'],
  ['White_Space inside the token stays', 'a\u00a0b', null, 'a\u00a0b'],
];

test('readToken follows the shell\'s rules', async (t) => {
  for (const [what, tokenFile, envFile, expected] of cases) {
    await t.test(what, (tt) => {
      const dir = makeDataDir(tt);
      if (tokenFile !== null) fs.writeFileSync(path.join(dir, '.token'), tokenFile);
      if (envFile !== null) fs.writeFileSync(path.join(dir, '.env'), envFile);
      assert.equal(readToken(dir), expected);
    });
  }
});

test('readToken consults .env when .token cannot be read', async (t) => {
  const unreadable = [
    ['a directory', (file) => fs.mkdirSync(file)],
    ['larger than 1 MiB', (file) => fs.writeFileSync(file, 'a'.repeat(1024 * 1024 + 1))],
  ];
  // A FIFO with no writer would block the open.
  if (process.platform !== 'win32') {
    unreadable.push(['a FIFO', (file) => execFileSync('mkfifo', [file])]);
  }
  for (const [what, make] of unreadable) {
    await t.test(what, (tt) => {
      const dir = makeDataDir(tt);
      make(path.join(dir, '.token'));
      fs.writeFileSync(path.join(dir, '.env'), 'TOKEN=env\n');
      assert.equal(readToken(dir), 'env');
    });
  }
  await t.test('up to 1 MiB a file is read whole', (tt) => {
    const dir = makeDataDir(tt);
    fs.writeFileSync(path.join(dir, '.token'), `${'b'.repeat(1024 * 1024 - 1)}\n`);
    assert.equal(readToken(dir), 'b'.repeat(1024 * 1024 - 1));
  });
});
