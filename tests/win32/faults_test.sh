#!/bin/bash
# Faults tried on the real quillon.exe under Wine, in a virtual display and a
# prefix whose local application-data folder is moved to a drive Q: of the
# test's own (a link in the prefix's dosdevices).
#   drive-gone   Q: goes away under the running shell. "Restart mission
#                control" stops the home base and cannot launch another
#                (silently); the window, the tray menu and "Quit" go on.
#   killed-hard  The shell is ended with TerminateProcess (taskkill /f). Its
#                home base runs on; the next start cannot tell whose it is
#                (Wine names no owner of a listener), so it leaves it alone
#                and launches its own on 8789; its "Quit" stops only that one.
# Usage: faults_test.sh <scenario> <install dir> <win32_probe.exe> <wine-run> <wine prefix>
# Run it through contain.sh, which ends the Wine session, Xvfb and the home
# base at its deadline and gives it a network namespace of its own (the home
# base listens on 8788), with QUILLON_CONTAIN_PRIVATE naming the prefix when
# other tests use it too: the test changes its registry.
set -u
scenario=$1
install=$2
probe=$3
wine_run=$4
export WINEPREFIX=$5
export WINEDEBUG=-all

work=$(mktemp -d)
export QUILLON_FAKE_WEBVIEW2_LOG=$work/webview.log
: >"$QUILLON_FAKE_WEBVIEW2_LOG"
xvfb_pid=
shell_pid=

fail() {
    echo "FAIL: $*"
    echo "--- webview records"
    cat "$QUILLON_FAKE_WEBVIEW2_LOG"
    echo "--- shell standard error"
    cat "$work/stderr" 2>/dev/null
    exit 1
}

finish() {
    [ -n "$shell_pid" ] && kill "$shell_pid" 2>/dev/null
    # Ends every process of this private prefix: the shell and its home base.
    wineserver -k 2>/dev/null
    rm -f "$WINEPREFIX/dosdevices/q:"
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

source "$(dirname "$0")/wine_gui.sh"

recorded() { grep -qxF -- "$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
recorded_prefix() { grep -q -- "^$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
probe() { timeout 20 "$wine_run" "$probe" "$@"; }
window_is() { [ "$(probe window | tr -d '\r' | cut -d' ' -f1)" = "visible=$1" ]; }

# The prefix is created on first use, before there is a display.
env -u DISPLAY "$wine_run" cmd /c exit 0 >/dev/null 2>&1

start_display

wineserver -k 2>/dev/null
timeout 30 wineserver -w
# The folder must exist: the known-folder lookup does not create it.
mkdir -p "$work/drive/Local"
ln -sfn "$work/drive" "$WINEPREFIX/dosdevices/q:"
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
    /v 'Local AppData' /t REG_EXPAND_SZ /d 'Q:\Local' /f >/dev/null 2>&1 || fail "registry"

start_shell() {
    "$wine_run" "$install/quillon.exe" "$@" 2>>"$work/stderr" &
    shell_pid=$!
    wait_for 60 tray_shown || fail "no tray icon"
}

# "Quit", then the exit code must be 0.
quit_shell() {
    choose 5
    wait_for 30 eval '! kill -0 "$shell_pid" 2>/dev/null' || fail "the shell did not end after quit"
    wait "$shell_pid"
    local code=$?
    shell_pid=
    [ "$code" = 0 ] || fail "quit ended with exit code $code"
}

case $scenario in
drive-gone)
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    recorded 'environment Q:\Local\app.quillon.shell\WebView2' || fail "the data folder is not on Q:"
    test -s "$work/drive/Local/app.quillon.shell/home-base.log" || fail "no home-base.log on Q:"

    rm "$WINEPREFIX/dosdevices/q:"  # the drive goes away
    choose 3  # Restart mission control
    wait_for 30 not_listening || fail "the home base was not stopped"
    sleep 4  # a watch pass
    # A crashed program may linger under Wine's crash handler: ask its window.
    kill -0 "$shell_pid" 2>/dev/null && probe window >/dev/null || fail "the shell ended or crashed"
    not_listening || fail "a home base runs although its data folder is gone"
    ! grep -q 'mission control' "$work/stderr" || fail "a failed restart was reported"

    probe close
    wait_for 10 window_is 0 || fail "close did not hide the window"
    choose 0  # Open Quillon
    wait_for 10 window_is 1 || fail "\"Open Quillon\" did not show the window"
    quit_shell
    ;;
killed-hard)
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    timeout 30 "$wine_run" taskkill /f /im quillon.exe >/dev/null 2>&1 || fail "taskkill"
    wait_for 30 eval '! kill -0 "$shell_pid" 2>/dev/null' || fail "the shell outlived taskkill"
    shell_pid=
    sleep 4  # what a watch pass would have done
    listening || fail "the home base ended with the shell"

    start_shell --tray
    wait_for 60 listening_on 8789 || fail "the next start did not launch its own on 8789"
    listening || fail "the orphaned home base on 8788 was stopped"
    ! grep -q 'mission control' "$work/stderr" || fail "a launch failure was reported"
    quit_shell
    wait_for 10 eval '! listening_on 8789' || fail "quit did not stop the shell's own home base"
    listening || fail "quit stopped a home base that was not the shell's"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "1 passed, 0 failed"
