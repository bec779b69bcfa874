#!/bin/bash
# Under Wine: time from starting quillon.exe to its icon appearing in the
# notification area (Wine's "Wine System Tray" window), with "--tray" so no
# window is involved. The Wine prefix and its wineserver are warmed first, so
# the figure is the shell's own start-up plus Wine's process start.
# Usage: bench/windows_start_icon.sh [build dir, default build/windows] [runs, default 5]
# Run it in a private network namespace (the shell starts its home base on
# 8788): unshare -n sh -c 'ip link set lo up && bench/windows_start_icon.sh'
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/windows}
runs=${2:-5}
export WINEPREFIX=$build/wineprefix-bench WINEDEBUG=-all
wine_run=$repo/scripts/wine-run
work=$(mktemp -d)
xvfb_pid=
finish() {
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

env -u DISPLAY "$wine_run" cmd /c exit 0 >/dev/null 2>&1
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
until [ -s "$work/display" ]; do sleep 0.1; done
export DISPLAY=:$(head -1 "$work/display")

tray_shown() { [ -n "$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null)" ]; }
now_ms() { date +%s%3N; }

times=()
for _ in $(seq "$runs"); do
    wineserver -k 2>/dev/null || true
    wineserver -w
    # Warm: the server, the desktop process (which owns the tray window) and
    # the page cache.
    "$wine_run" cmd /c exit 0
    start=$(now_ms)
    "$wine_run" "$build/stage/quillon.exe" --tray &
    deadline=$((SECONDS + 60))
    until tray_shown; do
        [ $SECONDS -lt $deadline ] || { echo "no tray icon within 60 s"; exit 1; }
        sleep 0.01
    done
    times+=($(($(now_ms) - start)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
echo "start -> tray icon under Wine: median ${median} ms over $runs runs (${sorted% })"
