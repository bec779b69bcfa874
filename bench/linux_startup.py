#!/usr/bin/python3
"""Start-up and idle cost of the Linux shell.

Usage: bench/linux_startup.py [STAGE_DIR] [--runs N] [--idle SECONDS]
STAGE_DIR defaults to build/linux/stage. Starts the shell N times (default 5) on its own Xvfb, in a private
network namespace and session bus, each time with empty data folders, and reports:
  - start -> tray item registered with a StatusNotifierWatcher (this script plays the panel's watcher);
  - start -> page loaded (the home base page reports itself connected, read through the accessibility bus);
  - a later start with --tray, from its start to its end after handing over to the running shell;
  - the shell's resident memory and CPU over the idle period (default 60 s), with WebKit's processes and
    the home base listed apart.
Targets: tray within 300 ms of start; a later start ended within 1 s; idle shell CPU under 0.05 % of one core.
Needs python3-gi, gir1.2-atspi-2.0, xvfb, dbus-daemon, iproute2 and util-linux (unshare).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from linux_session import sandboxed, start_display, thread_cpu

HERE = os.path.dirname(os.path.abspath(__file__))
CONNECTED_TITLE = 'Mission control \u2014 connected'


WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    sandboxed()
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi, Gio, GLib

    parser = argparse.ArgumentParser()
    parser.add_argument('stage', nargs='?', default=os.path.join(HERE, '..', 'build', 'linux', 'stage'))
    parser.add_argument('--idle', type=int, default=60, help='idle period in seconds')
    parser.add_argument('--runs', type=int, default=5, help='starts to time')
    options = parser.parse_args()
    stage = os.path.abspath(options.stage)
    idle_seconds = options.idle

    xvfb, display = start_display()
    root = tempfile.mkdtemp(prefix='quillon-bench-')
    env = dict(os.environ, DISPLAY=display)
    env.pop('WAYLAND_DISPLAY', None)

    # The panel's side: a StatusNotifierWatcher with a host, so the item registers as on a desktop.
    registered = {}
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == 'RegisterStatusNotifierItem' and 'at' not in registered:
            registered['at'] = time.monotonic()
        invocation.return_value(None)

    def on_property(connection, sender, path, interface, name):
        return {'RegisteredStatusNotifierItems': GLib.Variant('as', []),
                'IsStatusNotifierHostRegistered': GLib.Variant('b', True),
                'ProtocolVersion': GLib.Variant('i', 0)}[name]

    bus.register_object('/StatusNotifierWatcher', info, on_call, on_property, None)
    Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE, None, None)
    context = GLib.MainContext.default()
    for _ in range(20):
        context.iteration(False)
        time.sleep(0.01)

    try:
        Atspi.init()
        trays, pages, hand_overs = [], [], []
        for run in range(options.runs):
            registered.clear()
            data = tempfile.mkdtemp(dir=root)
            env.update(XDG_DATA_HOME=data + '/data', XDG_CACHE_HOME=data + '/cache', XDG_CONFIG_HOME=data + '/config')
            started = time.monotonic()
            shell = subprocess.Popen([os.path.join(stage, 'quillon')], env=env, stderr=subprocess.DEVNULL)
            try:
                deadline = started + 60
                while 'at' not in registered and time.monotonic() < deadline:
                    context.iteration(False)
                    time.sleep(0.001)
                trays.append((registered['at'] - started) * 1000 if 'at' in registered else None)
                page_ms = None
                while page_ms is None and time.monotonic() < deadline:
                    try:
                        title = page_title(Atspi, shell.pid)
                    except GLib.Error:  # an application of an earlier start, going away
                        title = None
                    if title == CONNECTED_TITLE:
                        page_ms = (time.monotonic() - started) * 1000
                    else:
                        time.sleep(0.02)
                pages.append(page_ms)
                second_started = time.monotonic()
                second = subprocess.run([os.path.join(stage, 'quillon'), '--tray'], env=env,
                                        stderr=subprocess.DEVNULL, timeout=30)
                hand_overs.append((time.monotonic() - second_started) * 1000 if second.returncode == 0 else None)
                if run == options.runs - 1:
                    idle(shell.pid, options.idle)
            finally:
                shell.terminate()
                shell.wait()
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.call(['rm', '-rf', root])
    print(f'start -> tray registered: {summary(trays)} (target 300 ms)')
    print(f'start -> page loaded:     {summary(pages)}')
    print(f'later start -> ended:     {summary(hand_overs)} (target 1000 ms)')


def idle(shell_pid, seconds):
    time.sleep(2)  # let the first layout and the web process settle
    before = {pid: (thread_cpu(pid), cpu_ticks(pid)) for pid in family(shell_pid)}
    time.sleep(seconds)
    after = {pid: (thread_cpu(pid), cpu_ticks(pid)) for pid in family(shell_pid)}
    tick = 1 / os.sysconf('SC_CLK_TCK')
    print(f'idle for {seconds} s (last run); CPU in % of one core: by the scheduler\'s ns counters of the threads')
    print(f'alive at both ends, and [by whole clock ticks of {tick * 1000:.0f} ms, exited threads included]:')
    for pid in sorted(after, key=lambda p: (p != shell_pid, name(p))):
        if pid not in before:
            continue
        precise = cpu_between(before[pid][0], after[pid][0]) / seconds * 100
        ticks = (after[pid][1] - before[pid][1]) * tick / seconds * 100
        label = 'shell' if pid == shell_pid else name(pid)
        target = '  (target < 0.05 %)' if pid == shell_pid else ''
        print(f'  {label:<16} pid {pid:<7} RSS {rss_mib(pid):6.1f} MiB  CPU {precise:6.3f} % [{ticks:.3f} %]{target}')


def summary(values):
    seen = sorted(v for v in values if v is not None)
    if not seen:
        return 'not seen'
    text = f'median {seen[len(seen) // 2]:.0f} ms, min {seen[0]:.0f}, max {seen[-1]:.0f} over {len(seen)} starts'
    missed = len(values) - len(seen)
    return text + (f' ({missed} not seen)' if missed else '')


def page_title(Atspi, pid):
    """The title of the page in the window of the shell `pid`, which its window process shows."""
    window_processes = set(family(pid))
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() not in window_processes:
            continue
        stack = [app]
        while stack:
            node = stack.pop()
            if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                return node.get_name()
            stack.extend(c for c in (node.get_child_at_index(j) for j in range(node.get_child_count())) if c)
    return None


def family(pid):
    """The process and its descendants (the window process with WebKit's, and the home base)."""
    parents = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    parents[int(entry)] = int(f.read().rsplit(')', 1)[1].split()[1])
            except OSError:
                pass
    found = [pid]
    for member in found:
        found.extend(child for child, parent in parents.items() if parent == member)
    return found


def cpu_between(before, after):
    return sum(after[t] - before[t] for t in after if t in before)


def cpu_ticks(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def rss_mib(pid):
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def name(pid):
    try:
        with open(f'/proc/{pid}/comm') as f:
            return f.read().strip()
    except OSError:
        return '?'


def fmt_ms(ms):
    return 'not seen' if ms is None else f'{ms:.0f} ms'


if __name__ == '__main__':
    main()
