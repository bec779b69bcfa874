#!/usr/bin/python3
"""Quillon beside its peers, measured side by side in one run.

Usage: bench/peers/peers.py [STAGE_DIR] [--rounds N] [--idle SECONDS] [--kills N] [--settle SECONDS]
STAGE_DIR defaults to build/linux/stage. Each round:
  1. `quillon --tray`, pm2 and supervisord each start the same home base (STAGE_DIR/node/node
     STAGE_DIR/homebase/src/index.js, same environment, same data folder contents) in a network and PID
     namespace of its own, so each has its own 127.0.0.1:8788: start -> listening (and -> tray item
     registered for Quillon);
  2. after --settle seconds idle (default 10) the supervisor's proportional set size and anonymous memory
     from /proc/PID/smaps_rollup (pm2: its God Daemon), then its CPU time from /proc/PID/task/*/schedstat
     over --idle seconds (default 60);
  3. --kills times (default 5) each one's home base killed, the kills interleaved across the three, each
     timed from kill() to the first connection accepted once the killed one's socket is no longer listed
     (polled every 5 ms); a home base is killed only after it has listened for 3.5 s, so that no
     supervisor's pacing of a home base that keeps exiting counts;
  4. `quillon` with its window, start -> listening, -> tray registered, -> window mapped, -> page loaded
     (read through the accessibility bus), then after --settle seconds PSS and USS summed over the shell
     and its web processes; then Chromium `--app` on the same page of a home base of its own, started
     once that listens, start -> window mapped, -> page loaded (its window's title), and the same sums
     over all of its processes;
  5. the two starts of step 4 again, timed only, with a home base that takes 3 s to listen (held back by
     a script node loads first), Chromium started at the same moment as its home base;
  6. `quillon` with its window, closed to the tray once its page is loaded: after 80 s (its window process
     let go after 60 s) PSS summed over the shell and its processes, home base aside, beside the tray-only
     shell's of step 2; then a later start ("Open Quillon") -> page loaded, beside Chromium's cold start of
     step 4; then its window process killed -> the page back in a new one.
All share one desktop: an Xvfb, a session bus and the tests' StatusNotifierWatcher stand-in; each GTK
client starts as the first of its display. Then the staged shell's size and its size stripped. Prints every
figure and each goal's ratio per round, then the medians and whether each goal is met; exits 0 when every
goal is met, 2 when one is not, 1 when a wait runs out. The run is the first process of a PID namespace of
its own with a /tmp of its own: whatever it starts ends with it, however it ends.
Needs supervisor, chromium, xvfb, dbus-daemon, at-spi2-core, python3-gi, gir1.2-atspi-2.0, util-linux and
iproute2 (scripts/install-deps bench), the linux preset built, and npm once to install pm2 into
build/bench-peers/pm2.
"""
import argparse
import base64
import ctypes
import json
import math
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
from linux_startup import CONNECTED_TITLE, page_title  # noqa: E402

PORT = 8788
SLOW_HOME_BASE = 3  # seconds before it listens, in the second window phase
HIDDEN = 80  # seconds the window stays closed to the tray before its processes are weighed
PM2_VERSION = '7'
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


class Failure(Exception):
    pass


def with_log(failure, path):
    """The failure with the end of the log that may say why."""
    try:
        with open(path, errors='replace') as f:
            end = f.read()[-2000:].strip()
    except OSError:
        end = ''
    return Failure(f'{failure}\n--- end of {path}\n{end}' if end else str(failure))


def while_alive(pid, name, check):
    """`check`, failing at once when the process has ended."""
    def checked():
        if gone(pid):
            raise Failure(f'{name} ended')
        return check()
    return checked


def die_with_parent():
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(argv, **options):
    """In a session of its own, so that a Ctrl-C reaches only this script, which then ends everything in
    order; killed with this script when it is killed outright."""
    return subprocess.Popen(argv, preexec_fn=die_with_parent, start_new_session=True, **options)


def wait_until(what, seconds, check, interval=0.005):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f'timed out after {seconds} s waiting for {what}')
        time.sleep(interval)


# ---- processes, from /proc ---------------------------------------------------

