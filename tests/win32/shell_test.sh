#!/bin/bash
# The real quillon.exe under Wine, in a virtual X display of its own, with the
# recording WebView2Loader.dll beside it, the real node.exe and the bundled
# home base. The tray is driven with real clicks (xdotool) on Wine's own
# "Wine System Tray" window; win32_probe.exe reads the window's state.
# Usage: shell_test.sh <scenario> <install dir> <win32_probe.exe> <wine prefix>
# The prefix must exist already. Run it through contain.sh, which ends the
# Wine session, Xvfb and the home base with the test and gives it a /tmp and
# a network namespace of its own (the home base listens on 8788); with
# QUILLON_CONTAIN_PRIVATE naming the prefix, what the test writes there stays
# its own, so tests on one prefix run side by side.
set -u
scenario=$1
install=$2
probe=$3
export WINEPREFIX=$4
export WINEDEBUG=-all

work=$(mktemp -d)
export QUILLON_FAKE_WEBVIEW2_LOG=$work/webview.log
: >"$QUILLON_FAKE_WEBVIEW2_LOG"
shell_pid=

fail() {
    echo "FAIL: $*"
    echo "--- webview records"
    cat "$QUILLON_FAKE_WEBVIEW2_LOG"
    exit 1
}

source "$(dirname "$0")/wine_gui.sh"

recorded() { grep -qxF -- "$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
recorded_prefix() { grep -q -- "^$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
count_prefix() { grep -c -- "^$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
# The shell keeps the prefix's Wine session up, so plain wine starts the probe.
probe() { timeout 30 wine "$probe" "$@"; }
window_state() { probe window | tr -d '\r'; }
window_is() { [ "$(window_state | cut -d' ' -f1)" = "visible=$1" ]; }

memory_target_is() { [ "$(grep '^memory_target ' "$QUILLON_FAKE_WEBVIEW2_LOG" | tail -1)" = "memory_target $1" ]; }
iconic() { [ "$(probe iconic | tr -d '\r')" = "iconic=1" ]; }
tray_icons() { xdo search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | wc -l; }
shells() { probe shells | tr -d '\r'; }

# later_start <args...>: starts quillon.exe again in this session and
# returns its exit code; one still running after 60 s is ended (124).
later_start() {
    timeout -k 5 60 wine "$install/quillon.exe" "$@"
}

start_shell() {
    wine "$install/quillon.exe" "$@" &
    shell_pid=$!
    wait_for 60 tray_shown || fail "no tray icon"
}

start_display

# A scaled run that was cut short may leave the prefix at its DPI.
if grep -q '"LogPixels"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    timeout 60 wine reg delete 'HKCU\Control Panel\Desktop' /v LogPixels /f >/dev/null 2>&1
fi

# A first run of the shell in this prefix starts from an empty data folder.
rm -rf "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.quillon.shell"

case $scenario in
window)
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    listening || fail "no home base on 8788"
    recorded_prefix "environment C:\\\\users\\\\.*\\\\AppData\\\\Local\\\\app.quillon.shell\\\\WebView2$" ||
        fail "user data folder"
    recorded "web_messages 0" || fail "web messages left on"
    recorded "host_objects 0" || fail "host objects left on"
    [ "$(window_state)" = "visible=1 client=1180x780" ] || fail "window state: $(window_state)"
    recorded "bounds 1180x780" || fail "the webview does not fill the window"

    probe resize 900 650
    wait_for 10 eval '[ "$(window_state)" != "visible=1 client=1180x780" ]' || fail "no resize"
    client=$(window_state | sed 's/.*client=//')
    wait_for 10 recorded "bounds $client" || fail "the webview did not follow the resize to $client"
    probe resize 200 100
    wait_for 10 eval '[ "$(window_state)" = "visible=1 client=760x480" ]' || fail "minimum size: $(window_state)"

    probe close
    wait_for 10 window_is 0 || fail "close did not hide the window"
    wait_for 10 memory_target_is 1 || fail "the hidden webview was not asked to keep less memory"
    sleep 1
    kill -0 "$shell_pid" || fail "closing the window ended the shell"
    tray_shown || fail "the tray icon left with the window"

    choose 0
    wait_for 10 window_is 1 || fail "\"Open Quillon\" did not show the window"
    wait_for 10 memory_target_is 0 || fail "the shown webview kept the low memory target"
    [ "$(count_prefix navigate)" = 1 ] || fail "the page was navigated again"
    ! recorded_prefix script || fail "the page was reloaded"
    ;;
menu)
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    sleep 1
    window_is 1 && fail "a window opened despite --tray"
    choose 3  # Restart mission control: with no window, one is created.
    wait_for 60 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "restart did not create the window"
    choose 3  # now the page is reloaded in place
    wait_for 60 recorded "script location.reload()" || fail "restart did not reload the page"
    [ "$(count_prefix navigate)" = 1 ] || fail "restart on the same port navigated"

    choose 5  # Quit (stops Quillon here)
    wait_for 30 eval '! kill -0 "$shell_pid" 2>/dev/null' || fail "the shell was still running 30 s after quit"
    wait "$shell_pid"
    code=$?
    [ "$code" = 0 ] || fail "quit ended with exit code $code"
    wait_for 10 not_listening || fail "the home base is still running after quit"
    ;;
taskbar)
    start_shell --tray
    probe tray-delete || fail "could not remove the icon"
    wait_for 10 eval '! tray_shown' || fail "the icon is still there"
    probe taskbar-created || fail "could not broadcast TaskbarCreated"
    wait_for 10 tray_shown || fail "the icon was not added again after TaskbarCreated"
    choose 0
    wait_for 30 window_is 1 || fail "the re-added icon's menu does not work"
    ;;
