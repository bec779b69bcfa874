'use strict';
// Drives the staged Linux shell from outside, as a desktop would: its own Xvfb display, the tray through
// the StatusNotifierItem and dbusmenu objects on the session bus, the window through X11, and the page
// through the accessibility bus. Runs inside sandbox.sh (private network namespace and session bus).

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const STAGE = process.env.QUILLON_STAGE;
const TOOLS = process.env.QUILLON_GTK_TOOLS;
const ARTIFACTS = process.env.QUILLON_GTK_ARTIFACTS;
if (!STAGE || !TOOLS || !ARTIFACTS) throw new Error('run through ctest: QUILLON_STAGE, QUILLON_GTK_TOOLS and QUILLON_GTK_ARTIFACTS');

const IDENTIFIER = 'app.quillon.shell';
const ITEM_PATH = '/StatusNotifierItem';
const MENU_LABELS = [
  'Open Quillon',
  'Show pairing code...',
  'Take over from Tarnwick (WSL)...',
  'Restart mission control',
  'Open log',
  'Quit (stops Quillon here)',
];
const CONNECTED_TITLE = 'Mission control \u2014 connected';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A test that overruns says what it was waiting for: the wait under way, as waitFor names it. Each test's
// end moves on the generation, and waits of an earlier one still under way give up.
const TEST_DEADLINE_MS = 90000;
let waitingFor = null;
let generation = 0;

// Settles as `promise` does, or rejects once `ms` have passed. `what` may be a function, asked then.
function within(ms, what, promise) {
  let timer;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      reject(new Error(`timed out after ${ms} ms waiting for ${typeof what === 'function' ? what() : what}`));
    }, ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Never throws: the outcome is in code (null when killed by a signal), stdout and stderr.
function run(command, args, env = process.env) {
  const timeoutMs = 20000;
  return new Promise((resolve) => {
    execFile(command, args, { env, timeout: timeoutMs }, (error, stdout, stderr) => {
      if (error && error.killed) stderr += `\n${command}: stopped after ${timeoutMs} ms`;
      resolve({ code: error ? (typeof error.code === 'number' ? error.code : null) : 0, stdout, stderr });
    });
  });
}

async function waitFor(what, check, timeoutMs = 30000, intervalMs = 200) {
  const deadline = Date.now() + timeoutMs;
  const started = generation;
  const outer = waitingFor;
  waitingFor = what;
  try {
    for (;;) {
      const last = await check();
      if (last) return last;
      if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
      if (generation !== started) throw new Error(`gave up waiting for ${what}: its test has ended`);
      await sleep(intervalMs);
    }
  } finally {
    waitingFor = outer;
  }
}

function portListening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(400);
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('timeout', () => { socket.destroy(); resolve(false); });
    socket.on('error', () => resolve(false));
  });
}

function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// Processes whose parent is `pid` and whose program is `exe` (or passes `exe` when it is a function).
function childrenRunning(pid, exe) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) !== pid || fields[0] === 'Z') continue;
      const program = fs.readlinkSync(`/proc/${entry}/exe`);
      if (typeof exe === 'function' ? exe(program) : program === exe) found.push(Number(entry));
    } catch {
      // the process ended while we looked
    }
  }
  return found;
}

// Gone, or a zombie none of whose threads still runs (a zombie leader's other threads may still be
// writing files).
function processEnded(pid) {
  try {
    return !processAlive(pid) && fs.readdirSync(`/proc/${pid}/task`).length <= 1;
  } catch {
    return true;
  }
}

// Without -noreset the server resets when its last client goes, and a shell started again at that moment
// finds no display: the window process and the shell leave one after the other.
async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await within(20000, 'Xvfb to choose a display', new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended before it chose a display')));
  })).catch((error) => {
    xvfb.kill('SIGKILL');
    throw error;
  });
  return { process: xvfb, display: `:${number}` };
}