def proc_stat(pid):
    """(state, parent pid), or None once the process is gone."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError):
        return None


def all_pids():
    return [int(entry) for entry in os.listdir('/proc') if entry.isdigit()]


def children(pid):
    found = []
    for child in all_pids():
        stat = proc_stat(child)
        if stat and stat[1] == pid and stat[0] != 'Z':
            found.append(child)
    return found


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def gone(pid):
    stat = proc_stat(pid)
    return stat is None or stat[0] in 'ZX'


def cmdline(pid):
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            return f.read().replace(b'\0', b' ').decode(errors='replace').strip()
    except OSError:
        return ''


def exe(pid):
    try:
        return os.readlink(f'/proc/{pid}/exe')
    except OSError:
        return ''


def rollup(pid):
    """smaps_rollup in kB: Pss, Anonymous, USS (private clean + dirty)."""
    fields = {}
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == 'kB':
                    fields[parts[0].rstrip(':')] = int(parts[1])
    except OSError:
        return None
    fields['USS'] = fields.get('Private_Clean', 0) + fields.get('Private_Dirty', 0)
    return fields


def summed(pids, key):
    """MiB of `key` over the processes, each read once."""
    total = 0
    for pid in pids:
        figures = rollup(pid)
        if figures:
            total += figures.get(key, 0)
    return total / 1024


def thread_cpu_ns(pid):
    threads = {}
    try:
        for task in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{task}/schedstat') as f:
                threads[task] = int(f.read().split()[0])
    except OSError:
        pass
    return threads


# ---- namespaces ----------------------------------------------------------------

# The first process of each namespace: brings loopback up and collects orphans.
HOLDER = '''
import os, subprocess, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
print("ready", flush=True)
while True:
    try:
        os.waitpid(-1, 0)
    except ChildProcessError:
        time.sleep(0.5)
'''


class Namespace:
    """A network and PID namespace with loopback up; whatever runs in it ends when it is closed or when this
    script ends, however it ends."""

    def __init__(self, name):
        self.name, self.launchers = name, []
        self.unshare = spawn(
            ['unshare', '--net', '--pid', '--fork', '--kill-child', '--mount-proc', sys.executable, '-c', HOLDER],
            stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.unshare.stdout], [], [], 10)
        if not ready or self.unshare.stdout.readline() != b'ready\n':
            self.unshare.kill()
            self.unshare.wait()
            raise Failure(f'the {name} namespace did not come up within 10 s')
        self.holder = children(self.unshare.pid)[0]
        self.pid_ns = os.readlink(f'/proc/{self.holder}/ns/pid')
        self.net = os.open(f'/proc/{self.holder}/ns/net', os.O_RDONLY)

    def run(self, argv, env, cwd='/', **streams):
        """Starts argv inside; returns its pid (its parent, nsenter, stays outside)."""
        launcher = spawn(['nsenter', '-t', str(self.holder), '-n', '-p', '-m', f'--wd={cwd}', '--'] + argv, env=env,
                         **streams)
        self.launchers.append(launcher)
        found = wait_until(f'{argv[0]} to start in the {self.name} namespace', 10,
                           lambda: children(launcher.pid), 0.001)
        return found[0]

    def accepting(self):
        if libc.setns(self.net, CLONE_NEWNET) != 0:
            raise Failure(f'cannot enter the {self.name} network namespace: {os.strerror(ctypes.get_errno())}')
        try:
            probe = socket.socket()
        finally:
            libc.setns(OWN_NET, CLONE_NEWNET)
        with probe:
            probe.settimeout(1)
            return probe.connect_ex(('127.0.0.1', PORT)) == 0

    def listeners(self):
        """The inodes of the sockets listening on 127.0.0.1:PORT or the IPv4 wildcard."""
        found = set()
        with open(f'/proc/{self.holder}/net/tcp') as table:
            for row in table.readlines()[1:]:
                fields = row.split()
                if fields[3] == '0A' and fields[1] in (f'0100007F:{PORT:04X}', f'00000000:{PORT:04X}'):
                    found.add(fields[9])
        return found

    def members(self):
        found = []
        for pid in all_pids():
            try:
                if pid != self.holder and os.readlink(f'/proc/{pid}/ns/pid') == self.pid_ns and not gone(pid):
                    found.append(pid)
            except OSError:
                pass
        return found

    def close(self):
        self.unshare.kill()
        self.unshare.wait()
        for launcher in self.launchers:
            try:
                launcher.wait(10)
            except subprocess.TimeoutExpired:
                print(f'warning: nsenter {launcher.pid} of the {self.name} namespace still running', file=sys.stderr)
        os.close(self.net)
        try:
            wait_until(f'the {self.name} namespace to end', 10, lambda: gone(self.holder), 0.01)
        except Failure as failure:
            print(f'warning: {failure}', file=sys.stderr)


# ---- the desktop: Xvfb, session bus, StatusNotifierWatcher ----------------------

class Watcher:
    """The tests' StatusNotifierWatcher stand-in; counts the items registered with it."""

    def __init__(self, program, env, started):
        process = spawn([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        started.append(process)
        os.set_blocking(process.stdout.fileno(), False)
        self.pipe, self.buffer, self.registered = process.stdout.fileno(), b'', 0
        wait_until('the StatusNotifierWatcher stand-in to own its name', 10, self.ready)

    def ready(self):
        self.read()
        return self.buffer.startswith(b'ready\n')

    def read(self):
        try:
            while chunk := os.read(self.pipe, 4096):
                self.buffer += chunk
        except BlockingIOError:
            pass
        self.registered = self.buffer.count(b'\nregistered ')


def start_desktop(work, watcher_program, started):
    """Xvfb, a session bus and the watcher, in this script's own namespaces: what a session bus learns of a
    client's process id is then the id this script sees."""
    read_end, write_end = os.pipe()
    with open(os.path.join(work, 'Xvfb.log'), 'w') as log:
        started.append(spawn(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
                             pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=log))
    os.close(write_end)
    # It writes the number and the newline apart, and ends when it cannot write the second.
    number, deadline = b'', time.monotonic() + 20
    while not number.endswith(b'\n'):
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b''
        if not chunk:
            raise Failure('Xvfb did not choose a display within 20 s')
        number += chunk
    os.close(read_end)
    number = number.decode().strip()
    runtime = os.path.join(work, 'runtime')
    os.makedirs(runtime, mode=0o700)
    # A socket in the file system, which the other network namespaces reach too.
    bus = 'unix:path=' + os.path.join(runtime, 'bus')
    env = dict(os.environ, DISPLAY=':' + number, DBUS_SESSION_BUS_ADDRESS=bus, XDG_RUNTIME_DIR=runtime)
    env.pop('WAYLAND_DISPLAY', None)
    with open(os.path.join(work, 'dbus-daemon.log'), 'w') as log:
        started.append(spawn(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--address=' + bus], env=env,
                             stdout=subprocess.DEVNULL, stderr=log))
    wait_until('the session bus', 10, lambda: os.path.exists(bus[len('unix:path='):]), 0.01)
    return env, Watcher(watcher_program, env, started)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('class_', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


IS_VIEWABLE = 2


class Display:
    """The X display, as a window manager would see it (there is none to reparent the top-level windows)."""

    def __init__(self, display):
        x = self.x = ctypes.CDLL('libX11.so.6')
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong] + [ctypes.c_void_p] * 5
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        # A window may go between listing and reading it; the default handler would end this script.
        self.on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self.on_error)
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise Failure(f'cannot open display {display}')
        self.root = x.XDefaultRootWindow(self.display)
        self.name_atom = x.XInternAtom(self.display, b'_NET_WM_NAME', 0)

    def forget_gl_visuals(self):
        """GTK keeps what it learnt of the display's GL visuals on the root window, and later GTK clients then
        load no GL at all; each start is made as the first GTK client of its display."""
        self.x.XDeleteProperty(self.display, self.root, self.x.XInternAtom(self.display, b'GDK_VISUALS', 0))
        self.x.XSync(self.display, 0)

    def titles(self, viewable=False):
        """The names of the top-level windows; with `viewable`, of those mapped and shown only."""
        return [title for _, title in self.windows(viewable)]

    def named(self, name):
        """The ids of the viewable top-level windows named `name`."""
        return [window for window, title in self.windows(viewable=True) if title == name]

    def windows(self, viewable=False):
        """(id, name) of the named top-level windows; with `viewable`, of those mapped and shown only."""
        x, found = self.x, []
        root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        listed = ctypes.POINTER(ctypes.c_ulong)()
        if not x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(listed),
                            ctypes.byref(count)):
            return found
        for i in range(count.value):
            attributes = XWindowAttributes()
            if viewable and (not x.XGetWindowAttributes(self.display, listed[i], ctypes.byref(attributes)) or
                             attributes.map_state != IS_VIEWABLE):
                continue
            kind, size, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            value = ctypes.POINTER(ctypes.c_char)()
            if x.XGetWindowProperty(self.display, listed[i], self.name_atom, 0, 1024, 0, 0, ctypes.byref(kind),
                                    ctypes.byref(size), ctypes.byref(items), ctypes.byref(after),
                                    ctypes.byref(value)) == 0 and value:
                found.append((listed[i], ctypes.string_at(value, items.value).decode(errors='replace')))
                x.XFree(value)
        if listed:
            x.XFree(listed)
        return found


