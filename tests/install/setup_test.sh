#!/bin/bash
# The Windows setup program under Wine, in a fresh prefix and a virtual X
# display of its own. Nothing WebView2 is installed there, as on a machine
# without the runtime.
#   lifecycle  silent install; the installed shell runs; a second setup
#              upgrades it in place (the shell quits and comes back); silent
#              uninstall removes it and keeps the user's data
#   sign-in    the Run value's command started while no taskbar takes icons:
#              the shell waits and shows its icon on "TaskbarCreated"; its
#              window cannot open, which it says once
#   foreign-folder  setup into a folder with the user's own node\ and
#              homebase\ and no Quillon install, the same setup again, a
#              later version, and the uninstaller: the user's files stay
#              through all, and the upgrade removes the files the installed
#              version had and the later one has not
#   hung-upgrade  a silent upgrade while the shell is stopped (SIGSTOP): it
#              is ended by force with its home base, and the upgrade goes on
#   unkillable-upgrade  a silent upgrade, then a silent uninstall, while a
#              quillon.exe from the install folder cannot be ended: nothing
#              is replaced or removed, exit code 2
#   orphan-node  a silent upgrade while the install's node.exe runs with no
#              shell (the pairing tool's console, a home base whose shell was
#              ended): it is ended and the upgrade completes
#   unkillable-node  as unkillable-upgrade, with a node\node.exe that cannot
#              be ended and no shell
# Usage: setup_test.sh <scenario> <setup.exe> <win32_probe.exe> <wine-run> <wine prefix> <later setup.exe>
# Run it through contain.sh, which gives it a network namespace of its own:
# the home base listens on 8788.
set -u -o pipefail
scenario=$1
setup=$2
probe=$3
wine_run=$4
export WINEPREFIX=$5
next_setup=$6
export WINEDEBUG=-all
# Shortcuts would otherwise become menu entries in the Linux user's home.
export WINEDLLOVERRIDES=winemenubuilder.exe=d

work=$(mktemp -d)
xvfb_pid=
pids=()

fail() {
    echo "FAIL: $*"
    exit 1
}

finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    # Ends every process of this private prefix: shells, home bases, setups.
    wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

source "$(dirname "$0")/../win32/wine_gui.sh"

win() { timeout 120 "$wine_run" "$@" </dev/null; }
probe() { win "$probe" "$@" | tr -d '\r'; }
alive() {
    local state
    state=$(ps -o stat= -p "$1") && [[ $state != Z* ]]
}

