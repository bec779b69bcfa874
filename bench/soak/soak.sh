#!/bin/bash
# Kills the home base of the real shell again and again, each time waiting
# until the shell has relaunched it and the new one listens, and reports the
# shell's descriptors (handles under Wine), threads, memory, children and
# zombies at cycles 0, 10, the one halfway from 10 to the last, every 100th
# and the last. Exits 1 when the descriptors or handles, threads, children or
# zombies grew both from cycle 10 to halfway and from there to the end: after
# the first few relaunches nothing should pile up. What grows once is no pile:
# under Wine the main window that the first restart opens brings two events
# and a second handle of the UI thread, made once on first need, which under
# load came after cycle 10; from then on the count held through every kill
# and restart.
#
#   soak.sh linux <linux build dir> <cycles>      the GTK shell from <dir>/stage, started
#                                                 --tray; run it inside tests/gtk/sandbox.sh
#   soak.sh wine <windows build dir> <cycles>     quillon.exe of <dir>/tests/win32/install with
#                                                 <dir>/bench/soak_probe.exe, in the Wine prefix
#                                                 <dir>/wineprefix-gui; run it in a private
#                                                 network namespace
#
# Each figure is the least of five samples 200 ms apart, so that a thread or
# descriptor living for a moment is not taken for growth. Every wait has a
# deadline, and the whole run ends after 120 s plus 10 s (Linux) or 20 s
# (Wine) per cycle, and for every fifth as much again, at the latest, leaving
# nothing running.
set -u
platform=${1-}
build=${2-}
cycles=${3-}
if [[ ! $platform =~ ^(linux|wine)$ || -z $build || ! $cycles =~ ^[0-9]+$ || $cycles -lt 12 ]]; then
    echo "usage: soak.sh linux|wine <build dir> <cycles, at least 12>" >&2
    exit 2
fi
build=$(cd "$build" && pwd) || exit 2
repo=$(cd "$(dirname "$0")/../.." && pwd)
port=8788

work=$(mktemp -d)
xvfb_pid=
shell_pid=
data_dir=
finish() {
    local code=$?
    trap - EXIT INT TERM
    {
        if [ "$platform" = linux ]; then
            local bases=
            [ -n "$shell_pid" ] && bases=$(home_bases)
            [ -n "$shell_pid" ] && kill -KILL "$shell_pid" && wait "$shell_pid"
            for pid in $bases; do kill -KILL "$pid"; done
        else
            [ -n "$shell_pid" ] && kill -KILL "$shell_pid" && wait "$shell_pid"
            # Ends every process of this private prefix: the shell's home base too.
            wineserver -k
        fi
        [ -n "$xvfb_pid" ] && kill "$xvfb_pid" && wait "$xvfb_pid"
    } 2>/dev/null
    rm -rf "$work"
    exit $code
}
trap finish EXIT
trap 'echo "soak: stopped by a signal"; exit 1' INT TERM

# Under Wine, the tray menu clicked as a user does it: choose <position>. The
# helpers defined below take the place of the file's own of the same name.
if [ "$platform" = wine ]; then . "$repo/tests/win32/wine_gui.sh"; fi

# The shell relaunches at once only five home bases in a row that ended before
# they had listened for 60 s, then slows down; "Restart mission control" starts
# the count again. So every fifth relaunched one is restarted from the tray
# menu, as a user does: on Linux over D-Bus, as a panel does; under Wine with a
# click on the icon and one in its menu. There the first restart also opens
# the main window, which a --tray start leaves closed, so the figures from
# cycle 10 on are the shell's with its window. The times per cycle leave the
# restarts out.
if [ "$platform" = linux ]; then
    run_limit=$((120 + 10 * (cycles + cycles / 5)))
else
    run_limit=$((120 + 20 * (cycles + cycles / 5)))
fi
run_deadline=$((SECONDS + run_limit))

fail() {
    echo "FAIL: $*"
    if [ -s "$work/shell.err" ]; then
        echo "--- shell standard error"
        tail -n 40 "$work/shell.err"
    fi
    if [ -s "$data_dir/home-base.log" ]; then
        echo "--- end of home-base.log"
        tail -n 20 "$data_dir/home-base.log"
    fi
    exit 1
}

