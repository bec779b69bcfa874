'use strict';
// The window keeps to mission control: links that leave it go to the desktop's own programs (a recorder
// set as the default browser and mail program), once each and only when clicked; scripts go nowhere;
// frames load; permissions are refused without a dialog; the keys of an app window; downloads.
// The page is a fixture that the bundled home base serves in place of its own /app, through a script
// that node loads first (NODE_OPTIONS, which the shell passes on); a second server on 127.0.0.2 is
// another origin.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { run, waitFor, withSession } = require('./harness');

const FIXTURE_TITLE = 'Navigation fixture';
const ELSEWHERE = 'http://127.0.0.2:9000';

// Each control a 200 x 50 block at a fixed place, so a click can aim at it.
const CONTROLS = [
  ['plain', '<a href="https://example.com/plain">'],
  ['blank', '<a target="_blank" href="https://example.com/blank">'],
  ['opener', '<button onclick="window.open(\'https://example.com/opened\')">'],
  ['mail', '<a href="mailto:someone@example.com">'],
  ['dev', '<a href="http://localhost:5173/">'],
  ['file', '<a href="file:///etc/hostname">'],
  ['bounce', '<a href="/bounce">'],
  ['other', `<a href="${ELSEWHERE}/clicked">`],
  ['same', '<a href="/app">'],
  ['ask', '<button onclick="ask()">'],
  ['export', '<a href="/export">'],
  ['last', '<a href="https://example.com/last">'],
];

function place(name) {
  const index = CONTROLS.findIndex(([control]) => control === name);
  return { x: 20 + (index % 4) * 220 + 100, y: 20 + Math.floor(index / 4) * 70 + 25 };
}

function fixturePage(scriptNavigation) {
  const controls = CONTROLS.map(([name, open], index) => {
    const tag = open.slice(1, open.search(/[ >]/));
    const style = `left:${20 + (index % 4) * 220}px;top:${20 + Math.floor(index / 4) * 70}px`;
    return `${open.replace(/>$/, ` id="${name}" style="${style}">`)}${name}</${tag}>`;
  }).join('\n');
  return `<!doctype html><meta charset="utf-8"><title>${FIXTURE_TITLE}</title>
<style>body{margin:0}a,button{position:absolute;width:200px;height:50px;display:block;box-sizing:border-box;
border:1px solid #888;font:16px sans-serif}iframe{position:absolute;left:20px;top:260px;width:400px;height:80px}</style>
${controls}
<iframe src="${ELSEWHERE}/framed"></iframe>
<script>
const report = (line) => fetch('/report?' + encodeURIComponent(line));
async function ask() {
  const outcome = async (name, attempt) => {
    try { report(name + ' ' + await attempt()); } catch (error) { report(name + ' refused ' + error.name); }
  };
  await outcome('write-clipboard', () => navigator.clipboard.writeText('copied').then(() => 'done'));
  await outcome('location', () => new Promise((resolve, reject) =>
    navigator.geolocation.getCurrentPosition(() => resolve('granted'), (error) => reject({ name: 'code' + error.code }))));
  await outcome('notifications', () => Notification.requestPermission());
  await outcome('camera', () => navigator.mediaDevices.getUserMedia({ video: true, audio: true }).then(() => 'granted'));
  await outcome('read-clipboard', () => navigator.clipboard.readText().then(() => 'granted'));
  report('asked');
}
addEventListener('resize', () => report('width ' + innerWidth));
report('load ' + innerWidth);
${scriptNavigation ? `setTimeout(() => {
  window.open('https://example.com/popup');
  location.href = 'https://example.com/script';
  setTimeout(() => { location.href = '${ELSEWHERE}/scripted'; }, 300);
  setTimeout(() => report('stayed'), 2000);
}, 100);` : ''}
</script>`;
}