no-webview)
    # The loader fails as when no runtime is installed: no window, the tray
    # and the home base go on, and every "Open Quillon" tries again.
    export QUILLON_FAKE_WEBVIEW2_MODE=fail
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    choose 0
    wait_for 10 eval '[ "$(count_prefix "environment failed")" = 1 ]' || fail "no attempt to create the window"
    choose 0
    wait_for 10 eval '[ "$(count_prefix "environment failed")" = 2 ]' || fail "the next open did not try again"
    probe window >/dev/null
    [ $? = 1 ] || fail "a window without a webview is left behind"
    kill -0 "$shell_pid" || fail "the shell ended"
    listening || fail "the home base stopped"
    ;;
second-start)
    # A later start hands over to the running shell and ends: nothing with
    # --tray, the main window without arguments. One shell, one home base,
    # one icon throughout. The runtime predates the memory target, which
    # hiding and showing then leave alone.
    export QUILLON_FAKE_WEBVIEW2_MODE=old
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    later_start --tray || fail "a later start with --tray ended with $?"
    sleep 2
    probe window >/dev/null && fail "a later start with --tray opened the window"
    later_start || fail "a later start ended with $?"
    wait_for 30 window_is 1 || fail "a later start did not show the window"
    probe close
    wait_for 10 window_is 0 || fail "close did not hide the window"
    later_start || fail "a later start ended with $?"
    wait_for 30 window_is 1 || fail "a later start did not show the hidden window again"
    [ "$(count_prefix navigate)" = 1 ] || fail "the page was navigated again"
    ! recorded_prefix memory_target || fail "a memory target was set on a runtime without one"
    [ "$(shells)" = 1 ] || fail "$(shells) shells run"
    [ "$(tray_icons)" = 1 ] || fail "$(tray_icons) tray icons"
    listening_on 8789 && fail "a second home base listens on 8789"
    kill -0 "$shell_pid" || fail "the running shell ended"
    ;;