# await <seconds> <what> <command...>: polls every 0.1 s until the command
# succeeds; fails saying what it waited for when the time or the run is up.
await() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    local limit="after $seconds s"
    if [ $run_deadline -lt $deadline ]; then
        deadline=$run_deadline
        limit="at the run's limit of $run_limit s"
    fi
    until "$@"; do
        [ $SECONDS -ge $deadline ] && fail "timed out $limit waiting for $what"
        sleep 0.1
    done
}

listening() { (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; }
closed() { ! listening; }

# "<children> <zombies>" of the shell's own (Unix) process.
unix_children() {
    local stat line fields children=0 zombies=0
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        read -ra fields <<<"${line##*) }"
        [ "${fields[1]}" = "$shell_pid" ] || continue
        if [ "${fields[0]}" = Z ]; then
            zombies=$((zombies + 1))
        else
            children=$((children + 1))
        fi
    done
    echo "$children $zombies"
}

# The least of each column over five samples of `sample`, 200 ms apart.
least_of_five() {
    local i j least=() now
    for i in 1 2 3 4 5; do
        [ $i -gt 1 ] && sleep 0.2
        read -ra now <<<"$("$@")" || return 1
        [ ${#now[@]} -gt 0 ] || return 1
        for j in "${!now[@]}"; do
            if [ -z "${least[j]-}" ] || [ "${now[j]}" -lt "${least[j]}" ]; then least[j]=${now[j]}; fi
        done
    done
    echo "${least[*]}"
}

# ---- Linux: the staged GTK shell -------------------------------------------

stage=$build/stage
node_exe=$stage/node/node

# The live home bases: children of the shell running the bundled node.
home_bases() {
    local stat line fields
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        read -ra fields <<<"${line##*) }"
        if [ "${fields[1]}" != "$shell_pid" ] || [ "${fields[0]}" = Z ]; then continue; fi
        [ "$(readlink "${stat%/stat}/exe" 2>/dev/null)" = "$node_exe" ] && echo "${stat//[^0-9]/}"
    done
}

# "<fds> <threads> <rss kB> <anon kB> <children> <zombies>"
linux_sample() {
    local fds threads="" rss="" anon="" key value rest
    fds=$(find "/proc/$shell_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    while read -r key value rest; do
        case $key in
        Threads:) threads=$value ;;
        VmRSS:) rss=$value ;;
        RssAnon:) anon=$value ;;
        esac
    done <"/proc/$shell_pid/status" || return 1
    echo "$fds $threads $rss $anon $(unix_children)"
}

# A new home base other than $1 listening.
relaunched_linux() {
    local bases
    bases=$(home_bases)
    [ -n "$bases" ] && ! grep -qx -- "$1" <<<"$bases" && listening
}

start_linux() {
    [ -x "$stage/quillon" ] || fail "no shell at $stage/quillon: build the linux preset"
    mkdir -p "$work/home" "$work/data" "$work/cache" "$work/config"
    export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
    data_dir=$XDG_DATA_HOME/app.quillon.shell
    unset WAYLAND_DISPLAY
    start_display
    "$stage/quillon" --tray 2>"$work/shell.err" &
    shell_pid=$!
    await 90 "the first home base to listen on 127.0.0.1:$port" relaunched_linux none
}

# Kills the one home base and waits until the shell has relaunched it.
cycle_linux() {
    local bases
    bases=$(home_bases)
    [ "$(wc -w <<<"$bases")" = 1 ] || fail "expected one home base, found: ${bases:-none}"
    kill -KILL "$bases"
    await 30 "a home base other than $bases (killed) to listen on 127.0.0.1:$port" relaunched_linux "$bases"
}

# The tray's menu on the session bus, as a panel finds it: "<bus name> <menu
# path>" of the shell's StatusNotifierItem, which with no watcher on the bus
# is only on the shell's own connection.
tray_menu() {
    local reply names name pid menu
    reply=$(timeout 20 gdbus call --session --dest org.freedesktop.DBus --object-path / \
        --method org.freedesktop.DBus.ListNames) || return 1
    mapfile -t names < <(grep -oE ':[0-9]+\.[0-9]+' <<<"$reply")
    for name in "${names[@]}"; do
        pid=$(timeout 20 gdbus call --session --dest org.freedesktop.DBus --object-path / \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null)
        [ "$pid" = "(uint32 $shell_pid,)" ] || continue
        menu=$(timeout 20 gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
            --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu 2>/dev/null) || continue
        menu=$(grep -oP "objectpath '\K[^']+" <<<"$menu") || continue
        echo "$name $menu"
        return 0
    done
    return 1
}

menu=
find_tray_menu() { menu=$(tray_menu); }

# Clicks "Restart mission control" in the tray menu as a panel does when the
# user picks it, and waits until the shell has replaced its home base.
restart_linux() {
    local bases layout id
    bases=$(home_bases)
    [ "$(wc -w <<<"$bases")" = 1 ] || fail "expected one home base, found: ${bases:-none}"
    [ -n "$menu" ] || await 30 "the shell's tray menu on the session bus" find_tray_menu
    layout=$(timeout 20 gdbus call --session --dest "${menu% *}" --object-path "${menu#* }" \
        --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]') || fail "could not read the tray menu"
    id=$(grep -oP "\(\K[0-9]+(?=, \{[^}]*'label': <'Restart mission control'>)" <<<"$layout") ||
        fail "no \"Restart mission control\" in the tray menu: $layout"
    timeout 20 gdbus call --session --dest "${menu% *}" --object-path "${menu#* }" \
        --method com.canonical.dbusmenu.Event -- "$id" clicked '<int32 0>' "$(date +%s)" >/dev/null ||
        fail "could not click \"Restart mission control\""
    await 30 "a home base other than $bases to listen on 127.0.0.1:$port after the restart" relaunched_linux "$bases"
}

# ---- Wine: quillon.exe of the test installation ----------------------------

install=$build/tests/win32/install
soak_probe_exe=$build/bench/soak_probe.exe
win32_probe_exe=$build/tests/win32/win32_probe.exe

soak_probe() { timeout 60 wine "$soak_probe_exe" "$@" 2>>"$work/probe.err" | tr -d '\r'; }
# For the tray menu clicks of wine_gui.sh.
probe() { timeout 60 wine "$win32_probe_exe" "$@" 2>>"$work/probe.err"; }

# "<handles> <threads> <working set kB> <private kB> <children> <zombies>": all
# but the Unix zombies are Windows' view of quillon.exe.
wine_sample() {
    local line
    line=$(soak_probe stats quillon.exe) || return 1
    [[ $line =~ handles=([0-9]+)\ threads=([0-9]+)\ working_set_kb=([0-9]+)\ private_kb=([0-9]+)\ children=([0-9]+) ]] ||
        return 1
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]} ${BASH_REMATCH[5]}" \
        "$(least_of_five unix_children | cut -d' ' -f2)"
}