// A Wayland compositor without a screen (weston's headless back end) on a socket of its own in
// XDG_RUNTIME_DIR; resolves to { process, socket } once the socket is there.
let compositors = 0;
async function startCompositor() {
  compositors += 1;
  const socket = `quillon-wayland-${process.pid}-${compositors}`;
  const weston = spawn('weston', ['--backend=headless-backend.so', `--socket=${socket}`, '--idle-time=0'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  weston.stderr.on('data', (chunk) => { errors += chunk; });
  try {
    await waitFor('weston to listen', () => {
      if (weston.exitCode !== null) throw new Error(`weston ended: ${errors}`);
      return fs.existsSync(path.join(process.env.XDG_RUNTIME_DIR, socket));
    }, 20000, 100);
  } catch (error) {
    weston.kill('SIGKILL');
    throw error;
  }
  return { process: weston, socket };
}

// One shell on its own display with its own data folders. `root` holds data/, cache/, config/.
// `options.watcher`: false to start without a StatusNotifierWatcher (a desktop with no tray host).
// `options.wayland`: a Wayland session (weston) with no X11 display; windows are then seen and closed
// through the accessibility bus.
// Live processes running the executable `exe`, whoever their parent.
function processesRunning(exe) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
    try {
      return fs.readlinkSync(`/proc/${entry}/exe`) === exe && processAlive(Number(entry));
    } catch {
      return false;
    }
  }).map(Number);
}

class Session {
  constructor(name, options = {}) {
    this.name = name;
    this.options = options;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-gtk-'));
    this.stage = STAGE;
    this.extra = [];
    this.stderr = '';
  }

  get dataDir() { return path.join(this.root, 'data', IDENTIFIER); }
  get nodeExe() { return path.join(this.stage, 'node', 'node'); }

  async open() {
    this.env = {
      ...process.env,
      XDG_DATA_HOME: path.join(this.root, 'data'),
      XDG_CACHE_HOME: path.join(this.root, 'cache'),
      XDG_CONFIG_HOME: path.join(this.root, 'config'),
    };
    delete this.env.WAYLAND_DISPLAY;
    delete this.env.DISPLAY;
    if (this.options.wayland) {
      const { process: weston, socket } = await startCompositor();
      this.display = weston;
      Object.assign(this.env, { WAYLAND_DISPLAY: socket, GDK_BACKEND: 'wayland' });
    } else {
      const { process: xvfb, display } = await startDisplay();
      this.display = xvfb;
      this.env.DISPLAY = display;
    }
    if (this.options.watcher !== false) {
      try {
        this.services = await this.startServices();
      } catch (error) {
        await this.close();
        throw error;
      }
    }
    return this;
  }

  // An install folder of its own: a copy of the stage, without the parts named in `leaveOut`.
  copyStage(leaveOut = []) {
    const copy = path.join(this.root, 'install');
    fs.cpSync(STAGE, copy, { recursive: true, filter: (src) => !leaveOut.includes(path.relative(STAGE, src)) });
    this.stage = copy;
  }

