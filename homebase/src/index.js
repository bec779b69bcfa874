'use strict';
// Mission control: the home base server that the Quillon shell launches and shows. It keeps the access
// token in the data directory, answers /health to that token, and serves the web interface at /app.

const fs = require('node:fs');
const http = require('node:http');
const { readToken, readEnvSetting, ensureToken } = require('./data-files');
const { isAuthorized } = require('./auth');
const { appPage, contentSecurityPolicy } = require('./page');

function fail(message) {
  process.stderr.write(`mission control: ${message}\n`);
  process.exit(1);
}

function parsePort(text) {
  const port = /^\d{1,5}$/.test(text) ? Number(text) : NaN;
  if (!(port <= 65535)) fail(`PORT must be a number from 0 to 65535, not "${text}"`);
  return port;
}

function formatHost(address) {
  return address.includes(':') ? `[${address}]` : address;
}

const dataDir = process.env.TARNWICK_DATA;
if (!dataDir) fail('TARNWICK_DATA is not set; it must name the data directory');
const bind = process.env.BIND || '127.0.0.1';
const requestedPort = parsePort(process.env.PORT || '8788');
const startedAt = new Date().toISOString();

try {
  fs.mkdirSync(dataDir, { recursive: true });
  ensureToken(dataDir);
} catch (err) {
  fail(`cannot store the access token in ${dataDir}: ${err.message}`);
}

const server = http.createServer(handleRequest);
let allowedHosts = new Set();
let listeningOn = '';

// Read afresh per request, as the shell does, so both always use whatever .token holds now.
function authorized(req) {
  return isAuthorized(req.headers.authorization, readToken(dataDir));
}

function sendJson(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

const routes = new Map(Object.entries({
  '/health': {
    method: 'GET',
    handle: (req, res) => sendJson(res, 200, { status: 'ok' }),
  },
  '/app': {
    method: 'GET',
    public: true,
    handle: (req, res) => {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy': contentSecurityPolicy,
        'Referrer-Policy': 'no-referrer',
        'X-Frame-Options': 'DENY',
      });
      res.end(appPage);
    },
  },
  '/api/status': {
    method: 'GET',
    handle: (req, res) => sendJson(res, 200, {
      name: readEnvSetting(dataDir, 'NAME'),
      address: listeningOn,
      pid: process.pid,
      startedAt,
      node: process.version,
    }),
  },
  '/api/shutdown': {
    method: 'POST',
    handle: (req, res) => {
      process.stdout.write(`mission control stopping on request (pid ${process.pid})\n`);
      res.setHeader('Connection', 'close');
      sendJson(res, 200, { status: 'stopping' });
      res.on('finish', () => {
        server.close(() => process.exit(0));
        server.closeAllConnections();
      });
    },
  },
}));

function handleRequest(req, res) {
  res.setHeader('Cache-Control', 'no-store');
  res.setHeader('X-Content-Type-Options', 'nosniff');
  // Another host name that resolves to loopback (DNS rebinding) must not reach the interface.
  if (!allowedHosts.has(String(req.headers.host).toLowerCase())) {
    sendJson(res, 403, { error: 'unexpected Host header' });
    return;
  }
  const route = routes.get(req.url.split('?')[0]);
  if (!route) {
    sendJson(res, 404, { error: 'not found' });
    return;
  }
  if (req.method !== route.method) {
    res.setHeader('Allow', route.method);
    sendJson(res, 405, { error: 'method not allowed' });
    return;
  }
  if (!route.public && !authorized(req)) {
    res.setHeader('WWW-Authenticate', 'Bearer');
    sendJson(res, 401, { error: 'access token missing or wrong' });
    return;
  }
  route.handle(req, res);
}

server.on('error', (err) => {
  if (err.code === 'EADDRINUSE') fail(`port ${requestedPort} on ${bind} is already in use`);
  fail(`cannot listen on ${formatHost(bind)}:${requestedPort}: ${err.message}`);
});

server.listen(requestedPort, bind, () => {
  const { port } = server.address();
  listeningOn = `${formatHost(bind)}:${port}`;
  allowedHosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`, listeningOn.toLowerCase()]);
  process.stdout.write(`mission control listening on ${listeningOn} (pid ${process.pid})\n`);
});