quit)
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    later_start --quit || fail "--quit ended with $?"
    wait "$shell_pid"
    code=$?
    shell_pid=
    [ "$code" = 0 ] || fail "the shell ended with exit code $code"
    not_listening || fail "the home base is still running after --quit"
    later_start --quit || fail "--quit with no shell running ended with $?"
    ;;
end-session)
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    probe end-session || fail "the shell did not agree to end the session"
    # The home base is gone by the time WM_ENDSESSION has been answered.
    not_listening || fail "the home base outlived the session"
    wait "$shell_pid"
    code=$?
    shell_pid=
    [ "$code" = 0 ] || fail "the shell ended with exit code $code"
    ;;
minimized)
    # "Open Quillon" and a later start leave a minimised window minimised.
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    probe minimize || fail "could not minimise the window"
    wait_for 10 iconic || fail "the window did not minimise"
    choose 0
    later_start || fail "a later start ended with $?"
    sleep 2
    iconic || fail "the window left the minimised state"
    ;;
slow-start)
    # A home base that takes 6 s to listen: the window shows at once with the
    # shell's own page, then moves to the home base's page by itself.
    printf 'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 6000);\n' >"$work/slow.js"
    export NODE_OPTIONS="--require Z:$work/slow.js"
    start_shell
    wait_for 60 recorded_prefix "string " || fail "the shell's page was not shown"
    window_is 1 || fail "the window is not shown: $(window_state)"
    listening && fail "the home base listened already: nothing was slow"
    grep "^string " "$QUILLON_FAKE_WEBVIEW2_LOG" | grep -qF "Mission control is starting…" ||
        fail "the page does not say that mission control is starting"
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not move to the home base"
    listening || fail "the window moved before the home base listened"
    token=$(cat "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.quillon.shell/.token" 2>/dev/null)
    [ -n "$token" ] && grep "^string " "$QUILLON_FAKE_WEBVIEW2_LOG" | grep -qF "$token" && fail "the token is in the shell's page"
    sleep 2
    [ "$(count_prefix navigate)" = 1 ] || fail "the page was navigated again"
    ;;
load-failed)
    # The first load of the home base's page fails while it listens: the
    # shell's page takes the place of the error page, and the home base's
    # page is loaded again by itself, with no click.
    export QUILLON_FAKE_WEBVIEW2_FAILED_LOADS=1
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    wait_for 10 eval '[ "$(sed -n "/^navigate /,\$p" "$QUILLON_FAKE_WEBVIEW2_LOG" | grep -c "^string ")" -ge 1 ]' ||
        fail "the failed load left the engine's error page"
    wait_for 30 eval '[ "$(count_prefix navigate)" -ge 2 ]' || fail "the failed load was not tried again"
    sleep 2
    [ "$(count_prefix navigate)" = 2 ] || fail "the page was loaded again after it was served"
    ! recorded "script location.reload()" || fail "the shell's page was reloaded"
    ;;
render-exited)
    # Reported twice within a second: one reload, no more.
    export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=1
    start_shell
    wait_for 90 eval '[ "$(count_prefix "process_failed 1")" = 2 ]' || fail "the stand-in did not fail the process"
    sleep 1
    [ "$(count_prefix reload)" = 1 ] || fail "$(count_prefix reload) reloads"
    ;;
unresponsive)
    # Reported every 2 s: reloaded once it has been so for 10 s, not before.
    export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=2
    start_shell
    wait_for 90 recorded reload || fail "the unresponsive page was not reloaded"
    [ "$(count_prefix "process_failed 2")" -ge 6 ] || fail "reloaded after $(count_prefix "process_failed 2") reports"
    ;;
