// What the two URL checks share: how an input is written and what Node's own
// WHATWG parser makes of it.
'use strict';

// The inputs are bytes, not text: broken UTF-8 has to reach both parsers as
// it is. Node gets them through a WHATWG UTF-8 decoder, as parse_url reads
// them; a byte-order mark is kept, as parse_url keeps it.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

function nodeHref(bytes) {
  try {
    return new URL(decoder.decode(bytes)).href;
  } catch {
    return 'failure';
  }
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// The shell's address around a token.
const homeBaseUrl = (port, token) =>
  Buffer.concat([Buffer.from(`http://127.0.0.1:${port}/app#t=`), Buffer.from(token)]);

module.exports = { nodeHref, hex, homeBaseUrl };
