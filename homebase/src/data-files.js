'use strict';
// The data directory's files as the Quillon shell reads them. readToken must agree with the shell byte for
// byte: the shell finds the token here to probe /health and to build the page address.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const TOKEN_FILE = '.token';
const ENV_FILE = '.env';

// Unicode White_Space; String.prototype.trim differs (it strips U+FEFF and keeps U+0085).
const WHITE_SPACE = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680,
  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
  0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
]);

function trimWhiteSpace(text) {
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.has(text.charCodeAt(start))) start++;
  while (end > start && WHITE_SPACE.has(text.charCodeAt(end - 1))) end--;
  return text.slice(start, end);
}

// Far beyond any token or settings file; the shell, too, takes a larger one for unreadable.
const FILE_LIMIT = 1024 * 1024;

// Strict UTF-8 with any byte-order mark kept as U+FEFF; null when missing, unreadable, not a regular file
// (a FIFO would block, a device may never end), larger than FILE_LIMIT or not UTF-8.
function readUtf8(file) {
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0));
    if (!fs.fstatSync(fd).isFile()) return null;
    const chunks = [];
    let size = 0;
    for (;;) {
      const chunk = Buffer.alloc(65536);
      const got = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (got === 0) break;
      size += got;
      if (size > FILE_LIMIT) return null;
      chunks.push(chunk.subarray(0, got));
    }
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(Buffer.concat(chunks));
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Lines end at LF; a CR right before that LF goes with it; text ending in LF has no empty last line.
function splitLines(text) {
  const pieces = text.split('\n');
  const last = pieces.pop();
  const lines = pieces.map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  if (last !== '') lines.push(last);
  return lines;
}

function stripDoubleQuotes(text) {
  let start = 0;
  let end = text.length;
  while (start < end && text[start] === '"') start++;
  while (end > start && text[end - 1] === '"') end--;
  return text.slice(start, end);
}

// A non-blank .token wins; otherwise the last TOKEN= line of .env, even an empty one.
function readToken(dataDir) {
  let candidate = readUtf8(path.join(dataDir, TOKEN_FILE)) ?? '';
  if (trimWhiteSpace(candidate) === '') {
    const env = readUtf8(path.join(dataDir, ENV_FILE));
    for (const line of env === null ? [] : splitLines(env)) {
      if (line.startsWith('TOKEN=')) candidate = stripDoubleQuotes(trimWhiteSpace(line.slice('TOKEN='.length)));
    }
  }
  return trimWhiteSpace(candidate);
}

// The last KEY= line of .env, trimmed; empty when there is none.
function readEnvSetting(dataDir, key) {
  const env = readUtf8(path.join(dataDir, ENV_FILE));
  let value = '';
  for (const line of env === null ? [] : splitLines(env)) {
    if (line.startsWith(`${key}=`)) value = trimWhiteSpace(line.slice(key.length + 1));
  }
  return value;
}

// Readers (the shell among them) see either the old file or the new one, never a half-written one.
function replaceFile(file, data, mode) {
  const temp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.writeFileSync(temp, data, { mode, flag: 'wx' });
    fs.renameSync(temp, file);
  } catch (err) {
    fs.rmSync(temp, { force: true });
    throw err;
  }
}

// Creates .token when no token can be found; returns true when it did.
function ensureToken(dataDir) {
  if (readToken(dataDir) !== '') return false;
  replaceFile(path.join(dataDir, TOKEN_FILE), crypto.randomBytes(32).toString('base64url'), 0o600);
  return true;
}

// Sets KEY=value in .env: every KEY= line is replaced in place, or one is appended. Other lines keep their
// exact bytes (latin1 maps bytes one to one, so even text that is not UTF-8 passes through unchanged).
function writeEnvSetting(dataDir, key, value) {
  const file = path.join(dataDir, ENV_FILE);
  let text = '';
  let mode = 0o600;
  try {
    text = fs.readFileSync(file, 'latin1');
    mode = fs.statSync(file).mode & 0o777;
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  const setting = `${key}=${value}`;
  let found = false;
  const pieces = text.split('\n').map((piece) => {
    if (!piece.startsWith(`${key}=`)) return piece;
    found = true;
    return setting + (piece.endsWith('\r') ? '\r' : '');
  });
  text = pieces.join('\n');
  if (!found) {
    const newline = text.includes('\r\n') ? '\r\n' : '\n';
    if (text !== '' && !text.endsWith('\n')) text += newline;
    text += setting + newline;
  }
  replaceFile(file, Buffer.from(text, 'latin1'), mode);
}

module.exports = { readToken, readEnvSetting, ensureToken, writeEnvSetting };