# The value's data as `reg query` prints it, or nothing.
reg_value() {
    win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
# Every value of a key, read once: each Wine start costs seconds.
read_key() { win reg query "$1" 2>/dev/null | tr -d '\r' >"$work/key"; }
expect_value() {
    local actual
    actual=$(sed -n "s/^    $1    REG_[A-Z_]*    //p" "$work/key")
    [ "$actual" = "$2" ] || fail "$1: '$actual', not '$2'"
}

# Starts a Windows program in the background; its process id is in $started.
start() {
    "$wine_run" "$@" </dev/null >>"$work/started" 2>&1 &
    started=$!
    pids+=("$started")
}

# A prefix that contain.sh lays a private layer over (QUILLON_CONTAIN_PRIVATE)
# is a fresh one, made once for all scenarios; any other is made afresh.
if ! mountpoint -q "$WINEPREFIX"; then
    wineserver -k 2>/dev/null
    rm -rf "$WINEPREFIX"
fi
env -u DISPLAY "$wine_run" cmd /c exit 0 >/dev/null 2>&1 || fail "the Wine prefix could not be made"

start_display
wineserver -k 2>/dev/null
wineserver -w

user_dir=$WINEPREFIX/drive_c/users/$(id -un)
install_dir=$user_dir/AppData/Local/Programs/Quillon
data_dir=$user_dir/AppData/Local/app.quillon.shell
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillon.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.quillon.shell'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

win "$setup" /S || fail "silent setup ended with exit code $?"
install_win=$(win winepath -w "$install_dir" | tr -d '\r')
[ -n "$install_win" ] || fail "no Windows path for $install_dir"

case $scenario in
lifecycle)
    for file in quillon.exe uninstall.exe node/node.exe homebase/src/index.js homebase/bin/relay-pair \
        homebase/bin/quillon-take-over; do
        [ -f "$install_dir/$file" ] || fail "$file was not installed"
    done
    [ -e "$install_dir/homebase/test" ] && fail "the home base's tests were installed"
    [ -f "$shortcut" ] || fail "no Start-menu shortcut"
    strings -el "$shortcut" | grep -qiF 'Programs\Quillon\quillon.exe' ||
        strings "$shortcut" | grep -qiF 'Programs\Quillon\quillon.exe' || fail "the shortcut does not start quillon.exe"

    read_key "$uninstall_key"
    expect_value DisplayName "Quillon"
    expect_value DisplayVersion "0.1.0"
    expect_value Publisher "Quillon Labs"
    expect_value DisplayIcon "$install_win\\quillon.exe,0"
    expect_value InstallLocation "$install_win"
    expect_value NoModify 0x1
    expect_value NoRepair 0x1
    expect_value UninstallString "\"$install_win\\uninstall.exe\""
    expect_value QuietUninstallString "\"$install_win\\uninstall.exe\" /S"
    size=$(sed -n "s/^    EstimatedSize    REG_DWORD    //p" "$work/key")
    [[ $size =~ ^0x[0-9a-f]+$ ]] && [ $((size)) -gt 1000 ] || fail "EstimatedSize is '$size'"
    read_key "$run_key"
    expect_value Quillon "\"$install_win\\quillon.exe\" --tray"

    start "$install_dir/quillon.exe" --tray
    shell=$started
    wait_for 60 tray_shown || fail "the installed shell shows no tray icon"
    wait_for 60 listening || fail "the installed shell started no home base"
    wait_for 30 test -s "$data_dir/.token" || fail "the home base wrote no token"
    token=$(cat "$data_dir/.token")

    # Upgrade in place: the running shell is asked to quit and comes back.
    win "$setup" /S || fail "the upgrade ended with exit code $?"
    wait_for 10 eval '! alive "$shell"' || fail "the running shell did not quit for the upgrade"
    wait_for 60 tray_shown || fail "the shell was not started again after the upgrade"
    wait_for 60 listening || fail "no home base after the upgrade"
    [ "$(cat "$data_dir/.token")" = "$token" ] || fail "the upgrade changed the user's data"
    read_key "$uninstall_key"
    expect_value InstallLocation "$install_win"

    # The uninstaller hands over to a copy of itself and returns at once.
    win "$install_dir/uninstall.exe" /S || fail "silent uninstall ended with exit code $?"
    gone() { [ ! -e "$install_dir" ] && [ -z "$(reg_value "$uninstall_key" DisplayName)" ]; }
    wait_for 60 gone || fail "the uninstaller left $(ls "$install_dir" 2>&1) or its entry"
    [ -e "$shortcut" ] && fail "the Start-menu shortcut is left"
    [ -n "$(reg_value "$run_key" Quillon)" ] && fail "the Run value is left"
    wait_for 30 eval '! tray_shown' || fail "the shell still runs after the uninstall"
    wait_for 30 eval '! listening' || fail "the home base still runs after the uninstall"
    [ "$(cat "$data_dir/.token" 2>/dev/null)" = "$token" ] || fail "the uninstall removed the user's data"
    [ -s "$data_dir/home-base.log" ] || fail "the uninstall removed the home base's log"
    ;;