// The bundled home base with the fixture at /app, /report, /bounce (a redirect to another origin) and
// /export (an attachment whose suggested name tries to leave the Downloads folder); and the other
// origin, which notes each path it serves. `reports` and `visits` hold one line each.
function fixtureHomeBase(session, { scriptNavigation = false } = {}) {
  const script = path.join(session.root, 'fixture.js');
  const reports = path.join(session.root, 'reports');
  const visits = path.join(session.root, 'visits');
  fs.writeFileSync(reports, '');
  fs.writeFileSync(visits, '');
  fs.writeFileSync(script, `
const fs = require('node:fs');
const http = require('node:http');
const page = ${JSON.stringify(fixturePage(scriptNavigation))};
const routes = {
  '/app': (request, response) => response.writeHead(200, { 'content-type': 'text/html' }).end(page),
  '/report': (request, response) => {
    fs.appendFileSync(${JSON.stringify(reports)}, decodeURIComponent(request.url.slice(8)) + '\\n');
    response.writeHead(204).end();
  },
  '/bounce': (request, response) => response.writeHead(302, { location: 'https://example.com/bounced' }).end(),
  '/export': (request, response) => response.writeHead(200, {
    'content-type': 'text/plain',
    'content-disposition': 'attachment; filename="../../.hidden/../export data.txt"',
  }).end('exported\\n'),
};
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, request, response, ...rest) {
  const route = event === 'request' && routes[request.url.split('?')[0]];
  if (route && request.socket.localAddress === '127.0.0.1') {
    route(request, response);
    return true;
  }
  return emit.call(this, event, request, response, ...rest);
};
http.createServer((request, response) => {
  fs.appendFileSync(${JSON.stringify(visits)}, request.url + '\\n');
  response.writeHead(200, { 'content-type': 'text/html' }).end('<title>Elsewhere</title><p>elsewhere');
}).listen(9000, '127.0.0.2');
`);
  const read = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  return {
    env: { NODE_OPTIONS: `--require ${script}` },
    reports: () => read(reports),
    visits: () => read(visits),
  };
}