browser-exited)
    # The browser process took the webview with it: a new environment and
    # controller in the same window, loading the same address.
    export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=0
    start_shell
    wait_for 90 recorded "process_failed 0" || fail "the stand-in did not fail the process"
    wait_for 30 eval '[ "$(count_prefix "navigate http://127.0.0.1:8788/app")" = 2 ]' ||
        fail "the page was not loaded in a new webview"
    [ "$(count_prefix environment)" = 2 ] || fail "$(count_prefix environment) environments"
    [ "$(count_prefix "controller Quillon")" = 2 ] || fail "$(count_prefix controller) controllers"
    recorded close || fail "the dead controller was not closed"
    window_is 1 || fail "the window is gone: $(window_state)"
    ;;
junk-messages)
    # Any program of the session may post to the shell's windows; none of
    # it is taken for work to run.
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    # Its own two, and whatever Wine adds per thread (IME windows).
    windows=$(probe junk | tr -d '\r')
    [ "${windows:-0}" -ge 2 ] || fail "the shell's windows were not found: ${windows:-none}"
    sleep 2
    kill -0 "$shell_pid" 2>/dev/null && [ "$(shells)" = 1 ] || fail "the shell ended"
    probe close
    wait_for 10 window_is 0 || fail "close did not hide the window"
    choose 0
    wait_for 10 window_is 1 || fail "the menu no longer works"
    listening || fail "the home base stopped"
    ;;
taskkill)
    # taskkill without /f closes the shell's windows: it quits as "Quit" does.
    start_shell --tray
    wait_for 60 listening || fail "no home base on 8788"
    timeout 30 wine taskkill /im quillon.exe >/dev/null 2>&1
    wait_for 15 eval '! kill -0 "$shell_pid" 2>/dev/null' || fail "the shell outlived taskkill by 15 s"
    wait "$shell_pid"
    code=$?
    shell_pid=
    [ "$code" = 0 ] || fail "the shell ended with exit code $code"
    not_listening || fail "the home base outlived the shell"
    later_start --quit || fail "--quit after taskkill ended with $?"
    ;;
no-taskbar)
    # No taskbar takes the icon for the whole two-minute wait: the shell
    # stops, and its home base with it.
    probe refuse-icons 200 >"$work/refuser" &
    refuser=$!
    wait_for 30 grep -q ready "$work/refuser" || fail "the stand-in taskbar did not start"
    wine "$install/quillon.exe" --tray 2>"$work/stderr" &
    shell_pid=$!
    started=$SECONDS
    wait_for 60 listening || fail "no home base on 8788"
    tray_shown && fail "the stand-in taskbar did not refuse the icon"
    sleep 20
    kill -0 "$shell_pid" 2>/dev/null || fail "the shell gave up long before two minutes"
    # The wait began before the home base was launched; stopping it takes a
    # few seconds more. Counted from the start, not from the port.
    wait_for $((started + 170 - SECONDS)) eval '! kill -0 "$shell_pid" 2>/dev/null' ||
        fail "the shell still runs 50 s after the two minutes"
    wait "$shell_pid"
    code=$?
    shell_pid=
    [ "$code" = 1 ] || fail "the shell ended with exit code $code"
    grep -q "no taskbar" "$work/stderr" || fail "no word why: $(cat "$work/stderr")"
    not_listening || fail "the home base outlived the shell's fatal stop"
    kill "$refuser" 2>/dev/null
    ;;
scaled)
    # At 125 % the icon is loaded at 20 px; a settings change loads it again.
    trap "timeout 60 wine reg delete 'HKCU\\Control Panel\\Desktop' /v LogPixels /f >/dev/null 2>&1" EXIT
    timeout 60 wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 120 /f >/dev/null 2>&1 ||
        fail "could not set 120 DPI"
    [ "$(probe dpi | tr -d '\r')" = "120 20" ] || fail "Wine runs at $(probe dpi | tr -d '\r'), not 120 DPI"
    start_shell --tray
    probe setting-changed || fail "the shell did not answer WM_SETTINGCHANGE"
    tray_shown || fail "the icon left after a settings change"
    choose 0
    wait_for 30 window_is 1 || fail "the icon's menu does not work at 120 DPI"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "1 passed, 0 failed"