# ---- the supervised home base ---------------------------------------------------

class Setup:
    def __init__(self, stage, work, session_env):
        self.stage, self.work, self.session_env = stage, work, session_env
        self.node = os.path.join(stage, 'node', 'node')
        self.homebase = os.path.join(stage, 'homebase')
        # One data folder's contents for every home base: the .env the shell writes on first run and a token.
        self.template = os.path.join(work, 'data-template')
        os.makedirs(self.template)
        with open(os.path.join(self.template, '.env'), 'w') as f:
            f.write(f'PORT={PORT}\nBIND=127.0.0.1\nNAME={socket.gethostname()}\n')
        self.token = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b'=').decode()
        with open(os.path.join(self.template, '.token'), 'w') as f:
            f.write(self.token)
        os.chmod(os.path.join(self.template, '.token'), 0o600)

    def folder(self, name):
        """A fresh home, XDG folders and data folder; returns (environment, data folder)."""
        top = os.path.join(self.work, name)
        env = dict(self.session_env, HOME=top + '/home', XDG_DATA_HOME=top + '/data', XDG_CACHE_HOME=top + '/cache',
                   XDG_CONFIG_HOME=top + '/config')
        for key in ('HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME'):
            os.makedirs(env[key])
        data = os.path.join(env['XDG_DATA_HOME'], 'app.quillon.shell')
        shutil.copytree(self.template, data)
        return env, data

    def home_base_env(self, data):
        # What the shell puts in place for its home base.
        return {'TARNWICK_DATA': data, 'PORT': str(PORT), 'BIND': '127.0.0.1', 'QUILLON_SHELL': '1',
                'NODE_ENV': 'production'}

    def slow_env(self, seconds):
        """Holds the home base back `seconds` before it runs, through the environment it inherits."""
        if not seconds:
            return {}
        script = os.path.join(self.work, f'slow-{seconds}.js')
        with open(script, 'w') as f:
            f.write(f'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, {int(seconds * 1000)});\n')
        return {'NODE_OPTIONS': f'--require {script}'}

    def home_base_of(self, supervisor):
        found = [pid for pid in children(supervisor) if exe(pid) == self.node]
        return found[0] if len(found) == 1 else None


class Supervised:
    """One supervisor in its own namespace, once its home base listens."""

    def __init__(self, name, namespace, pid, started):
        self.name, self.namespace, self.pid, self.started = name, namespace, pid, started