sign-in)
    run_command=$(reg_value "$run_key" Quillon)
    [ "$run_command" = "\"$install_win\\quillon.exe\" --tray" ] || fail "Run value '$run_command'"
    start "$probe" refuse-icons 120
    blocker=$started
    wait_for 30 grep -q ready "$work/started" || fail "the stand-in taskbar did not start"

    start "$install_dir/quillon.exe" --tray
    shell=$started
    wait_for 60 listening || fail "the shell did not go on to start its home base without a taskbar"
    sleep 1
    tray_shown && fail "the stand-in taskbar did not refuse the icon"
    kill "$blocker"
    wait "$blocker" 2>/dev/null
    sleep 2
    alive "$shell" || fail "the shell ended without a taskbar"
    tray_shown && fail "the icon was added before the taskbar said it was there"

    probe taskbar-created >/dev/null || fail "could not broadcast TaskbarCreated"
    wait_for 10 tray_shown || fail "the icon was not added on TaskbarCreated"

    choose 0
    wait_for 20 eval 'probe message-box >"$work/box"' || fail "no word that WebView2 is missing"
    grep -q "WebView2 Runtime is not installed" "$work/box" || fail "message: $(cat "$work/box")"
    choose 0
    sleep 3
    probe message-box >/dev/null && fail "the message showed a second time"
    alive "$shell" || fail "the shell ended"
    listening || fail "the home base stopped"
    ;;
foreign-folder)
    # A folder that holds no Quillon install keeps its own node and homebase
    # through setup, the same setup again, a later version and the uninstaller.
    dev=$WINEPREFIX/drive_c/dev
    for folder in node homebase; do
        mkdir -p "$dev/$folder"
        echo mine >"$dev/$folder/keep.txt"
    done
    user_files_stay() {
        for folder in node homebase; do
            [ "$(cat "$dev/$folder/keep.txt" 2>&1)" = mine ] || fail "$1 removed C:\\dev\\$folder\\keep.txt"
        done
    }
    installed() {
        for file in quillon.exe node/node.exe homebase/src/index.js "$@"; do
            [ -f "$dev/$file" ] || fail "$file is missing"
        done
    }
    win "$setup" /S '/D=C:\dev' || fail "setup into C:\\dev ended with exit code $?"
    installed homebase/package.json
    user_files_stay "setup"
    win "$setup" /S '/D=C:\dev' || fail "the same setup again ended with exit code $?"
    installed homebase/package.json
    user_files_stay "the same setup again"
    # The later version has no package.json and a new homebase\lib.
    win "$next_setup" /S '/D=C:\dev' || fail "the upgrade ended with exit code $?"
    installed homebase/lib/added.js
    [ -e "$dev/homebase/package.json" ] && fail "the upgrade left a file that only the old version had"
    user_files_stay "the upgrade"
    read_key "$uninstall_key"
    expect_value InstallLocation 'C:\dev'
    next_version=${next_setup##*/Quillon-}
    expect_value DisplayVersion "${next_version%-setup.exe}"
    # An install made before setup left its list of files: the same version
    # again removes nothing of the user's.
    rm "$dev/installed-files.txt"
    win "$next_setup" /S '/D=C:\dev' || fail "the setup over an install without a list ended with exit code $?"
    installed homebase/lib/added.js installed-files.txt
    user_files_stay "the setup over an install without a list"

    # The list lies in a folder the user may write to: a line that leads out
    # of it, or one with a wildcard, removes nothing.
    echo mine >"$WINEPREFIX/drive_c/outside.txt"
    printf '..\\outside.txt\r\nnode\\*\r\nhomebase\\keep.tx?\r\n' | iconv -f UTF-8 -t UTF-16LE >>"$dev/installed-files.txt"

    # Run in place (_?=), the uninstaller returns once done; it cannot remove
    # itself then.
    win "$dev/uninstall.exe" /S '_?=C:\dev' || fail "the uninstall ended with exit code $?"
    user_files_stay "the uninstall"
    [ -f "$WINEPREFIX/drive_c/outside.txt" ] || fail "the uninstall removed C:\outside.txt, named as ..\outside.txt"
    left=$(cd "$dev" && find . ! -name . ! -name uninstall.exe | sort | tr '\n' ' ')
    [ "$left" = "./homebase ./homebase/keep.txt ./node ./node/keep.txt " ] || fail "the uninstall left $left"
    [ -z "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the uninstall left its entry"
    ;;
hung-upgrade)
    # The shell answers nothing (stopped) while a silent upgrade runs: --quit
    # fails, so setup ends it and its home base by force and goes on.
    start "$install_dir/quillon.exe" --tray
    shell=$started
    wait_for 60 tray_shown || fail "the installed shell shows no tray icon"
    wait_for 60 listening || fail "the installed shell started no home base"
    kill -STOP "$shell"
    touch "$work/before"
    win "$setup" /S || fail "the upgrade ended with exit code $?"
    alive "$shell" && fail "the stopped shell was not ended"
    # Installed files keep the setup's own times; the uninstaller is written anew.
    [ "$install_dir/uninstall.exe" -nt "$work/before" ] || fail "the upgrade did not install anything"
    # Started again, it finds 8788 free: the old home base went with its shell.
    wait_for 60 tray_shown || fail "the shell was not started again after the upgrade"
    wait_for 60 listening || fail "no home base after the upgrade"
    listening_on 8789 && fail "the old home base outlived the upgrade"
    ;;
orphan-node)
    # The install's node.exe with no shell: a silent upgrade ends it and
    # replaces every file.
    start "$install_dir/node/node.exe" -e "console.log('ready'); setInterval(() => {}, 1000)"
    node=$started
    wait_for 30 grep -q ready "$work/started" || fail "node.exe did not start"
    touch "$work/before"
    win "$setup" /S || fail "the upgrade ended with exit code $?"
    wait_for 5 eval '! alive "$node"' || fail "the install's node.exe was not ended"
    # Installed files keep the setup's own times; the uninstaller and the
    # list are written anew.
    for file in uninstall.exe installed-files.txt; do
        [ "$install_dir/$file" -nt "$work/before" ] || fail "the upgrade did not write $file"
    done
    for file in quillon.exe node/node.exe homebase/src/index.js homebase/bin/relay-pair; do
        [ -f "$install_dir/$file" ] || fail "the upgrade left no $file"
    done
    ;;
