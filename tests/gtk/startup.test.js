'use strict';
// Start-up of the Linux shell: a first start from a copied install folder, "--tray", a first launch that
// fails, and a healthy home base that is already running.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { test } = require('node:test');
const {
  ARTIFACTS, MENU_LABELS, portListening, processEnded, sleep, waitFor, withSession,
} = require('./harness');

test('first start from a copied install folder: tray, window and the page connected', async (t) => {
  await withSession(t, async (session) => {
    session.copyStage();
    session.start();

    const { items } = await session.menu();
    assert.deepEqual(items.map((item) => item.label), MENU_LABELS);
    for (const item of items) assert.doesNotMatch(item.properties, /separator|submenu|toggle|icon-name|shortcut/);
    const name = await session.trayName();
    assert.match(await session.trayProperty(name, 'Title'), /'Quillon'/);
    // The tooltip: no icon name, the item's pixmaps, the title "Quillon", no description.
    assert.match(await session.trayProperty(name, 'ToolTip'), /^\(<\('', \[\(16, 16, \[.*\]\)\], 'Quillon', ''\)>,\)\n$/s);
    // Pixels at the sizes panels draw, not a file: ARGB32, four bytes a pixel.
    assert.deepEqual(await session.trayPixmaps(name), [16, 24, 32, 48, 64].map((size) =>
      ({ width: size, height: size, bytes: size * size * 4 })));

    const homeBase = await session.homeBase();
    const id = await session.window();
    const info = await session.windowInfo(id);
    assert.deepEqual([info.width, info.height], [1180, 780]);
    await session.pageConnectedTo(homeBase);

    const token = fs.readFileSync(path.join(session.dataDir, '.token'), 'utf8').trim();
    assert.ok(token.length > 0, 'the home base stored a token');
    assert.match(fs.readFileSync(path.join(session.dataDir, '.env'), 'utf8'), /^PORT=8788\nBIND=127\.0\.0\.1\nNAME=.*\n$/);
    assert.match(session.log(), /listening on 127\.0\.0\.1:8788/);
    assert.equal(session.stderr, '');
    // The web engine keeps its files in a folder of its own, apart from the home base's.
    assert.deepEqual(fs.readdirSync(session.dataDir).sort(), ['.env', '.token', 'WebKitGTK', 'home-base.log']);
    assert.ok(fs.readdirSync(path.join(session.dataDir, 'WebKitGTK')).includes('storage'));

    await session.screenshot(path.join(ARTIFACTS, 'screenshot-window.png'), id);
    const shown = await session.showMenu();
    assert.deepEqual(shown.labels, MENU_LABELS);
    await session.screenshot(path.join(ARTIFACTS, 'screenshot-tray-menu.png'), 'root', shown.region);
  });
});

test('"--tray": no window until "Open Quillon"', async (t) => {
  await withSession(t, async (session) => {
    session.start(['--tray']);
    await session.menu();
    const homeBase = await session.homeBase();
    await waitFor('the home base to listen', () => portListening(8788));
    // The supervisor would open the window right after the port listens; give it ample time to (not) do so.
    await sleep(3000);
    assert.deepEqual(await session.visibleWindows(), []);
    // Nothing graphical is loaded until the window is needed, and then in the window's process only.
    const graphical = /^lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|GL|EGL|gbm|LLVM)\b|_dri\.so/;
    assert.deepEqual(session.mappedLibraries().filter((file) => graphical.test(file)), []);
    assert.deepEqual(session.windowProcesses(), []);

    await session.click('Open Quillon');
    await session.window();
    await session.pageConnectedTo(homeBase);
    assert.ok(session.mappedLibraries(session.windowProcess()).some((file) => file.startsWith('libwebkit2gtk')),
      'the window process has the web engine');
    assert.deepEqual(session.mappedLibraries().filter((file) => graphical.test(file)), []);
  });
});

test('first launch fails without node: one line on standard error, the tray still works', async (t) => {
  await withSession(t, async (session) => {
    session.copyStage(['node']);
    session.start();
    await waitFor('the launch error on standard error', () => /mission control: /.test(session.stderr));
    assert.match(session.stderr, /^mission control: could not start node: .+\n$/);
    assert.deepEqual(session.homeBases(), []);

    // No home base, but the window opens all the same, says why, and the menu answers.
    await session.window();
    await waitFor('the page to say why', async () => {
      const page = await session.page();
      return page && page.lines.some((line) => line.startsWith('Mission control could not start: could not start node: '));
    });
    assert.deepEqual((await session.menu()).items.map((item) => item.label), MENU_LABELS);
    await session.click('Quit (stops Quillon here)');
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
  });
});

