#!/usr/bin/env node
// Writes cases.tsv: inputs for parse_url with what Node's WHATWG URL parser
// makes of them. Run it again (node tests/url/generate.js) after changing the
// cases, and check the result in.
//
// Columns: expect, input as hex bytes, Node's href ("failure" when it
// throws), the input shown with escapes.
//   same: parse_url must give exactly Node's answer;
//   null: inputs Node accepts that the shell never produces; parse_url must
//         refuse them rather than guess.
'use strict';

const fs = require('fs');
const path = require('path');
const { nodeHref, hex, homeBaseUrl } = require('./urls');

const rows = [];
const add = (expect, bytes) => rows.push({ expect, bytes: Buffer.from(bytes) });
const token = (bytes) => add('same', homeBaseUrl(8788, bytes));
const b = (...bytes) => Buffer.from(bytes);
const s = (text) => Buffer.from(text);

// Every ASCII code point inside the token and at its end.
for (let c = 0; c < 0x80; c++) {
  token(Buffer.concat([s('a'), b(c), s('b')]));
  token(Buffer.concat([s('a'), b(c)]));
}

// Code points beyond ASCII, well formed.
for (const c of [0x80, 0xa0, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfeff, 0x2028, 0xfffd, 0xffff, 0x10000, 0x10ffff]) {
  const text = String.fromCodePoint(c);
  token(s(`a${text}b`));
  token(s(`a${text}`));
}

// Broken UTF-8: each maximal subpart becomes one U+FFFD.
const broken = [
  [0x80], [0xbf], [0x80, 0x80],                      // lone continuation bytes
  [0xc2], [0xe2, 0x82], [0xf0, 0x9f, 0x98],          // truncated
  [0xc2, 0x41], [0xe2, 0x82, 0x41], [0xf0, 0x9f, 0x41],
  [0xc0, 0x80], [0xc1, 0xbf],                        // overlong
  [0xe0, 0x80, 0x80], [0xe0, 0x9f, 0xbf], [0xf0, 0x80, 0x80, 0x80], [0xf0, 0x8f, 0xbf, 0xbf],
  [0xed, 0xa0, 0x80], [0xed, 0xbf, 0xbf], [0xed, 0xa0], // surrogates
  [0xf4, 0x90, 0x80, 0x80],                          // beyond U+10FFFF
  [0xf5, 0x80, 0x80, 0x80], [0xf8], [0xfc], [0xfe], [0xff],
  [0xe2, 0xe2, 0x82, 0xac], [0xc2, 0xc2, 0xa0],      // a lead byte cut short by another
];
for (const seq of broken) {
  token(Buffer.concat([s('a'), b(...seq), s('b')]));
  token(Buffer.concat([s('a'), b(...seq)]));
}

// Trailing and leading blanks and controls are stripped, tabs and line
// breaks removed anywhere; U+007F and U+00A0 are neither.
for (const tail of [' ', '  ', '\0', '\x1f', ' \t\n\r\x0b\x0c ', '\x7f', '\u00a0', 'a \x01b ']) token(s(`tok${tail}`));
token(s('%zz'));
token(s('%'));
token(s('%4'));
token(s('%41%2e%GG'));
token(s('#'));
token(s('a#b#'));
token(s(''));
token(s('"<>`{}|^\\ ?/@[]'));
token(s('Zm9vYmFy-_.~+/='));
add('same', s(' \x00\x1fhttp://127.0.0.1:8788/app#t=x \x00'));
add('same', s('ht\ttp://12\n7.0.0.1:87\r88/a\tpp#t=a\tb\nc\r'));

// The address itself: what the shell's parser understands...
for (const input of [
  'HTTP://127.0.0.1:8788/app', 'hTtP://127.0.0.1:8788/app',
  'http://127.0.0.1:80/app', 'http://127.0.0.1:080/app', 'http://127.0.0.1:08788/app',
  'http://127.0.0.1:/app', 'http://127.0.0.1:65535/app', 'http://127.0.0.1:0/app',
  'http:127.0.0.1:8788/app', 'http:\\\\127.0.0.1\\app', 'http:////127.0.0.1/app',
  'http://127.0.0.1', 'http://127.0.0.1#t=x', 'http://127.0.0.1:8790#', 'http://127.0.0.1/app/',
  'http://127.0.0.1//app', 'http://255.255.255.255/', 'http://0.0.0.0/a/b/c',
  "http://127.0.0.1/a-b_c.d~e!$&'()*+,;=:@%zz",
  // ... and what fails there as it fails in the standard.
  'http://127.0.0.1:65536/app', 'http://127.0.0.1:8788:1/app', 'http://127.0.0.1:87a8/app',
  'http://127.0.0.1: 8788/app', 'http://:8788/app', 'http://256.0.0.1/', 'app',
  '', '#t=x', 'http//127.0.0.1/', 'ht tp://127.0.0.1/', 'http://127.0.0.1:99999999999999999999/',
]) add('same', s(input));

// Valid URLs that the shell never builds: refused.
for (const input of [
  'https://127.0.0.1:8788/app', 'ws://127.0.0.1/', 'file:///app', 'httpx://127.0.0.1/',
  'http://localhost:8788/app', 'http:///app', 'http://127.1:8788/app', 'http://2130706433/app',
  'http://0x7f.0.0.1/app', 'http://127.0.0.01/app', 'http://127.0.0.1./app', 'http://127.0.0.1.:8788/app',
  'http://%31%32%37.0.0.1/app', 'http://\uff11\uff12\uff17.0.0.1/app', 'http://[::1]:8788/app',
  'http://user@127.0.0.1/app', 'http://u:p@127.0.0.1/app', 'http://@127.0.0.1/app',
  'http://127.0.0.1/app?x=1', 'http://127.0.0.1/app?#t=x', 'http://127.0.0.1?x',
  'http://127.0.0.1/./app', 'http://127.0.0.1/x/../app', 'http://127.0.0.1/%2e/app',
  'http://127.0.0.1/x/%2E%2e/app', 'http://127.0.0.1/app/.', 'http://127.0.0.1/a b',
  'http://127.0.0.1/a"b', 'http://127.0.0.1/a{b}', 'http://127.0.0.1/a^b', 'http://127.0.0.1/\u00e9',
]) add('null', s(input));

const printable = (bytes) =>
  Array.from(bytes, (c) => (c >= 0x21 && c <= 0x7e && c !== 0x5c ? String.fromCharCode(c) : `\\x${c.toString(16).padStart(2, '0')}`)).join('');

const lines = ['# expect\tinput (hex)\tnode href\tinput (escaped); written by generate.js'];
for (const { expect, bytes } of rows) {
  const href = nodeHref(bytes);
  if (!/^[\x21-\x7e]+$/.test(href)) throw new Error(`unprintable href for ${hex(bytes)}`);
  if (expect === 'null' && href === 'failure') throw new Error(`Node refuses ${printable(bytes)} too`);
  lines.push([expect, hex(bytes), href, printable(bytes)].join('\t'));
}
fs.writeFileSync(path.join(__dirname, 'cases.tsv'), lines.join('\n') + '\n');
console.log(`${rows.length} cases written`);