unkillable-upgrade | unkillable-node)
    # A program of the install folder that no one may end (a stand-in whose
    # DACL refuses it): a silent upgrade changes nothing and ends with exit
    # code 2.
    if [ "$scenario" = unkillable-upgrade ]; then standin=quillon.exe; else standin=node/node.exe; fi
    cp "$probe" "$install_dir/$standin"
    start "$install_dir/$standin" unkillable 200
    blocker=$started
    wait_for 30 grep -q ready "$work/started" || fail "the stand-in did not start"
    touch "$work/before"
    sleep 1
    win "$setup" /S
    code=$?
    [ "$code" = 2 ] || fail "the upgrade ended with exit code $code, not 2"
    # Installed files keep the setup's own times, but the folders, the list
    # and the uninstaller show any change, and the stand-in is there still.
    changed=$(find "$install_dir" -newer "$work/before" | head -3)
    [ -z "$changed" ] || fail "the upgrade changed $changed"
    cmp -s "$probe" "$install_dir/$standin" || fail "the upgrade replaced $standin"
    for file in quillon.exe node/node.exe homebase/src/index.js; do
        [ -f "$install_dir/$file" ] || fail "the upgrade removed $file"
    done
    alive "$blocker" || fail "the stand-in was ended"
    # Nor does the uninstaller remove anything, its entry included. Run in
    # place (_?=), it returns its own exit code.
    win "$install_dir/uninstall.exe" /S "_?=$install_win"
    code=$?
    [ "$code" = 2 ] || fail "the uninstaller ended with exit code $code, not 2"
    for file in quillon.exe node/node.exe homebase/src/index.js installed-files.txt; do
        [ -f "$install_dir/$file" ] || fail "the uninstaller removed $file"
    done
    [ -n "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the uninstaller removed its entry"
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac
echo "1 passed, 0 failed"
