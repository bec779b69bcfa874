'use strict';
// Bearer tokens travel as their UTF-8 bytes. Node hands header values over as latin1, one character per
// byte, so both directions convert explicitly and a token beyond ASCII still compares byte for byte.

const crypto = require('node:crypto');

function bearerHeader(token) {
  return `Bearer ${Buffer.from(token, 'utf8').toString('latin1')}`;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest();
}

// Comparing digests keeps the time independent of where, and whether in length, the two differ.
function isAuthorized(authorization, token) {
  if (token === '' || typeof authorization !== 'string') return false;
  if (authorization.slice(0, 7).toLowerCase() !== 'bearer ') return false;
  const presented = Buffer.from(authorization.slice(7), 'latin1');
  return crypto.timingSafeEqual(sha256(presented), sha256(Buffer.from(token, 'utf8')));
}

module.exports = { bearerHeader, isAuthorized };