def start_quillon(setup, name, arguments, watcher, round_dir, extra_env=None):
    namespace = Namespace(name)
    env, _ = setup.folder(os.path.join(round_dir, name))
    env.update(extra_env or {})
    registered_before = watcher.registered
    log = os.path.join(setup.work, round_dir, name, 'shell.err')
    with open(log, 'w') as err:
        started = time.monotonic()
        pid = namespace.run([os.path.join(setup.stage, 'quillon')] + arguments, env, stdout=subprocess.DEVNULL,
                            stderr=err)
    return namespace, pid, started, registered_before, log


def start_pm2(setup, pm2_cli, round_dir):
    namespace = Namespace('pm2')
    env, data = setup.folder(os.path.join(round_dir, 'pm2'))
    env['PM2_HOME'] = os.path.join(env['HOME'], '.pm2')
    config = os.path.join(setup.work, round_dir, 'pm2', 'homebase.config.json')
    with open(config, 'w') as f:
        json.dump({'apps': [{'name': 'homebase', 'script': 'src/index.js', 'cwd': setup.homebase,
                             'interpreter': setup.node, 'env': setup.home_base_env(data), 'autorestart': True}]}, f)
    with open(os.path.join(setup.work, round_dir, 'pm2', 'cli.log'), 'w') as log:
        started = time.monotonic()
        namespace.run([setup.node, pm2_cli, 'start', config], env, stdout=log, stderr=subprocess.STDOUT)
    return namespace, started


def find_pm2_daemon(namespace):
    found = [pid for pid in namespace.members() if cmdline(pid).startswith('PM2 v') and 'God Daemon' in cmdline(pid)]
    return found[0] if found else None


