'use strict';
// The /app page. It reads the access token from the fragment parameter t, keeps it in sessionStorage so
// that location.reload() (which the shell runs after a restart) still finds it, and clears it from the
// address. Script and style are inline and allowed by their hashes, so the policy needs no 'unsafe-inline'.

const crypto = require('node:crypto');

const style = `
:root { color-scheme: light dark; --bg: #f4f5f7; --card: #fff; --ink: #1d2330; --muted: #5d6675;
  --line: #dde1e7; --ok: #1f9d55; --bad: #c8372d; --wait: #b7791f; }
@media (prefers-color-scheme: dark) { :root { --bg: #14171c; --card: #1d2128; --ink: #e8ebf0;
  --muted: #9aa3b1; --line: #2d333d; } }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: var(--bg);
  color: var(--ink); font: 15px/1.5 system-ui, "Segoe UI", sans-serif; }
main { width: min(560px, calc(100vw - 48px)); background: var(--card); border: 1px solid var(--line);
  border-radius: 12px; padding: 28px 32px; }
header { display: flex; align-items: center; gap: 12px; }
.dot { width: 12px; height: 12px; border-radius: 50%; background: var(--wait); flex: none; }
html[data-state="connected"] .dot { background: var(--ok); }
html[data-state="no-token"] .dot, html[data-state="rejected"] .dot,
html[data-state="offline"] .dot { background: var(--bad); }
h1 { margin: 0; font-size: 20px; font-weight: 600; }
p { margin: 12px 0 0; color: var(--muted); }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 6px 20px; margin: 20px 0 0;
  padding-top: 16px; border-top: 1px solid var(--line); }
dt { color: var(--muted); }
dd { margin: 0; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
button { margin-top: 20px; font: inherit; padding: 6px 16px; border-radius: 6px; cursor: pointer;
  border: 1px solid var(--line); background: var(--bg); color: var(--ink); }
[hidden] { display: none !important; }
`;

const script = `
'use strict';
const TOKEN_KEY = 'mission-control-token';
const headline = document.getElementById('headline');
const detail = document.getElementById('detail');
const facts = document.getElementById('facts');
const retry = document.getElementById('retry');

function takeToken() {
  const match = /^#t=(.*)$/s.exec(location.hash);
  if (match) {
    let token = match[1];
    try { token = decodeURIComponent(token); } catch (e) { /* a raw % stays as it is */ }
    sessionStorage.setItem(TOKEN_KEY, token);
    history.replaceState(history.state, '', location.pathname + location.search);
    return token;
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

function show(state, title, text) {
  document.documentElement.dataset.state = state;
  document.title = state === 'connected' ? 'Mission control \\u2014 connected'
    : 'Mission control \\u2014 not connected';
  headline.textContent = title;
  detail.textContent = text;
  facts.hidden = state !== 'connected';
  retry.hidden = state === 'connected' || state === 'no-token';
}

function fact(id, value) {
  document.getElementById(id).textContent = value;
}

// The server compares the token's UTF-8 bytes; a header string carries one byte per character.
function bearer(token) {
  let bytes = '';
  for (const b of new TextEncoder().encode(token)) bytes += String.fromCharCode(b);
  return 'Bearer ' + bytes;
}

async function connect() {
  const token = takeToken();
  if (token === '') {
    show('no-token', 'No access token',
      'Open mission control from the Quillon icon in the notification area; it passes the access token to this page.');
    return;
  }
  let response;
  try {
    response = await fetch('/api/status', { headers: { Authorization: bearer(token) }, cache: 'no-store' });
  } catch (e) {
    show('offline', 'Mission control is not answering', 'The home base did not respond. It may be restarting.');
    return;
  }
  if (response.status === 401) {
    show('rejected', 'Access token not accepted',
      'Mission control did not accept this page\\u2019s access token. Open it again from the Quillon icon.');
    return;
  }
  if (!response.ok) {
    show('offline', 'Mission control reported a problem', 'The status request failed with HTTP ' + response.status + '.');
    return;
  }
  const status = await response.json();
  show('connected', 'Connected to mission control',
    status.name ? 'Running on ' + status.name + '.' : 'Running on this computer.');
  fact('fact-name', status.name || '\\u2014');
  fact('fact-address', status.address);
  fact('fact-pid', String(status.pid));
  fact('fact-started', new Date(status.startedAt).toLocaleString());
  fact('fact-node', status.node);
}

retry.addEventListener('click', connect);
connect();
`;

const html = `<!doctype html>
<html lang="en" data-state="connecting">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Mission control \u2014 connecting</title>
<style>${style}</style>
</head>
<body>
<main>
  <header><span class="dot"></span><h1 id="headline">Connecting to mission control\u2026</h1></header>
  <p id="detail">Checking the connection to the home base.</p>
  <dl id="facts" hidden>
    <dt>Machine</dt><dd id="fact-name"></dd>
    <dt>Address</dt><dd id="fact-address"></dd>
    <dt>Process ID</dt><dd id="fact-pid"></dd>
    <dt>Started</dt><dd id="fact-started"></dd>
    <dt>Node.js</dt><dd id="fact-node"></dd>
  </dl>
  <button id="retry" type="button" hidden>Check again</button>
</main>
<script>${script}</script>
</body>
</html>
`;

function sourceHash(text) {
  return `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

const contentSecurityPolicy = [
  "default-src 'none'",
  `script-src ${sourceHash(script)}`,
  `style-src ${sourceHash(style)}`,
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

module.exports = { appPage: html, contentSecurityPolicy };