  // `via`: a command that ends by exec'ing the shell, which keeps its pid (e.g. to hand it a signal disposition).
  start(args = [], extraEnv = {}, via = []) {
    const command = [...via, path.join(this.stage, 'quillon'), ...args];
    this.shell = spawn(command[0], command.slice(1),
      { env: { ...this.env, ...extraEnv }, stdio: ['ignore', 'ignore', 'pipe'] });
    this.startedAt = Date.now();
    this.shell.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.shell.on('exit', (code, signal) => resolve({ code, signal })));
    return this.shell;
  }

  // { code, signal } once the shell has exited.
  ended(timeoutMs = 20000) { return within(timeoutMs, 'the shell to exit', this.exited); }

  // A process the test started itself, stopped at the end.
  adopt(child) { this.extra.push(child); }

  homeBases() { return childrenRunning(this.shell.pid, this.nodeExe); }

  // The shell's window processes: its window's, and one for each dialog shown.
  windowProcesses() { return childrenRunning(this.shell.pid, path.join(this.stage, 'lib', 'quillon-window')); }

  // The process of the shell's window, or null while none runs: of several, the one with a web engine.
  windowProcess() {
    const found = this.windowProcesses();
    if (found.length <= 1) return found[0] || null;
    return found.find((pid) => this.webEngine(pid).length > 0) || null;
  }

  // WebKit's helper processes of the shell's windows, or of the window process `pid`.
  webEngine(pid) {
    const isEngine = (program) => /\/WebKit\w*Process$/.test(program);
    return (pid ? [pid] : this.windowProcesses()).flatMap((parent) => childrenRunning(parent, isEngine));
  }

  async homeBase(notPid) {
    return waitFor(`a home base launched by the shell${notPid ? ` other than ${notPid}` : ''}`, () => {
      const pids = this.homeBases().filter((pid) => pid !== notPid);
      return pids.length === 1 ? pids[0] : null;
    });
  }

  gdbus(args) { return run('gdbus', args, this.env); }

  // The unique bus name of this shell's StatusNotifierItem. With no StatusNotifierWatcher on the bus the
  // item takes no well-known name, so look for the object on the shell's own connection.
  async trayName() {
    return waitFor('the tray item on the session bus', async () => {
      const names = await this.gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/',
        '--method', 'org.freedesktop.DBus.ListNames']);
      for (const name of names.stdout.match(/:\d+\.\d+/g) || []) {
        const owner = await this.gdbus(['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/',
          '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name]);
        if (!owner.stdout.includes(`(uint32 ${this.shell.pid},)`)) continue;
        const item = await this.gdbus(['introspect', '--session', '--dest', name, '--object-path', ITEM_PATH]);
        if (item.stdout.includes('interface org.kde.StatusNotifierItem')) return name;
      }
      return null;
    }, 30000, 50);
  }

  async trayProperty(name, property) {
    const reply = await this.gdbus(['call', '--session', '--dest', name, '--object-path', ITEM_PATH,
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', property]);
    return reply.stdout;
  }

  // The item's IconPixmap: [{ width, height, bytes }], bytes counted.
  async trayPixmaps(name) {
    const reply = await this.trayProperty(name, 'IconPixmap');
    return [...reply.matchAll(/\((\d+), (\d+), \[(?:byte )?([^\]]*)\]\)/g)].map((m) => ({
      width: Number(m[1]), height: Number(m[2]), bytes: m[3].split(',').length,
    }));
  }

  // The menu as a panel reads it: [{ id, label, properties }] of the root's children, in order.
  async menu() {
    const name = await this.trayName();
    const menuPath = (await this.trayProperty(name, 'Menu')).match(/objectpath '([^']+)'/)[1];
    const layout = await this.gdbus(['call', '--session', '--dest', name, '--object-path', menuPath,
      '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
    if (layout.code !== 0) throw new Error(`GetLayout failed: ${layout.stderr}`);
    const items = [...layout.stdout.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)].map((m) => ({
      id: Number(m[1]),
      label: (m[2].match(/'label': <'((?:[^'\\]|\\.)*)'>/) || [])[1],
      properties: m[2],
    }));
    return { name, menuPath, items };
  }

  // Clicks the entry with this label, as a panel does when the user picks it.
  async click(label) {
    const { name, menuPath, items } = await this.menu();
    const item = items.find((entry) => entry.label === label);
    if (!item) throw new Error(`no menu entry "${label}"`);
    const reply = await this.gdbus(['call', '--session', '--dest', name, '--object-path', menuPath,
      '--method', 'com.canonical.dbusmenu.Event', '--', String(item.id), 'clicked', '<int32 0>',
      String(Math.floor(Date.now() / 1000) >>> 0)]);
    if (reply.code !== 0) throw new Error(`Event failed: ${reply.stderr}`);
  }

  // Drops the tray menu down from the icon as a panel does (menu_panel), and resolves once it is on screen
  // to { region, labels }: the screen rectangle holding the icon and the menu, and the entries shown.
  async showMenu() {
    const { name } = await this.menu();
    const panel = spawn(path.join(TOOLS, 'menu_panel'), [name, ITEM_PATH],
      { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.adopt(panel);
    let output = '';
    let errors = '';
    panel.stdout.on('data', (chunk) => { output += chunk; });
    panel.stderr.on('data', (chunk) => { errors += chunk; });
    await waitFor('the tray menu on screen', () => {
      if (panel.exitCode !== null) throw new Error(`menu_panel ended: ${errors}`);
      return output.endsWith('\n\n');
    });
    const [x, y, width, height] = output.split('\n')[0].split(' ').map(Number);
    return { region: { x, y, width, height }, labels: output.trim().split('\n').slice(1) };
  }

  // X11 windows titled exactly "Quillon" that are mapped; on Wayland the shown ones among the shell's
  // windows, named by their place in its list, which only grows.
  async visibleWindows() {
    if (this.options.wayland) {
      const windowProcess = this.windowProcess();
      if (!windowProcess) return [];
      const read = await run(path.join(TOOLS, 'frames'), [String(windowProcess)], this.env);
      return read.stdout.split('\n').map((line, index) => (line === 'Quillon\tshown' ? `frame ${index}` : null))
        .filter(Boolean);
    }
    const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^Quillon$'], this.env);
    return found.stdout.split('\n').filter(Boolean);
  }

  async window() {
    return waitFor('the window "Quillon"', async () => {
      const ids = await this.visibleWindows();
      return ids.length === 1 ? ids[0] : null;
    });
  }

  async windowInfo(id) {
    const info = (await run('xwininfo', ['-id', id], this.env)).stdout;
    const field = (label) => (info.match(new RegExp(`${label}:\\s+(\\S+)`)) || [])[1];
    return { width: Number(field('Width')), height: Number(field('Height')), mapState: field('Map State') };
  }

  // As the user closes it: the window manager's request on X11, the title bar's button on Wayland.
  async closeWindow(id) {
    const sent = this.options.wayland
      ? await run(path.join(TOOLS, 'frames'), [String(this.windowProcess()), 'close'], this.env)
      : await run(path.join(TOOLS, 'x11_close'), [id], this.env);
    if (sent.code !== 0) throw new Error(`closing the window failed: ${sent.stderr}`);
  }

  // The page as a screen reader sees it: { title, lines }, or null while there is no web document.
  async page() {
    const windowProcess = this.windowProcess();
    if (!windowProcess) return null;
    const read = await run(path.join(TOOLS, 'page_text'), [String(windowProcess)], this.env);
    if (read.code !== 0) return null;
    const [title, ...lines] = read.stdout.split('\n');
    return { title, lines };
  }

  // Waits until the page shows mission control connected, served by the home base `pid`.
  async pageConnectedTo(pid, timeoutMs = 40000) {
    return waitFor(`the page connected to home base ${pid}`, async () => {
      const page = await this.page();
      return page && page.title === CONNECTED_TITLE && page.lines.includes(String(pid)) ? page : null;
    }, timeoutMs, 300);
  }

  // Of one window, or of the screen or the `region` of it.
  async screenshot(file, windowId, region) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const crop = region ? ['-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage'] : [];
    await run('import', ['-window', windowId || 'root', ...crop, file], this.env);
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dataDir, 'home-base.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // A stand-in for processes a desktop runs (desktop_services, mini_wm), stopped at the end. Resolves once
  // it printed "ready", to { process, lines }, where `lines` keeps growing with what it prints after.
  async startHelper(tool, args = []) {
    const child = spawn(path.join(TOOLS, tool), args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.adopt(child);
    const helper = { process: child, lines: [], errors: '' };
    let pending = '';
    child.stdout.on('data', (chunk) => {
      pending += chunk;
      const complete = pending.split('\n');
      pending = complete.pop();
      helper.lines.push(...complete);
    });
    child.stderr.on('data', (chunk) => { helper.errors += chunk; });
    await waitFor(`${tool} to be ready`, () => {
      if (child.exitCode !== null) throw new Error(`${tool} ended: ${helper.errors}`);
      return helper.lines.includes('ready');
    });
    return helper;
  }

  // A StatusNotifierWatcher (by default with a host), and with --notifications a notification server.
  startServices(args = []) { return this.startHelper('desktop_services', args); }

  // A window manager that minimises windows and restores those asked to be activated.
  startWindowManager() { return this.startHelper('mini_wm'); }

  // The item registrations a watcher received from this shell: its lines "registered SENDER ITEM".
  async registrations(services) {
    const name = await this.trayName();
    return services.lines.filter((line) => line.startsWith(`registered ${name} `));
  }

  // Starts the shell again in this session, as the user or the desktop does, and resolves once that
  // process ended, to { code, signal, stderr }; one still running after 30 s is killed.
  secondStart(args = [], extraEnv = {}) {
    return new Promise((resolve) => {
      const child = spawn(path.join(this.stage, 'quillon'), args,
        { env: { ...this.env, ...extraEnv }, stdio: ['ignore', 'ignore', 'pipe'] });
      this.adopt(child);
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      let stderr = '';
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stderr });
      });
    });
  }

  // The shared libraries the shell (or the process `pid`) has mapped, by file name.
  mappedLibraries(pid = this.shell.pid) {
    const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
    return [...new Set(maps.split('\n').map((line) => line.split(/\s+/)[5]).filter((file) => file && file.includes('.so'))
      .map((file) => path.basename(file)))];
  }

  // Processes running this stage's shell.
  shells() {
    return processesRunning(path.join(this.stage, 'quillon'));
  }

  // The entries of the menu in the main window's header bar, or with `label` a click on that entry.
  async windowMenu(label) {
    const windowProcess = this.windowProcess();
    if (!windowProcess) return null;
    const read = await run(path.join(TOOLS, 'window_menu'), [String(windowProcess), ...(label ? [label] : [])], this.env);
    if (read.code !== 0) return null;
    return read.stdout.split('\n').filter(Boolean);
  }

  async close() {
    const homeBases = this.shell ? this.homeBases() : [];
    if (this.shell && this.shell.exitCode === null && this.shell.signalCode === null) {
      this.shell.kill('SIGKILL');
      await this.ended();
    }
    for (const pid of homeBases) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    for (const child of this.extra) child.kill('SIGKILL');
    if (this.display) this.display.kill('SIGTERM');
    // WebKit's helper processes outlive a killed shell for a moment and may
    // still be writing their caches here.
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 });
  }
}

// Runs `body` with a fresh session, for at most TEST_DEADLINE_MS (or options.deadlineMs); on failure keeps a screenshot of the
// display and adds the shell's standard error and the home base log to the error. The session ends either
// way, so an overrun body finds its processes gone and fails fast.
async function withSession(t, body, options = {}) {
  const session = await new Session(t.name, options).open();
  try {
    await within(options.deadlineMs || TEST_DEADLINE_MS, () => `${waitingFor || 'a step between waits'}, in "${t.name}"`, body(session));
  } catch (error) {
    const file = path.join(ARTIFACTS, `${t.name.replace(/[^\w.-]+/g, '_')}.png`);
    await session.screenshot(file);
    error.message += `\nscreenshot: ${file}\nshell stderr:\n${session.stderr}\nhome-base.log:\n${session.log()}`;
    throw error;
  } finally {
    generation += 1;
    await session.close();
  }
}

module.exports = {
  ARTIFACTS, CONNECTED_TITLE, IDENTIFIER, MENU_LABELS, STAGE,
  portListening, processAlive, processEnded, processesRunning, run, sleep, waitFor, withSession,
};