start_wine() {
    [ -e "$install/quillon.exe" ] || fail "no test installation at $install: build the windows preset"
    [ -e "$soak_probe_exe" ] && [ -e "$win32_probe_exe" ] ||
        fail "no $soak_probe_exe or $win32_probe_exe: build the windows preset"
    export WINEPREFIX=$build/wineprefix-gui WINEDEBUG=-all
    data_dir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/app.quillon.shell
    # The prefix is created on first use, before there is a display to show
    # anything on.
    env -u DISPLAY timeout $((run_deadline - SECONDS)) "$repo/scripts/wine-run" cmd /c exit >/dev/null 2>&1 ||
        fail "could not prepare the Wine prefix $WINEPREFIX"
    start_display
    wineserver -k 2>/dev/null
    timeout 60 wineserver -w || fail "the prefix's wineserver did not end"
    rm -rf "$data_dir"
    "$repo/scripts/wine-run" "$install/quillon.exe" --tray 2>"$work/shell.err" &
    shell_pid=$!
    await 120 "the first home base to listen on 127.0.0.1:$port" listening
}

cycle_wine() {
    local killed
    killed=$(soak_probe kill quillon.exe node.exe) || fail "could not end the home base: $(tail -n 3 "$work/probe.err")"
    [ "$(wc -w <<<"$killed")" = 1 ] || fail "expected one home base, ended: $killed"
    await 10 "127.0.0.1:$port to close after node.exe $killed ended" closed
    await 40 "a new home base to listen on 127.0.0.1:$port after node.exe $killed ended" listening
}