test('an install without its window program: the tray works, and "Open Quillon" says why no window came', async (t) => {
  await withSession(t, async (session) => {
    session.copyStage(['lib']);
    session.start(['--tray']);
    await session.menu();
    await waitFor('the home base to listen', () => portListening(8788));
    await session.click('Open Quillon');
    await waitFor('the reason on standard error', () => /^Quillon: no window: cannot start \S*\/lib\/quillon-window: /m.test(session.stderr));
    assert.deepEqual(await session.visibleWindows(), []);
    await session.click('Quit (stops Quillon here)');
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
  });
});

test('a healthy home base already on 8788 is reused: nothing is launched', async (t) => {
  await withSession(t, async (session) => {
    fs.mkdirSync(session.dataDir, { recursive: true });
    const existing = spawn(session.nodeExe, ['src/index.js'], {
      cwd: path.join(session.stage, 'homebase'),
      env: { ...session.env, TARNWICK_DATA: session.dataDir, PORT: '8788', BIND: '127.0.0.1' },
      stdio: 'ignore',
    });
    session.adopt(existing);
    await waitFor('the existing home base to listen', () => portListening(8788));
    await waitFor('its token', () => fs.existsSync(path.join(session.dataDir, '.token')));

    session.start();
    await session.window();
    await session.pageConnectedTo(existing.pid);
    await sleep(3500); // a watch pass
    assert.deepEqual(session.homeBases(), []);
    assert.equal(existing.exitCode, null);
  });
});

// A stand-in home base on 8788, healthy for any token, whose page keeps a value in localStorage and shows
// it in its title: "kept <value>", or "kept nothing" the first time, when it stores one.
function keepingHomeBase(session) {
  const page = `<!doctype html><title>loading</title><script>
    const kept = localStorage.getItem('kept');
    if (!kept) localStorage.setItem('kept', 'v' + Date.now());
    document.title = 'kept ' + (kept || 'nothing');
  </script>`;
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': request.url === '/health' ? 'text/plain' : 'text/html' });
    response.end(request.url === '/health' ? 'ok' : page);
  });
  session.adopt({ kill: () => server.close() });
  return new Promise((resolve) => server.listen(8788, '127.0.0.1', resolve));
}

async function pageTitle(session, pattern) {
  let last = null;
  try {
    return await waitFor(`a page title like ${pattern}`, async () => {
      const page = await session.page();
      last = page && page.title;
      return page && pattern.test(page.title) ? page.title : null;
    });
  } catch (error) {
    error.message += ` (the last title read: ${JSON.stringify(last)})`;
    throw error;
  }
}

test('what the page stored with an earlier version, in the data directory itself, is moved and kept', async (t) => {
  await withSession(t, async (session) => {
    fs.mkdirSync(session.dataDir, { recursive: true });
    fs.writeFileSync(path.join(session.dataDir, '.token'), 'a token\n');
    await keepingHomeBase(session);
    session.start();
    await pageTitle(session, /^kept nothing$/);
    // WebKit writes local storage behind the page's back.
    await sleep(3000);
    const engine = session.webEngine();
    assert.ok(engine.length > 0, 'the window has its web engine');
    await session.click('Quit (stops Quillon here)');
    assert.deepEqual(await session.ended(), { code: 0, signal: null });
    // WebKit's helpers outlive the shell for a moment, still closing the page's storage; an earlier
    // version's files are moved only once it has wholly ended.
    await waitFor('the web engine of the first shell to end', () => engine.every(processEnded));

    // The earlier version's layout: WebKit's files right in the data directory.
    const own = path.join(session.dataDir, 'WebKitGTK');
    for (const name of fs.readdirSync(own)) fs.renameSync(path.join(own, name), path.join(session.dataDir, name));
    fs.rmdirSync(own);
    assert.ok(fs.existsSync(path.join(session.dataDir, 'storage')));

    session.start();
    const kept = await pageTitle(session, /^kept v\d+$/);
    assert.deepEqual(fs.readdirSync(session.dataDir).sort(), ['.token', 'WebKitGTK']);
    await session.click('Quit (stops Quillon here)');
    await session.ended();

    // Moved once: the next start finds it where it is.
    session.start();
    assert.equal(await pageTitle(session, /^kept /), kept);
  });
});