// A program that notes each address it is given, set as the desktop's browser and mail program (and,
// to catch a file handed out, its file manager and text viewer) in the session's own XDG folders.
function installRecorder(session) {
  const log = path.join(session.root, 'opened');
  const program = path.join(session.root, 'recorder');
  fs.writeFileSync(log, '');
  fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`, { mode: 0o755 });
  const kinds = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto',
    'x-scheme-handler/file', 'inode/directory', 'text/plain'];
  const applications = path.join(session.root, 'data', 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, 'quillon-recorder.desktop'), `[Desktop Entry]
Type=Application
Name=Recorder
Exec=${program} %u
MimeType=${kinds.join(';')};
`);
  const config = path.join(session.root, 'config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'),
    `[Default Applications]\n${kinds.map((kind) => `${kind}=quillon-recorder.desktop`).join('\n')}\n`);
  return () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
}

async function xdotool(session, args) {
  const done = await run('xdotool', args, session.env);
  if (done.code !== 0) throw new Error(`xdotool ${args.join(' ')}: ${done.stderr}`);
}

async function click(session, id, name) {
  const { x, y } = place(name);
  await xdotool(session, ['mousemove', '--window', id, String(x), String(y), 'click', '1']);
}

// Keys go where the pointer is on a display without a window manager: into the page.
async function press(session, id, keys) {
  await xdotool(session, ['mousemove', '--window', id, '600', '600']);
  await xdotool(session, ['key', keys]);
}

async function fixtureShown(session, fixture) {
  const id = await session.window();
  await waitFor('the fixture page', () => fixture.reports().some((line) => line.startsWith('load ')));
  return id;
}

async function stillOnFixture(session) {
  const page = await session.page();
  assert.equal(page && page.title, FIXTURE_TITLE, 'the window left mission control\'s page');
  assert.equal((await session.visibleWindows()).length, 1, 'a second window opened');
}

test('links that leave mission control open in the desktop\'s programs, once each; the window stays',
  async (t) => {
    await withSession(t, async (session) => {
      const opened = installRecorder(session);
      const fixture = fixtureHomeBase(session);
      session.start([], fixture.env);
      const id = await fixtureShown(session, fixture);
      await waitFor('the frame of another origin', () => fixture.visits().includes('/framed'));

      for (const name of ['plain', 'blank', 'opener', 'mail', 'dev', 'file', 'bounce', 'other', 'last']) {
        await click(session, id, name);
        if (name === 'file') continue;
        const wanted = {
          plain: 'https://example.com/plain',
          blank: 'https://example.com/blank',
          opener: 'https://example.com/opened',
          mail: 'mailto:someone@example.com',
          dev: 'http://localhost:5173/',
          bounce: 'https://example.com/bounced',
          other: `${ELSEWHERE}/clicked`,
          last: 'https://example.com/last',
        }[name];
        await waitFor(`${wanted} opened on the desktop`, () => opened().includes(wanted));
      }
      assert.deepEqual(opened(), [
        'https://example.com/plain', 'https://example.com/blank', 'https://example.com/opened',
        'mailto:someone@example.com', 'http://localhost:5173/', 'https://example.com/bounced',
        `${ELSEWHERE}/clicked`, 'https://example.com/last',
      ]);
      // The link to mission control's own page stays in the window.
      await click(session, id, 'same');
      await waitFor('the page loaded again', () => fixture.reports().filter((line) => line.startsWith('load ')).length === 2);
      await stillOnFixture(session);
      assert.equal(opened().length, 8);
      // The frame loaded with each load of the page; the clicked link to that origin was refused before its
      // request went out.
      assert.deepEqual([...new Set(fixture.visits())], ['/framed'], 'a refused navigation reached the other origin');
    });
  });

test('a script\'s navigation elsewhere is refused and opens nothing', async (t) => {
  await withSession(t, async (session) => {
    const opened = installRecorder(session);
    const fixture = fixtureHomeBase(session, { scriptNavigation: true });
    session.start([], fixture.env);
    await fixtureShown(session, fixture);
    await waitFor('the page still there after its navigations', () => fixture.reports().includes('stayed'));
    await stillOnFixture(session);
    assert.deepEqual(opened(), []);
    assert.equal(fixture.reports().filter((line) => line.startsWith('load ')).length, 1);
  });
});

test('permission requests are refused at once, with no dialog; copying from a click works', async (t) => {
  await withSession(t, async (session) => {
    const fixture = fixtureHomeBase(session);
    session.start([], fixture.env);
    const id = await fixtureShown(session, fixture);
    await click(session, id, 'ask');
    await waitFor('every request answered', () => fixture.reports().includes('asked'));
    const answers = Object.fromEntries(fixture.reports().filter((line) => !/^(load|width|asked)/.test(line))
      .map((line) => [line.split(' ')[0], line.slice(line.indexOf(' ') + 1)]));
    assert.equal(answers['write-clipboard'], 'done');
    assert.equal(answers.location, 'refused code1');
    assert.equal(answers.notifications, 'denied');
    assert.match(answers.camera, /^refused /);
    assert.match(answers['read-clipboard'], /^refused /);
    await stillOnFixture(session);
  });
});

test('the keys: Ctrl+plus, Ctrl+minus and Ctrl+0 zoom across reloads, Ctrl+R and F5 reload, Ctrl+W hides',
  async (t) => {
    await withSession(t, async (session) => {
      const fixture = fixtureHomeBase(session);
      session.start([], fixture.env);
      const id = await fixtureShown(session, fixture);
      const loads = () => fixture.reports().filter((line) => line.startsWith('load '));
      const width = () => Number(fixture.reports().filter((line) => /^(load|width) /.test(line)).pop().split(' ')[1]);
      const normal = width();

      await press(session, id, 'ctrl+plus');
      await waitFor('the page zoomed in', () => width() < normal);
      const zoomed = width();
      await press(session, id, 'ctrl+r');
      await waitFor('a reload', () => loads().length === 2);
      assert.equal(width(), zoomed, 'the zoom did not hold across the reload');
      await press(session, id, 'ctrl+0');
      await waitFor('the zoom back to 100 %', () => width() === normal);
      await press(session, id, 'ctrl+minus');
      await waitFor('the page zoomed out', () => width() > normal);
      await press(session, id, 'ctrl+equal');
      await waitFor('Ctrl+= zoomed in again', () => width() === normal);
      await press(session, id, 'F5');
      await waitFor('a reload by F5', () => loads().length === 3);

      await press(session, id, 'ctrl+w');
      await waitFor('the window hidden', async () => (await session.visibleWindows()).length === 0);
      assert.equal(session.shell.exitCode, null, 'Ctrl+W ended the shell');
    });
  });

test('a download lands in the Downloads folder under its own name, never overwriting, without a dialog',
  async (t) => {
    await withSession(t, async (session) => {
      const downloads = path.join(session.root, 'Downloads here');
      fs.mkdirSync(path.join(session.root, 'config'), { recursive: true });
      fs.writeFileSync(path.join(session.root, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
      const fixture = fixtureHomeBase(session);
      session.start([], fixture.env);
      const id = await fixtureShown(session, fixture);
      const saved = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads).sort() : []);

      await click(session, id, 'export');
      await waitFor('the first download', () => saved().includes('export data.txt'));
      await click(session, id, 'export');
      await waitFor('the second download', () => saved().includes('export data (1).txt'));
      assert.deepEqual(saved(), ['export data (1).txt', 'export data.txt']);
      for (const name of saved()) assert.equal(fs.readFileSync(path.join(downloads, name), 'utf8'), 'exported\n');
      assert.deepEqual(fs.readdirSync(session.root).filter((name) => /export|hidden/.test(name)), []);
      await stillOnFixture(session);
    });
  });
