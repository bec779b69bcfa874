#!/bin/bash
# The real quillon.exe under Wine with no WebView2Loader.dll beside it: the
# shell must find the installed runtime itself. The recording stand-in, built
# as EmbeddedBrowserWebView.dll, is put where each scenario's registry values
# or environment say, in folders that are not under Program Files.
#   per-user     EdgeUpdate\ClientState\{stable} EBWebView in HKCU
#   per-machine  the same in HKLM (32-bit view), for the beta channel
#   fixed        WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: runtime type 1
#   too-old      a runtime registered at 86.0.615.0: refused, no window, the
#                shell says once that WebView2 is missing and goes on
#   client-pv    only the stable channel's pv under EdgeUpdate\Clients, with
#                the runtime in the usual machine-wide folder
#   retry        the runtime's first environment creation fails; the one
#                retry opens the window
# Usage: runtime_test.sh <scenario> <install dir> <EmbeddedBrowserWebView.dll> <win32_probe.exe> <wine prefix>
# The prefix must exist already. Run it through contain.sh, as shell_test.sh.
set -u
scenario=$1
tested_install=$2
runtime_dll=$3
probe=$4
export WINEPREFIX=$5
export WINEDEBUG=-all

work=$(mktemp -d)
export QUILLON_FAKE_WEBVIEW2_LOG=$work/webview.log
: >"$QUILLON_FAKE_WEBVIEW2_LOG"
drive_c=$WINEPREFIX/drive_c

fail() {
    echo "FAIL: $*"
    echo "--- webview records"
    cat "$QUILLON_FAKE_WEBVIEW2_LOG"
    exit 1
}

cleanup() {
    rm -rf "$drive_c/quillon-webview" "$drive_c/Program Files (x86)/Microsoft/EdgeWebView"
    printf 'REGEDIT4\r\n\r\n[-HKEY_CURRENT_USER\\Software\\Microsoft\\EdgeUpdate]\r\n\r\n[-HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\EdgeUpdate]\r\n' >"$work/clean.reg"
    (cd "$work" && timeout 60 wine regedit /S clean.reg >/dev/null 2>&1)
}

source "$(dirname "$0")/wine_gui.sh"

recorded() { grep -qxF -- "$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
recorded_prefix() { grep -q -- "^$1" "$QUILLON_FAKE_WEBVIEW2_LOG"; }
probe() { timeout 30 wine "$probe" "$@"; }

# put_runtime <folder under C:\>: the stand-in as <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.
put_runtime() {
    mkdir -p "$drive_c/$1/EBWebView/x64"
    cp "$runtime_dll" "$drive_c/$1/EBWebView/x64/EmbeddedBrowserWebView.dll"
}

# register <key> <value name> <data>: one string value, through regedit.
register() {
    local data=${3//\\/\\\\}
    printf 'REGEDIT4\r\n\r\n[%s]\r\n"%s"="%s"\r\n' "$1" "$2" "$data" >"$work/set.reg"
    (cd "$work" && timeout 60 wine regedit /S set.reg >/dev/null 2>&1) || fail "regedit"
}

# The shell opens its window at start; a window that loads the home base
# went through the stand-in runtime.
window_opened() {
    wait_for 90 recorded_prefix "navigate http://127.0.0.1:8788/app" || fail "the window did not load the home base"
    recorded_prefix "environment C:\\\\users\\\\.*\\\\AppData\\\\Local\\\\app.quillon.shell\\\\WebView2$" ||
        fail "user data folder"
}

start_display

# The tested install without the loader: the shell, node and the home base.
install=$work/install
mkdir -p "$install/node"
cp "$tested_install/quillon.exe" "$install/"
ln -s "$(readlink -f "$tested_install/node/node.exe")" "$install/node/node.exe"
ln -s "$tested_install/homebase" "$install/homebase"
rm -rf "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.quillon.shell"
# The registry and folders of an earlier scenario in this prefix go first.
cleanup
trap cleanup EXIT

client_state='Software\Microsoft\EdgeUpdate\ClientState'
stable='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
beta='{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}'

case $scenario in
per-user | retry)
    put_runtime 'quillon-webview/user/120.0.2210.91'
    register "HKEY_CURRENT_USER\\$client_state\\$stable" EBWebView 'C:\quillon-webview\user\120.0.2210.91'
    [ "$scenario" = retry ] && export QUILLON_FAKE_WEBVIEW2_MODE=fail-once
    ;;
per-machine)
    put_runtime 'quillon-webview/machine/110.0.1587.41'
    register "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\EdgeUpdate\\ClientState\\$beta" EBWebView \
        'C:\quillon-webview\machine\110.0.1587.41'
    ;;
fixed)
    put_runtime 'quillon-webview/fixed'
    export WEBVIEW2_BROWSER_EXECUTABLE_FOLDER='C:\quillon-webview\fixed'
    ;;
too-old)
    put_runtime 'quillon-webview/old/86.0.615.0'
    register "HKEY_CURRENT_USER\\$client_state\\$stable" EBWebView 'C:\quillon-webview\old\86.0.615.0'
    ;;
client-pv)
    put_runtime 'Program Files (x86)/Microsoft/EdgeWebView/Application/120.0.2210.91'
    register "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\EdgeUpdate\\Clients\\$stable" pv 120.0.2210.91
    ;;
*)
    fail "unknown scenario $scenario"
    ;;
esac

wine "$install/quillon.exe" &
shell_pid=$!
wait_for 60 tray_shown || fail "no tray icon"

case $scenario in
per-user | per-machine | client-pv)
    window_opened
    recorded "runtime type 0 check 1" || fail "not called as an installed runtime"
    ;;
fixed)
    window_opened
    recorded "runtime type 1 check 1" || fail "not called as a fixed version runtime"
    ;;
retry)
    window_opened
    [ "$(grep -c '^runtime type 0' "$QUILLON_FAKE_WEBVIEW2_LOG")" = 2 ] || fail "not exactly one retry"
    recorded "environment failed" || fail "the first creation did not fail"
    ;;
too-old)
    wait_for 90 eval 'probe message-box >"$work/box"' || fail "no word that WebView2 is missing"
    grep -q "WebView2 Runtime is not installed" "$work/box" || fail "message: $(tr -d '\r' <"$work/box")"
    ! recorded_prefix "runtime type" || fail "a runtime older than 86.0.616.0 was used"
    probe window >/dev/null && fail "a window without a webview is left behind"
    kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended"
    wait_for 60 listening || fail "the home base did not start"
    ;;
esac
echo "1 passed, 0 failed"