# A home base other than $1 listening.
relaunched_wine() {
    local bases
    bases=$(soak_probe children quillon.exe node.exe 2>/dev/null)
    [ -n "$bases" ] && ! grep -qx -- "$1" <<<"$bases" && listening
}

# Clicks "Restart mission control" in the tray menu and waits until the shell
# has replaced its home base.
restart_wine() {
    local bases
    bases=$(soak_probe children quillon.exe node.exe) || fail "could not list the home bases"
    [ "$(wc -w <<<"$bases")" = 1 ] || fail "expected one home base, found: $bases"
    choose 3
    await 40 "a home base other than node.exe $bases to listen on 127.0.0.1:$port after the restart" \
        relaunched_wine "$bases"
}

# ---- The run ----------------------------------------------------------------

start_display() {
    exec 5>"$work/display"
    Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    exec 5>&-
    await 20 "Xvfb to choose a display" test -s "$work/display"
    DISPLAY=:$(head -n 1 "$work/display")
    export DISPLAY
}

if [ "$platform" = linux ]; then
    start_linux
    sample() { least_of_five linux_sample; }
    heading="fds threads rss_kB anon_kB children zombies"
    shell_name="shell $shell_pid ($stage/quillon --tray)"
else
    start_wine
    sample() { wine_sample; }
    heading="handles threads working_set_kB private_kB children zombies"
    shell_name="quillon.exe --tray (Unix pid $shell_pid) of $install"
fi
read -ra names <<<"$heading"
echo "soak: $platform, $shell_name; $cycles cycles of killing the home base and waiting until the relaunched one listens"
printf '%6s' cycle
printf ' %12s' "${names[@]}" "s/cycle"
printf '\n'

checkpoint() {
    local cycle=$1 seconds=$2 figures
    read -ra figures <<<"$(sample)"
    [ ${#figures[@]} = ${#names[@]} ] || fail "could not read the shell's figures at cycle $cycle"
    printf '%6d' "$cycle"
    printf ' %12s' "${figures[@]}" "$seconds"
    printf '\n'
    [ "$cycle" = 10 ] && baseline=("${figures[@]}")
    [ "$cycle" = "$halfway" ] && middle=("${figures[@]}")
    last=("${figures[@]}")
}

halfway=$(((10 + cycles) / 2))

checkpoint 0 -
started=$SECONDS
since=0
for ((cycle = 1; cycle <= cycles; cycle++)); do
    "cycle_$platform"
    if [ $cycle = 10 ] || [ $cycle = $halfway ] || [ $((cycle % 100)) = 0 ] || [ $cycle = "$cycles" ]; then
        checkpoint $cycle "$(awk -v s=$((SECONDS - started)) -v n=$((cycle - since)) 'BEGIN { printf "%.1f", s / n }')"
        started=$SECONDS
        since=$cycle
    fi
    if [ $((cycle % 5)) = 0 ] && [ $cycle -lt "$cycles" ]; then
        pausing=$SECONDS
        "restart_$platform"
        started=$((started + SECONDS - pausing))
    fi
done

grown=
# Memory is reported, not judged.
for column in 0 1 4 5; do
    if [ "${middle[column]}" -gt "${baseline[column]}" ] && [ "${last[column]}" -gt "${middle[column]}" ]; then
        grown+=" ${names[column]} ${baseline[column]} -> ${middle[column]} -> ${last[column]};"
    fi
done
if [ -n "$grown" ]; then
    echo "FAIL: growth from cycle 10 to $halfway and on to $cycles:$grown"
    exit 1
fi
echo "nothing piled up after cycle 10 in ${names[0]}, threads, children or zombies; $SECONDS s in all"
