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

# last_of <pattern> <n>: the last n records matching the extended pattern,
# on one line.
last_of() { grep -E -- "$1" "$QUILLON_FAKE_WEBVIEW2_LOG" | tail -"$2" | paste -sd' '; }
# Every environment, controller and webview the stand-in made has been let go.
all_released() {
    local made
    made=$(count_prefix "controller ")
    [ "$(count_prefix "released environment")" = "$(count_prefix "environment C:")" ] &&
        [ "$(count_prefix "released controller")" = "$made" ] && [ "$(count_prefix "released webview")" = "$made" ]
}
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
    # TrySuspend fails on a webview that is still visible.
    wait_for 10 recorded suspend || fail "the hidden webview was not suspended"
    [ "$(last_of '^(visible|suspend)' 2)" = "visible 0 suspend" ] || fail "hidden as $(last_of '^(visible|suspend)' 2)"
    sleep 1
    [ "$(count_prefix suspend)" = 1 ] || fail "suspended $(count_prefix suspend) times"
    kill -0 "$shell_pid" || fail "closing the window ended the shell"
    tray_shown || fail "the tray icon left with the window"

    choose 0
    wait_for 10 window_is 1 || fail "\"Open Quillon\" did not show the window"
    wait_for 10 eval '[ "$(last_of "^(visible|suspend|resume)" 2)" = "resume visible 1" ]' ||
        fail "shown as $(last_of '^(visible|suspend|resume)' 2)"
    [ "$(count_prefix navigate)" = 1 ] || fail "the page was navigated again"
    ! recorded_prefix script || fail "the page was reloaded"
    ! recorded close || fail "the webview was let go within the minute"
    ;;
released)
    # Hidden for a minute, the window lets its webview go: the controller
    # closed, the environment, controller and webview released. The next
    # "Open Quillon" shows it at once with a new webview on the address.
    start_shell
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    address=$(grep '^navigate ' "$QUILLON_FAKE_WEBVIEW2_LOG" | head -1)
    probe close
    hidden_at=$SECONDS
    wait_for 10 window_is 0 || fail "close did not hide the window"
    wait_for 10 recorded suspend || fail "the hidden webview was not suspended"
    wait_for 80 recorded close || fail "the webview was kept $((SECONDS - hidden_at)) s after the window was hidden"
    [ $((SECONDS - hidden_at)) -ge 58 ] || fail "let go after $((SECONDS - hidden_at)) s"
    recorded "playing_audio 0" || fail "let go without asking whether the page plays sound"
    wait_for 10 all_released || fail "not every object was released"
    probe window >/dev/null
    [ $? = 0 ] || fail "the window went with its webview"
    window_is 0 || fail "the window showed by itself"
    kill -0 "$shell_pid" || fail "the shell ended"

    choose 0
    wait_for 10 window_is 1 || fail "\"Open Quillon\" did not show the released window"
    wait_for 30 eval '[ "$(count_prefix navigate)" = 2 ]' || fail "the reopened window did not load the address"
    [ "$(grep '^navigate ' "$QUILLON_FAKE_WEBVIEW2_LOG" | tail -1)" = "$address" ] ||
        fail "reopened on $(grep '^navigate ' "$QUILLON_FAKE_WEBVIEW2_LOG" | tail -1), not $address"
    token=$(cat "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.quillon.shell/.token" 2>/dev/null)
    [ -z "$token" ] || [ "$address" = "navigate http://127.0.0.1:8788/app#t=$token" ] || fail "no token in $address"
    [ "$(count_prefix "environment C:")" = 2 ] || fail "no new environment"
    [ "$(count_prefix "controller Quillon")" = 2 ] || fail "no new controller"
    window_is 1 || fail "the window is gone: $(window_state)"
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
    ! recorded suspend && ! recorded resume || fail "a runtime without TrySuspend was asked to suspend or resume"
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
    # Reported twice within a second: one reload at once, the other once 10 s
    # have passed since, no more.
    export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=1
    start_shell
    wait_for 90 eval '[ "$(count_prefix "process_failed 1")" = 2 ]' || fail "the stand-in did not fail the process"
    sleep 1
    [ "$(count_prefix reload)" = 1 ] || fail "$(count_prefix reload) reloads"
    wait_for 12 eval '[ "$(count_prefix reload)" = 2 ]' || fail "the second exit was dropped"
    sleep 2
    [ "$(count_prefix reload)" = 2 ] || fail "$(count_prefix reload) reloads"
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
    wait_for 10 eval '[ "$(count_prefix "released webview")" = 1 ]' || fail "the dead webview was kept"
    ;;
