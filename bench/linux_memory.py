#!/usr/bin/python3
"""Memory of the Linux shell: tray only, then with its window open.

Usage: bench/linux_memory.py [STAGE_DIR] [--tools DIR] [--idle SECONDS] [--window-idle SECONDS]
STAGE_DIR defaults to build/linux/stage, --tools (where the end-to-end tests' desktop_services is built) to
build/linux/tests/gtk. On its own Xvfb, in a private network namespace and session bus, with
desktop_services standing in for the panel's StatusNotifierWatcher (with a host), starts `quillon --tray` and after the idle
period (default 10 s) reports the shell's proportional and anonymous memory from /proc/PID/smaps_rollup,
and which graphical libraries it has mapped (the goal is none: no GTK, WebKitGTK, GL or Mesa). Then a
later start opens the window; after --window-idle seconds (default 20) it reports PSS and private memory
(USS) of the shell and WebKit's processes together. Also the tray-only shell's CPU time over the idle
period but its first 2 s.
Goals: tray-only PSS at most 24 MiB, anonymous at most 9 MiB.
Needs xvfb, dbus-daemon, iproute2 and util-linux (unshare).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

from linux_session import sandboxed, start_display, thread_cpu

HERE = os.path.dirname(os.path.abspath(__file__))
GRAPHICAL = ('libgtk-3', 'libgdk-3', 'libwebkit2gtk', 'libjavascriptcore', 'libGL', 'libEGL', 'libgbm',
             'libLLVM', 'dri/', 'mesa')


def rollup(pid):
    """{field: kB} of /proc/PID/smaps_rollup."""
    fields = {}
    with open(f'/proc/{pid}/smaps_rollup') as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == 'kB':
                fields[parts[0].rstrip(':')] = int(parts[1])
    return fields


def graphical_maps(pid):
    with open(f'/proc/{pid}/maps') as f:
        paths = {line.split()[-1] for line in f if '/' in line}
    return sorted(p for p in paths if any(mark in p for mark in GRAPHICAL))


def children(pid):
    found = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    fields = f.read().rsplit(')', 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def comm(pid):
    with open(f'/proc/{pid}/comm') as f:
        return f.read().strip()


def mib(kb):
    return kb / 1024


def main():
    sandboxed()
    parser = argparse.ArgumentParser()
    parser.add_argument('stage', nargs='?', default=os.path.join(HERE, '..', 'build', 'linux', 'stage'))
    parser.add_argument('--tools', default=os.path.join(HERE, '..', 'build', 'linux', 'tests', 'gtk'))
    parser.add_argument('--idle', type=int, default=10, help='tray-only idle period in seconds')
    parser.add_argument('--window-idle', type=int, default=20, help='seconds between opening the window and measuring')
    options = parser.parse_args()
    stage = os.path.abspath(options.stage)

    xvfb, display = start_display()
    root = tempfile.mkdtemp(prefix='quillon-bench-')
    env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=root + '/data', XDG_CACHE_HOME=root + '/cache',
               XDG_CONFIG_HOME=root + '/config')
    env.pop('WAYLAND_DISPLAY', None)

    services = subprocess.Popen([os.path.join(options.tools, 'desktop_services')], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if services.stdout.readline().strip() != 'ready':
        sys.exit('desktop_services did not start')
    said = []
    threading.Thread(target=lambda: said.extend(services.stdout), daemon=True).start()
    shell = subprocess.Popen([os.path.join(stage, 'quillon'), '--tray'], env=env, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)  # start-up done
        cpu_before = thread_cpu(shell.pid)
        time.sleep(max(options.idle - 2, 1))
        cpu_after = thread_cpu(shell.pid)
        cpu_idle = sum(cpu_after[t] - cpu_before[t] for t in cpu_after if t in cpu_before)
        registered = any(line.startswith('registered ') for line in said)
        print(f'tray item registered: {"yes" if registered else "NO"}')
        tray = rollup(shell.pid)
        print(f'tray only, after {options.idle} s: PSS {mib(tray["Pss"]):.1f} MiB, anonymous '
              f'{mib(tray["Anonymous"]):.1f} MiB, RSS {mib(tray["Rss"]):.1f} MiB (goals: PSS <= 24, anonymous <= 9)')
        print(f'tray only, CPU over the last {max(options.idle - 2, 1)} s: {cpu_idle * 1000:.2f} ms (threads alive at both '
              f'ends)')
        mapped = graphical_maps(shell.pid)
        print('graphical libraries mapped: ' + (', '.join(os.path.basename(p) for p in mapped) or 'none'))

        subprocess.run([os.path.join(stage, 'quillon')], env=env, stderr=subprocess.DEVNULL, timeout=30)
        time.sleep(options.window_idle)
        window = [p for p in children(shell.pid) if comm(p) == 'quillon-window']
        pids = [shell.pid] + window + [p for w in window for p in children(w) if comm(p).startswith('WebKit')]
        total_pss = total_uss = 0
        for pid in pids:
            fields = rollup(pid)
            uss = fields['Private_Clean'] + fields['Private_Dirty']
            total_pss += fields['Pss']
            total_uss += uss
            label = 'shell' if pid == shell.pid else comm(pid)
            gl = [os.path.basename(p) for p in graphical_maps(pid) if 'gtk' not in p and 'libjavascriptcore' not in p]
            print(f'  {label:<16} PSS {mib(fields["Pss"]):6.1f} MiB  USS {mib(uss):6.1f} MiB  '
                  f'anonymous {mib(fields["Anonymous"]):6.1f} MiB  GL: {", ".join(gl) or "none"}')
        print(f'window open, after {options.window_idle} s: shell and WebKit processes PSS {mib(total_pss):.1f} MiB, '
              f'USS {mib(total_uss):.1f} MiB')
    finally:
        shell.terminate()
        shell.wait()
        services.terminate()
        services.wait()
        xvfb.terminate()
        xvfb.wait()
        subprocess.call(['rm', '-rf', root])


if __name__ == '__main__':
    main()
