'use strict';
// Shared by the test files: a real server in a child process, plain HTTP requests and tool runs.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const HOMEBASE = path.join(__dirname, '..');

function makeDataDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'homebase-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs node on a script of the home base; resolves with the exit code and the output once it exits.
function runNode(args, { env = {}, input } = {}) {
  const child = spawn(process.execPath, args, {
    cwd: HOMEBASE,
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const result = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { result.stdout += chunk; });
  child.stderr.on('data', (chunk) => { result.stderr += chunk; });
  result.exited = new Promise((resolve) => {
    child.on('exit', (code) => {
      result.code = code;
      resolve(result);
    });
  });
  if (input !== undefined) child.stdin.end(input);
  return result;
}

// Starts src/index.js (PORT 0 unless given) and resolves once it reports the port it listens on.
async function startServer(t, dataDir, env = {}) {
  const server = runNode(['src/index.js'], { env: { TARNWICK_DATA: dataDir, PORT: '0', ...env } });
  t.after(() => server.child.kill());
  const port = await new Promise((resolve, reject) => {
    server.child.stdout.on('data', () => {
      const match = /listening on 127\.0\.0\.1:(\d+) /.exec(server.stdout);
      if (match) resolve(Number(match[1]));
    });
    server.exited.then(() => reject(new Error(`server exited with ${server.code}: ${server.stderr}`)));
  });
  return { ...server, port };
}

function request(port, { method = 'GET', path: target = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

module.exports = { HOMEBASE, makeDataDir, runNode, startServer, request };
