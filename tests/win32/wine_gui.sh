# Shared by the tests that drive a real quillon.exe under Wine in a virtual
# display, and the soak (bench/soak/soak.sh): bounded waits, xdotool with a
# deadline, the tray menu clicked as a user does it. Sourced; the test defines
# fail <message> and probe <args...> (win32_probe.exe run its own way) and sets
# work to a folder of its own.

# wait_for <seconds> <command...>: polls every 0.2 s.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.2
    done
}

# While the Wine session connects, Xvfb now and then accepts a connection
# without ever polling it (the fd is missing from its epoll set), and that
# client waits for its connection setup forever while the others are served.
# So every xdotool has a deadline; one that got no answer did nothing yet and
# is started again on a new connection.
xdo() {
    local try status
    for try in 1 2 3; do
        timeout 10 xdotool "$@"
        status=$?
        [ $status -ne 124 ] && return $status
        echo "xdotool $1: no answer from Xvfb within 10 s (try $try of 3)" >&2
    done
    return $status
}

listening_on() { timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }
listening() { listening_on 8788; }
not_listening() { ! listening; }
tray_window() { xdo search --onlyvisible --name '^Wine System Tray$' | head -1; }
tray_shown() { [ -n "$(tray_window)" ]; }
menu_open() { probe menu >/dev/null; }

# Opens the tray menu with a real click and picks the item at `position`
# (0 = "Open Quillon" ... 5 = "Quit (stops Quillon here)").
choose() {
    local position=$1 tray x y w h
    tray=$(tray_window)
    [ -n "$tray" ] || fail "no tray icon"
    # With no window manager the main window may lie over the tray window.
    xdo windowraise "$tray" || fail "could not raise the tray window"
    eval "$(xdo getwindowgeometry --shell "$tray")"
    xdo mousemove $((X + 10)) $((Y + 10)) click 3 || fail "could not click the tray icon"
    wait_for 10 menu_open || fail "the tray menu did not open"
    read -r x y w h < <(probe menu | tr -d '\r')
    local item=$(((h - 6) / 6))
    xdo mousemove $((x + w / 2)) $((y + 3 + item * position + item / 2)) click 1 || fail "could not click the menu"
    wait_for 10 eval '! menu_open' || fail "the tray menu did not close"
}

# A virtual display for this test alone: sets DISPLAY and xvfb_pid.
start_display() {
    exec 5>"$work/display"
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    wait_for 30 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(head -1 "$work/display")
}