def start_supervisord(setup, round_dir):
    namespace = Namespace('supervisord')
    env, data = setup.folder(os.path.join(round_dir, 'supervisord'))
    top = os.path.join(setup.work, round_dir, 'supervisord')
    environment = ','.join(f'{key}="{value}"' for key, value in setup.home_base_env(data).items())
    config = os.path.join(top, 'supervisord.conf')
    # As Debian's own configuration: a control socket for supervisorctl, logs to files.
    with open(config, 'w') as f:
        f.write(f'''[unix_http_server]
file={top}/supervisor.sock

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://{top}/supervisor.sock

[supervisord]
nodaemon=true
logfile={top}/supervisord.log
pidfile={top}/supervisord.pid
childlogdir={top}

[program:homebase]
command={setup.node} src/index.js
directory={setup.homebase}
environment={environment}
autorestart=true
redirect_stderr=true
stdout_logfile={data}/home-base.log
''')
    started = time.monotonic()
    pid = namespace.run(['supervisord', '-c', config], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return namespace, pid, started


# ---- one round ------------------------------------------------------------------

def tray_phase(setup, pm2_cli, watcher, display, round_dir, order, figures, options, live):
    supervised = {}
    for name in order:
        if name == 'Quillon':
            display.forget_gl_visuals()
            namespace, pid, started, before, log = start_quillon(setup, 'Quillon', ['--tray'], watcher, round_dir)
            live.append(namespace)
            seen = {}

            def both():
                now = time.monotonic()
                watcher.read()
                if 'tray' not in seen and watcher.registered > before:
                    seen['tray'] = now - started
                if 'listening' not in seen and namespace.accepting():
                    seen['listening'] = now - started
                return len(seen) == 2
            try:
                wait_until('quillon --tray to listen and register its tray item', 60,
                           while_alive(pid, 'quillon --tray', both))
            except Failure as failure:
                raise with_log(f'{failure} (seen: {", ".join(seen) or "nothing"})', log)
            figures['start_listening']['Quillon --tray'] = seen['listening']
            figures['start_tray']['Quillon --tray'] = seen['tray']
        elif name == 'pm2':
            namespace, started = start_pm2(setup, pm2_cli, round_dir)
            live.append(namespace)
            wait_until('the home base under pm2 to listen', 60, namespace.accepting)
            figures['start_listening']['pm2'] = time.monotonic() - started
            pid = wait_until("pm2's God Daemon", 10, lambda: find_pm2_daemon(namespace), 0.05)
        else:
            namespace, pid, started = start_supervisord(setup, round_dir)
            live.append(namespace)
            wait_until('the home base under supervisord to listen', 60, while_alive(pid, 'supervisord',
                                                                                     namespace.accepting))
            figures['start_listening']['supervisord'] = time.monotonic() - started
        supervised[name] = Supervised(name, namespace, pid, time.monotonic())

    time.sleep(options.settle)
    for name, one in supervised.items():
        memory = rollup(one.pid)
        if memory is None:
            raise Failure(f'the {name} supervisor (pid {one.pid}) is gone')
        figures['tray_pss'][name] = memory['Pss'] / 1024
        figures['tray_anon'][name] = memory['Anonymous'] / 1024

    before = {name: thread_cpu_ns(one.pid) for name, one in supervised.items()}
    time.sleep(options.idle)
    for name, one in supervised.items():
        after = thread_cpu_ns(one.pid)
        spent = sum(after[t] - before[name][t] for t in after if t in before[name])
        figures['idle_cpu'][name] = spent / 1e6 * 60 / options.idle

    times = {name: [] for name in supervised}
    for turn in range(options.kills):
        for name in order[turn % 3:] + order[:turn % 3]:
            times[name].append(time_kill(setup, supervised[name]))
    for name, seen in times.items():
        figures['kill_median'][name] = statistics.median(seen)
        figures['kill_max'][name] = max(seen)
        figures['kills'][name] = seen


def time_kill(setup, one):
    # A home base relaunched less than 3 s after its launch is paced on purpose; that is not what is timed.
    time.sleep(max(0.0, one.started + 3.5 - time.monotonic()))
    victim = wait_until(f'one home base under {one.name}', 10, lambda: setup.home_base_of(one.pid), 0.01)
    old = one.namespace.listeners()
    if not old:
        raise Failure(f'nothing listens on {PORT} under {one.name} before a kill')
    killed = time.monotonic()
    os.kill(victim, signal.SIGKILL)
    # The killed one's socket may take connections until its last thread has gone; only one accepted once
    # that socket is no longer listed counts.
    wait_until(f'the home base under {one.name} to accept again after a kill', 30,
               lambda: not old & one.namespace.listeners() and one.namespace.accepting())
    one.started = time.monotonic()
    return one.started - killed


def window_phase(setup, atspi, watcher, display, round_dir, figures, options, live, slow=0):
    """Quillon with its window, then Chromium --app, each on a home base that takes `slow` seconds to
    listen; with none, also the memory of each."""
    suffix = '_slow' if slow else ''
    display.forget_gl_visuals()
    namespace, pid, started, before, log = start_quillon(setup, f'Quillon-window{suffix}', [], watcher, round_dir,
                                                         setup.slow_env(slow))
    live.append(namespace)
    seen = {}

    def all_four():
        now = time.monotonic()
        watcher.read()
        if 'tray' not in seen and watcher.registered > before:
            seen['tray'] = now - started
        if 'listening' not in seen and namespace.accepting():
            seen['listening'] = now - started
        if 'mapped' not in seen and 'Quillon' in display.titles(viewable=True):
            seen['mapped'] = now - started
        if 'page' not in seen and now - seen.get('polled', 0) > 0.02:
            seen['polled'] = now
            try:
                if page_title(atspi, pid) == CONNECTED_TITLE:
                    seen['page'] = time.monotonic() - started
            except Exception:  # an accessible going away while it is walked
                pass
        return {'tray', 'listening', 'mapped', 'page'} <= seen.keys()

    try:
        wait_until("quillon's window to show the home base page connected", 60,
                   while_alive(pid, 'quillon', all_four))
    except Failure as failure:
        seen_list = ", ".join(k for k in seen if k != "polled") or "nothing"
        raise with_log(f'{failure} (seen: {seen_list})', log)
    figures['start_mapped' + suffix]['Quillon'] = seen['mapped']
    figures['start_page' + suffix]['Quillon'] = seen['page']
    if not slow:
        figures['start_listening']['Quillon'] = seen['listening']
        figures['start_tray']['Quillon'] = seen['tray']
        time.sleep(options.settle)
        home_base = setup.home_base_of(pid)
        if home_base is None:
            raise Failure("the window's shell has no home base running")
        shell = [pid] + [p for p in descendants(pid) if p != home_base and p not in descendants(home_base)]
        figures['window_pss']['Quillon'] = summed(shell, 'Pss')
        figures['window_uss']['Quillon'] = summed(shell, 'USS')
        figures['window_processes']['Quillon'] = len(shell)
    namespace.close()
    live.remove(namespace)

    # Chromium on a home base of its own, on the same desktop, the shell gone: started once the home base
    # listens, or with a slow one at the same moment as it.
    namespace = Namespace(f'Chromium{suffix}')
    live.append(namespace)
    env, data = setup.folder(os.path.join(round_dir, f'Chromium{suffix}'))
    url = f'http://127.0.0.1:{PORT}/app#t={setup.token}'
    profile = os.path.join(env['HOME'], 'profile')
    display.forget_gl_visuals()
    log = os.path.join(env['HOME'], 'chromium.err')
    with open(log, 'w') as err:
        started = time.monotonic()
        home_base = namespace.run([setup.node, 'src/index.js'],
                                  dict(env, **setup.home_base_env(data), **setup.slow_env(slow)),
                                  cwd=setup.homebase, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not slow:
            wait_until('the home base for Chromium to listen', 60, namespace.accepting)
            started = time.monotonic()
        # Root (in this namespace or outright) runs Chromium only without its sandbox.
        namespace.run(['chromium', '--app=' + url, '--user-data-dir=' + profile, '--no-first-run',
                       '--no-default-browser-check', '--no-sandbox'], env, stdout=subprocess.DEVNULL, stderr=err)
    seen = {}

    def both():
        now = time.monotonic()
        titles = display.titles(viewable=True)
        if 'mapped' not in seen and any(titles):
            seen['mapped'] = now - started
        if CONNECTED_TITLE in titles:
            seen['page'] = now - started
        return {'mapped', 'page'} <= seen.keys()

    try:
        wait_until('Chromium to show the home base page connected', 60, both)
    except Failure as failure:
        if not slow:
            raise with_log(failure, log)
        # Its first load failed, and the error page stays unless the browser reloads it itself: counted as
        # never, which any time of the shell's beats.
        print(f'  Chromium with a home base {slow} s slow to listen showed no page in 60 s', flush=True)
        seen.setdefault('mapped', math.inf)
        seen['page'] = math.inf
    for key in seen:
        figures[f'start_{key}{suffix}']['Chromium'] = seen[key]
    if not slow:
        time.sleep(options.settle)
        browser = [p for p in namespace.members() if p != home_base]
        figures['window_pss']['Chromium'] = summed(browser, 'Pss')
        figures['window_uss']['Chromium'] = summed(browser, 'USS')
        figures['window_processes']['Chromium'] = len(browser)
    namespace.close()
    live.remove(namespace)


def connected(atspi, pid):
    """Whether the window of the shell `pid` (or the window process `pid`) shows the page connected."""
    try:
        return page_title(atspi, pid) == CONNECTED_TITLE
    except Exception:  # an accessible going away while it is walked
        return False


def release_phase(setup, atspi, watcher, display, round_dir, figures, options, live, x11_close):
    """Quillon with its window closed to the tray: its processes (home base aside) weighed once the window
    has been hidden HIDDEN seconds, then a later start ("Open Quillon") -> page loaded, then its window
    process killed -> the page back in a new one."""
    namespace = Namespace('Quillon-release')
    live.append(namespace)
    env, _ = setup.folder(os.path.join(round_dir, 'Quillon-release'))
    quillon = os.path.join(setup.stage, 'quillon')
    log = os.path.join(setup.work, round_dir, 'Quillon-release', 'shell.err')
    display.forget_gl_visuals()
    with open(log, 'w') as err:
        pid = namespace.run([quillon], env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_until("quillon's window to show the page connected", 60,
                   while_alive(pid, 'quillon', lambda: connected(atspi, pid)))
        for window in display.named('Quillon'):
            subprocess.run([x11_close, str(window)], env=env, check=True)
        wait_until('the window to close to the tray', 10, lambda: not display.named('Quillon'), 0.05)
        time.sleep(HIDDEN)
        home_base = setup.home_base_of(pid)
        if home_base is None:
            raise Failure("the hidden window's shell has no home base running")
        shell = [pid] + [p for p in descendants(pid) if p != home_base and p not in descendants(home_base)]
        figures['hidden_pss']['Quillon'] = summed(shell, 'Pss')
        figures['hidden_pss']['Quillon --tray'] = figures['tray_pss']['Quillon']
        figures['hidden_processes']['Quillon'] = len(shell)

        display.forget_gl_visuals()
        reopened = time.monotonic()
        namespace.run([quillon], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until('the reopened window to show the page connected', 60,
                   while_alive(pid, 'quillon', lambda: connected(atspi, pid)))
        figures['reopen_page']['Quillon'] = time.monotonic() - reopened
        figures['reopen_page']['Chromium'] = figures['start_page']['Chromium']

        window_process = wait_until('the window process', 10,
                                    lambda: [p for p in children(pid) if exe(p).endswith('/lib/quillon-window')])[0]
        killed = time.monotonic()
        os.kill(window_process, signal.SIGKILL)

        def back():
            new = [p for p in children(pid) if p != window_process and exe(p).endswith('/lib/quillon-window')]
            return new and connected(atspi, new[0])
        wait_until('the window back with its page after its process was killed', 30, while_alive(pid, 'quillon', back))
        figures['comeback_page']['Quillon'] = time.monotonic() - killed
    except Failure as failure:
        raise with_log(failure, log)
    namespace.close()
    live.remove(namespace)


# ---- report -----------------------------------------------------------------------

ROWS = [  # key, label, unit, columns
    ('tray_pss', 'tray-only supervisor, PSS', 'MiB', ['Quillon', 'supervisord', 'pm2']),
    ('tray_anon', 'tray-only supervisor, anonymous', 'MiB', ['Quillon', 'supervisord', 'pm2']),
    ('idle_cpu', 'idle CPU of the supervisor per 60 s', 'ms', ['Quillon', 'supervisord', 'pm2']),
    ('kill_median', 'killed -> accepting, median', 's', ['Quillon', 'supervisord', 'pm2']),
    ('kill_max', 'killed -> accepting, max', 's', ['Quillon', 'supervisord', 'pm2']),
    ('window_pss', 'window open, all processes, PSS', 'MiB', ['Quillon', 'Chromium']),
    ('window_uss', 'window open, all processes, USS', 'MiB', ['Quillon', 'Chromium']),
    ('start_listening', 'start -> home base listening', 's', ['Quillon', 'Quillon --tray', 'pm2', 'supervisord']),
    ('start_tray', 'start -> tray registered', 's', ['Quillon', 'Quillon --tray']),
    ('start_mapped', 'start -> window mapped', 's', ['Quillon', 'Chromium']),
    ('start_page', 'start -> page loaded', 's', ['Quillon', 'Chromium']),
    ('start_mapped_slow', 'start -> window mapped, home base 3 s slow', 's', ['Quillon', 'Chromium']),
    ('start_page_slow', 'start -> page loaded, home base 3 s slow', 's', ['Quillon', 'Chromium']),
    ('hidden_pss', f'window hidden {HIDDEN} s, all processes, PSS', 'MiB', ['Quillon', 'Quillon --tray']),
    ('reopen_page', 'reopen after release -> page loaded', 's', ['Quillon', 'Chromium']),
    ('comeback_page', 'window process killed -> page back', 's', ['Quillon']),
    ('binary', 'staged binary', 'MiB', ['staged', 'stripped']),
]

GOALS = [  # label, row, numerator, denominator, most
    ('PSS at most supervisord\'s', 'tray_pss', 'Quillon', 'supervisord', 1),
    ('anonymous at most half of pm2\'s', 'tray_anon', 'Quillon', 'pm2', 0.5),
    ('idle CPU at most a third of supervisord\'s', 'idle_cpu', 'Quillon', 'supervisord', 1 / 3),
    ('kill median at most 1.5x pm2\'s', 'kill_median', 'Quillon', 'pm2', 1.5),
    ('kill max under 1 s', 'kill_max', 'Quillon', None, 1),
    ('window PSS at most 0.6x Chromium\'s', 'window_pss', 'Quillon', 'Chromium', 0.6),
    ('window USS at most Chromium\'s', 'window_uss', 'Quillon', 'Chromium', 1),
    ('start -> listening ahead of pm2', 'start_listening', 'Quillon', 'pm2', 1),
    ('start -> window mapped at most Chromium\'s', 'start_mapped', 'Quillon', 'Chromium', 1),
    ('start -> page at most 0.75x Chromium\'s', 'start_page', 'Quillon', 'Chromium', 0.75),
    ('slow home base: window mapped <= Chromium\'s', 'start_mapped_slow', 'Quillon', 'Chromium', 1),
    ('slow home base: page at most 0.75x Chromium\'s', 'start_page_slow', 'Quillon', 'Chromium', 0.75),
    ('hidden at most 1.2x the tray-only shell', 'hidden_pss', 'Quillon', 'Quillon --tray', 1.2),
    ('reopen -> page at most Chromium\'s cold start', 'reopen_page', 'Quillon', 'Chromium', 1),
    ('window process killed -> page under 1.5 s', 'comeback_page', 'Quillon', None, 1.5),
    ('stripped where installed', 'binary', 'staged', 'stripped', 1),
]


def print_figures(figures):
    for key, label, unit, columns in ROWS:
        cells = '  '.join(f'{column} {figures[key][column]:.3f}' if unit == 's' else
                          f'{column} {figures[key][column]:.1f}' for column in columns if column in figures[key])
        print(f'  {label + ", " + unit:<44} {cells}')


def goal_lines(figures):
    met_all = True
    for label, key, numerator, denominator, most in GOALS:
        values = figures[key]
        if numerator not in values or (denominator and denominator not in values):
            print(f'  {label:<44} not measured')
            met_all = False
            continue
        ratio = values[numerator] / values[denominator] if denominator else values[numerator]
        met = ratio < most if denominator is None else ratio <= most
        met_all &= met
        shown = f'{numerator} {values[numerator]:.3f} s' if denominator is None else \
            f'{numerator}/{denominator} {ratio:.2f}'
        print(f'  {label:<44} {shown:<26} {"met" if met else "NOT MET"}')
    return met_all


def new_figures():
    return {key: {} for key in [row[0] for row in ROWS] + ['kills', 'window_processes', 'hidden_processes']}


def binary_sizes(stage, work):
    staged = os.path.join(stage, 'quillon')
    stripped = os.path.join(work, 'quillon.stripped')
    if subprocess.run(['strip', '-o', stripped, staged]).returncode != 0:
        raise Failure(f'could not strip a copy of {staged}')
    return {'staged': os.path.getsize(staged) / 2**20, 'stripped': os.path.getsize(stripped) / 2**20}


# ---- the run ------------------------------------------------------------------------

def version_of(command):
    run = subprocess.run(command, capture_output=True, text=True)
    lines = (run.stdout.strip() or run.stderr.strip()).splitlines()
    return lines[-1] if lines else '?'


def versions(pm2_cli, setup):
    with open(os.path.join(os.path.dirname(os.path.dirname(pm2_cli)), 'package.json')) as f:
        pm2 = json.load(f)['version']
    return (f'peers: node {version_of([setup.node, "--version"])}, pm2 {pm2}, '
            f'supervisord {version_of(["supervisord", "--version"])}, {version_of(["chromium", "--version"])}')


def isolated():
    """Re-runs this script as the first process of a PID and mount namespace of its own (as root of a user
    namespace of its own when not root), so that whatever it starts ends with it."""
    if os.environ.get('QUILLON_PEERS_INSIDE') == '1':
        # A /tmp of its own: an Xvfb outside this PID namespace takes the lock file of this one, whose process
        # id it cannot see, for a stale one, and this display's number and socket with it.
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'mode=1777', 'peers-tmp', '/tmp'], check=True)
        return
    userns = [] if os.geteuid() == 0 else ['--map-root-user']
    command = ['unshare'] + userns + ['--net', '--pid', '--fork', '--kill-child', '--mount-proc', sys.executable,
                                      os.path.abspath(__file__)] + sys.argv[1:]
    inside = subprocess.Popen(command, env=dict(os.environ, QUILLON_PEERS_INSIDE='1'), preexec_fn=die_with_parent)
    while True:
        try:
            sys.exit(inside.wait())
        except KeyboardInterrupt:  # the run inside has it too, and ends what it started
            pass


def ensure_pm2():
    folder = os.path.join(REPO, 'build', 'bench-peers', 'pm2')
    cli = os.path.join(folder, 'node_modules', 'pm2', 'bin', 'pm2')
    if not os.path.exists(cli):
        print(f'installing pm2@{PM2_VERSION} into {folder}', flush=True)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(['npm', 'install', '--prefix', folder, '--no-audit', '--no-fund', f'pm2@{PM2_VERSION}'],
                       check=True, stdout=subprocess.DEVNULL)
    return cli


OWN_NET = None


def main():
    global OWN_NET
    parser = argparse.ArgumentParser(description='Quillon beside pm2, supervisord and Chromium')
    parser.add_argument('stage', nargs='?', default=os.path.join(REPO, 'build', 'linux', 'stage'))
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--idle', type=float, default=60, help='seconds over which idle CPU is measured')
    parser.add_argument('--settle', type=float, default=10, help='idle seconds before memory is read')
    parser.add_argument('--kills', type=int, default=5, help='kills of each home base per round')
    options = parser.parse_args()
    if options.rounds < 1 or options.kills < 1:
        parser.error('--rounds and --kills must be at least 1')
    stage = os.path.abspath(options.stage)
    watcher_program = os.path.join(REPO, 'build', 'linux', 'tests', 'gtk', 'desktop_services')
    x11_close = os.path.join(REPO, 'build', 'linux', 'tests', 'gtk', 'x11_close')
    for path, what in [(os.path.join(stage, 'quillon'), 'the staged shell'),
                       (x11_close, "the window manager's close request"),
                       (os.path.join(stage, 'node', 'node'), 'the staged node'),
                       (watcher_program, 'the StatusNotifierWatcher stand-in')]:
        if not os.access(path, os.X_OK):
            sys.exit(f'peers: no {what} at {path}: build the linux preset')
    for program in ['supervisord', 'chromium', 'Xvfb', 'dbus-daemon', 'nsenter', 'strip']:
        if not shutil.which(program):
            sys.exit(f'peers: {program} is missing: run scripts/install-deps bench')
    for path in (stage, REPO):
        if os.path.realpath(path).startswith('/tmp/'):
            sys.exit(f'peers: {path} is under /tmp, which the run replaces with a /tmp of its own')
    pm2_cli = ensure_pm2()
    isolated()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit('peers: stopped by SIGTERM'))
    OWN_NET = os.open('/proc/self/ns/net', os.O_RDONLY)

    work = tempfile.mkdtemp(prefix='quillon-peers-')
    live, desktop, rounds = [], [], []
    try:
        session_env, watcher = start_desktop(work, watcher_program, desktop)
        for key in ('DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR'):
            os.environ[key] = session_env[key]
        import gi
        gi.require_version('Atspi', '2.0')
        from gi.repository import Atspi
        Atspi.init()
        display = Display(session_env['DISPLAY'])
        setup = Setup(stage, work, session_env)
        binary = binary_sizes(stage, work)
        print(f'peers: {options.rounds} rounds, {options.settle:g} s settle, {options.idle:g} s idle, '
              f'{options.kills} kills of each home base per round; stage {stage}\n{versions(pm2_cli, setup)}',
              flush=True)
        for number in range(options.rounds):
            order = ['Quillon', 'pm2', 'supervisord']
            order = order[number % 3:] + order[:number % 3]
            figures = new_figures()
            round_dir = f'round{number + 1}'
            tray_phase(setup, pm2_cli, watcher, display, round_dir, order, figures, options, live)
            while live:
                live.pop().close()
            window_phase(setup, Atspi, watcher, display, round_dir, figures, options, live)
            window_phase(setup, Atspi, watcher, display, round_dir, figures, options, live, slow=SLOW_HOME_BASE)
            release_phase(setup, Atspi, watcher, display, round_dir, figures, options, live, x11_close)
            figures['binary'] = binary
            print(f'round {number + 1} of {options.rounds} (started in the order {", ".join(order)}):')
            print_figures(figures)
            print('  kills, s: ' + '; '.join(f'{name} ' + ' '.join(f'{t:.3f}' for t in seen)
                                             for name, seen in figures['kills'].items()))
            print(f'  processes summed: Quillon {figures["window_processes"]["Quillon"]}, '
                  f'Chromium {figures["window_processes"]["Chromium"]}, '
                  f'Quillon hidden {figures["hidden_processes"]["Quillon"]}')
            goal_lines(figures)
            sys.stdout.flush()
            rounds.append(figures)
    except Failure as failure:
        print(f'peers: FAIL: {failure}', flush=True)
        return 1
    except KeyboardInterrupt:
        print('peers: interrupted', flush=True)
        return 1
    finally:
        for namespace in reversed(live):
            namespace.close()
        for process in reversed(desktop):
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)

    medians = new_figures()
    for key, _, _, columns in ROWS:
        for column in columns:
            values = [figures[key][column] for figures in rounds if column in figures[key]]
            if values:
                medians[key][column] = statistics.median(values)
    for name in ['Quillon', 'supervisord', 'pm2']:
        every = [t for figures in rounds for t in figures['kills'][name]]
        medians['kill_median'][name] = statistics.median(every)
        medians['kill_max'][name] = max(every)
    print(f'medians of {len(rounds)} rounds (kills: median and max of all {len(every)} of each):')
    print_figures(medians)
    print('goals:')
    return 0 if goal_lines(medians) else 2


if __name__ == '__main__':
    sys.exit(main())