render-exited-then-browser | unresponsive-then-browser | browser-exited-open)
    # The page is recovered, and 1 s later the browser process ends: within
    # the 10 s after a recovery, so its recovery waits for their end instead
    # of being dropped. Meanwhile the window has no webview and counts as not
    # served, so "Open Quillon" brings one back at once (browser-exited-open).
    # Either way one new environment and controller load the address.
    case $scenario in
    unresponsive-then-browser) export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=2 ;;
    *) export QUILLON_FAKE_WEBVIEW2_PROCESS_FAILED=1 ;;
    esac
    export QUILLON_FAKE_WEBVIEW2_THEN_BROWSER_EXITED=1
    start_shell
    wait_for 90 recorded "process_failed 0" || fail "the stand-in did not end the browser process"
    ended_at=$SECONDS
    recorded reload || fail "the page was not recovered first"
    recorded close || fail "the dead controller was not closed"
    [ "$scenario" = browser-exited-open ] && choose 0
    wait_for 12 eval '[ "$(count_prefix "navigate http://127.0.0.1:8788/app")" = 2 ]' ||
        fail "no new webview on the address $((SECONDS - ended_at)) s after the browser process ended"
    [ "$(count_prefix "environment C:")" = 2 ] || fail "$(count_prefix "environment C:") environments"
    [ "$(count_prefix "controller Quillon")" = 2 ] || fail "$(count_prefix controller) controllers"
    # Past the end of the interval: nothing made twice.
    sleep $((ended_at + 12 - SECONDS > 0 ? ended_at + 12 - SECONDS : 0))
    [ "$(count_prefix "environment C:")" = 2 ] || fail "$(count_prefix "environment C:") environments"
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
navigation)
    # The page's navigations, new windows, permission requests and Ctrl+W,
    # raised by the stand-in; a recorder is the desktop's browser and mail
    # program (Wine reads URL handlers from HKLM, not HKCU).
    opened=$work/opened
    : >"$opened"
    for scheme in http https mailto; do
        key="HKLM\\Software\\Classes\\$scheme\\shell\\open\\command"
        timeout 60 wine reg export "$key" "$work/$scheme.reg" /y >/dev/null 2>&1
        timeout 60 wine reg add "$key" /ve /f \
            /d "\"$(winepath -w "$probe")\" opened \"$(winepath -w "$opened")\" \"%1\"" >/dev/null 2>&1 ||
            fail "could not register the recorder for $scheme"
    done
    trap 'for f in "$work"/*.reg; do timeout 60 wine reg import "$f" >/dev/null 2>&1; done' EXIT
    export QUILLON_FAKE_WEBVIEW2_EVENTS=$work/events
    : >"$QUILLON_FAKE_WEBVIEW2_EVENTS"
    start_shell
    wait_for 90 recorded_prefix "starting http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    recorded_prefix "starting http://127.0.0.1:8788/app.* user=0 cancel=0$" || fail "the shell refused its own page"
    recorded "zoom_control 1" || fail "WebView2's zoom keys are not kept on"
    cat >>"$QUILLON_FAKE_WEBVIEW2_EVENTS" <<'EVENTS'
navigation 1 https://example.com/clicked
navigation 0 https://example.com/scripted
navigation 1 file:///C:/windows/win.ini
navigation 1 javascript:alert(1)
navigation 1 mailto:someone@example.com
navigation 1 http://127.0.0.1:8788/inbox?tab=all
navigation 0 http://127.0.0.1:8788/app
navigation 1 http://127.0.0.1:8789/app
navigation 0 http://127.0.0.1.example.com:8788/
new-window 1 https://example.com/blank
new-window 0 https://example.com/popup
new-window 1 http://localhost:5173/
new-window 1 data:text/html,hello
permission 0
permission 1
permission 2
permission 3
permission 4
permission 6
permission 12
permission 99
ctrl W
EVENTS
    wait_for 20 recorded_prefix "key W" || fail "the events were not raised"
    for line in \
        "starting https://example.com/clicked user=1 cancel=1" \
        "starting https://example.com/scripted user=0 cancel=1" \
        "starting file:///C:/windows/win.ini user=1 cancel=1" \
        "starting javascript:alert(1) user=1 cancel=1" \
        "starting mailto:someone@example.com user=1 cancel=1" \
        "starting http://127.0.0.1:8788/inbox?tab=all user=1 cancel=0" \
        "starting http://127.0.0.1:8788/app user=0 cancel=0" \
        "starting http://127.0.0.1:8789/app user=1 cancel=1" \
        "starting http://127.0.0.1.example.com:8788/ user=0 cancel=1" \
        "new_window https://example.com/blank handled=1 window=0" \
        "new_window https://example.com/popup handled=1 window=0" \
        "new_window http://localhost:5173/ handled=1 window=0" \
        "new_window data:text/html,hello handled=1 window=0" \
        "key W handled=1"; do
        recorded "$line" || fail "not recorded: $line"
    done
    for kind in 0 1 2 3 4 6 12 99; do
        recorded "permission $kind state=2" || fail "permission kind $kind was not refused"
    done
    wait_for 10 window_is 0 || fail "Ctrl+W did not hide the window"
    kill -0 "$shell_pid" || fail "Ctrl+W ended the shell"
    wanted=$(printf '%s\n' https://example.com/clicked mailto:someone@example.com http://127.0.0.1:8789/app \
        https://example.com/blank http://localhost:5173/ | sort)
    wait_for 30 eval '[ "$(tr -d "\r" <"$opened" | sort)" = "$wanted" ]' ||
        fail "opened on the desktop: $(cat "$opened")"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "1 passed, 0 failed"
