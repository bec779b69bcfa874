#!/bin/sh
# A home base that crashes at start, under the real Linux shell: a copy of the
# stage whose node is a stand-in that writes BYTES of output and exits 1, so
# the watcher relaunches it: five times 3 s after each launch, then after
# pauses of 10 s, 30 s and 60 s, the last one kept. Every minute it prints
# the launches so far, the size of home-base.log and of home-base.log.1,
# and the shell's descriptors, threads, resident memory and
# children; at the end the launches and the log output per hour from the
# first minute on, and the most the two log files held at once.
#   bench/crash_loop.sh [STAGE_DIR] [SECONDS] [BYTES]
# Defaults: build/linux/stage, 600, 540 (what a real node that dies of an
# uncaught exception at start writes).
# It needs ports 8788-8799, a display and a session bus of its own:
#   unshare -n sh -c 'ip link set lo up && dbus-run-session -- bench/crash_loop.sh'
# (it starts Xvfb itself).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
stage=${1:-$repo/build/linux/stage}
seconds=${2:-600}
bytes_each=${3:-540}

work=$(mktemp -d)
xvfb_pid=
shell_pid=
finish() {
    [ -n "$shell_pid" ] && kill -KILL "$shell_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT INT TERM

mkdir -p "$work/install/node"
cp "$stage/quillon" "$work/install/"
cp -r "$stage/homebase" "$work/install/"
cat >"$work/install/node/node" <<EOF
#!/bin/sh
echo launched >>"$work/launches"
head -c $bytes_each /dev/zero | tr '\\0' x
echo
exit 1
EOF
chmod 755 "$work/install/node/node"

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.2; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }

log=$work/data/app.quillon.shell/home-base.log
DISPLAY=:$(head -1 "$work/display") XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
    XDG_CONFIG_HOME=$work/config "$work/install/quillon" --tray 2>"$work/stderr" &
shell_pid=$!

sample() {
    launches=$(cat "$work/launches" 2>/dev/null | wc -l)
    log_bytes=$(stat -c %s "$log" 2>/dev/null || echo 0)
    kept_bytes=$(stat -c %s "$log.1" 2>/dev/null || echo 0)
    bytes=$((log_bytes + kept_bytes))
    [ "$bytes" -gt "$most_bytes" ] && most_bytes=$bytes
    fds=$(ls "/proc/$shell_pid/fd" | wc -l)
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$shell_pid/status")
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$shell_pid/status")
    children=$(ps --ppid "$shell_pid" -o pid= | wc -l)
    printf '%6s %9s %11s %11s %5s %8s %8s %9s\n' "$1" "$launches" "$log_bytes" "$kept_bytes" "$fds" "$threads" \
        "$rss" "$children"
}

most_bytes=0
printf '%6s %9s %11s %11s %5s %8s %8s %9s\n' seconds launches log-bytes log.1-bytes fds threads rss-kB children
start=$(date +%s)
sample 0
elapsed=0
while [ "$elapsed" -lt "$seconds" ]; do
    sleep $((seconds - elapsed < 60 ? seconds - elapsed : 60))
    kill -0 "$shell_pid" 2>/dev/null || { echo "the shell ended" >&2; cat "$work/stderr" >&2; exit 1; }
    elapsed=$(($(date +%s) - start))
    sample "$elapsed"
    if [ -z "${base_time:-}" ]; then
        base_time=$elapsed base_launches=$launches base_bytes=$bytes
    fi
done
span=$((elapsed - base_time))
[ "$span" -gt 0 ] || { echo "run for more than a minute to get rates" >&2; exit 1; }
per_hour=$(((launches - base_launches) * 3600 / span))
echo "per hour: $per_hour launches, $((per_hour * (bytes_each + 1))) bytes of log output;" \
    "the log files held at most $most_bytes bytes at a sample"
echo "shell standard error: $(wc -c <"$work/stderr") bytes"
