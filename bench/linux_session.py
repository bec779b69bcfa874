"""What the Linux shell benchmarks share: a private network namespace and session bus, a display of their
own, and per-thread CPU time."""
import os
import subprocess
import sys
import tempfile


def sandboxed():
    """Re-runs the calling script in a private network namespace and session bus."""
    if os.environ.get('QUILLON_BENCH_INSIDE') == '1':
        return
    netns = ['unshare', '-n'] if os.geteuid() == 0 else ['unshare', '-rn']
    env = dict(os.environ, QUILLON_BENCH_INSIDE='1', XDG_RUNTIME_DIR=tempfile.mkdtemp())
    script = 'ip link set lo up && exec dbus-run-session -- "$@"'
    command = netns + ['sh', '-c', script, 'sandbox', sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    code = subprocess.call(command, env=env)
    subprocess.call(['rm', '-rf', env['XDG_RUNTIME_DIR']])
    sys.exit(code)


def start_display():
    """An Xvfb of the caller's own: (its process, its DISPLAY)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b''
    while not number.endswith(b'\n'):
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit('Xvfb did not start')
        number += chunk
    os.close(read_end)
    return xvfb, ':' + number.decode().strip()


def thread_cpu(pid):
    """{thread id: CPU seconds} from the scheduler's nanosecond counters."""
    threads = {}
    try:
        tasks = os.listdir(f'/proc/{pid}/task')
    except OSError:
        return threads
    for task in tasks:
        try:
            with open(f'/proc/{pid}/task/{task}/schedstat') as f:
                threads[task] = int(f.read().split()[0]) / 1e9
        except OSError:
            pass  # the thread ended
    return threads
