#!/usr/bin/env node
// Random comparison of parse_url with Node's WHATWG URL parser on the shell's
// own address with random tokens: node compare.js <url_parse program> [count]
// The tokens are random byte strings drawn mostly from bytes that a parser
// can get wrong; the seed is fixed, so a failure repeats.
'use strict';

const { execFileSync } = require('child_process');
const { nodeHref, hex, homeBaseUrl } = require('./urls');

const [program, countArg] = process.argv.slice(2);
const count = Number(countArg || 100000);

// mulberry32
let seed = 0x5eed1234;
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];

const asciiOfNote = [...'\0\x01\x08\t\n\x0b\x0c\r\x1b\x1f \x7f"#%<>`?/\\@[]{}|^\'=&+.:'].map((c) => c.charCodeAt(0));
const codePoints = [0x80, 0x9f, 0xa0, 0xff, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfeff, 0x2028, 0xfffd, 0xfffe, 0xffff,
  0x10000, 0x1f600, 0x10ffff];
const broken = [[0x80], [0xbf], [0xc0], [0xc1], [0xc2], [0xdf], [0xe0], [0xe0, 0x80], [0xe0, 0xa0], [0xed, 0xa0],
  [0xed, 0x9f], [0xef, 0xbf], [0xf0], [0xf0, 0x8f], [0xf0, 0x90], [0xf0, 0x90, 0x80], [0xf4, 0x8f, 0xbf],
  [0xf4, 0x90], [0xf5], [0xf8], [0xfe], [0xff]];

function randomPiece() {
  const r = random();
  if (r < 0.35) return [0x20 + below(0x5f)];
  if (r < 0.55) return [pick(asciiOfNote)];
  if (r < 0.70) return [...Buffer.from(String.fromCodePoint(random() < 0.5 ? pick(codePoints) : randomCodePoint()))];
  if (r < 0.85) return pick(broken);
  return [below(256)];
}

function randomCodePoint() {
  for (;;) {
    const c = below(0x110000);
    if (c < 0xd800 || c > 0xdfff) return c;
  }
}

function randomToken() {
  const bytes = [];
  const length = below(20);
  for (let i = 0; i < length; i++) bytes.push(...randomPiece());
  // Blanks and controls at the end are where stripping happens.
  if (random() < 0.2) for (let i = below(4); i >= 0; i--) bytes.push(pick([0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x7f]));
  return Buffer.from(bytes);
}

const inputs = [];
for (let i = 0; i < count; i++) inputs.push(homeBaseUrl(pick([8788, 8789, 8799, 80, 65535]), randomToken()));

const output = execFileSync(program, {
  input: inputs.map(hex).join('\n') + '\n',
  maxBuffer: 1 << 30,
}).toString();
const hrefs = output.split('\n');

let mismatches = 0;
inputs.forEach((input, i) => {
  const expected = nodeHref(input);
  if (hrefs[i] === expected) return;
  if (++mismatches <= 20) console.error(`input ${hex(input)}\n  node      ${expected}\n  parse_url ${hrefs[i]}`);
});
console.log(`${count} tokens compared, ${mismatches} mismatches`);
process.exit(mismatches === 0 && hrefs.length === count + 1 ? 0 : 1);
