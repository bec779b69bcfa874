#!/bin/sh
# The Debian package installed with dpkg into a root of its own: a
# copy-on-write overlay of this system in private mount and network
# namespaces, so the real dpkg checks the real dependencies and nothing here
# changes. `quillon --tray` from /usr/bin must start its home base, and a
# later `quillon` must have it start its window program. A newer package
# installed under a running `quillon --tray` (the same one restamped: another
# version and build id) must, on "Open Quillon", leave one shell, of the new
# build, with its window shown and one home base. `dpkg -r` must remove the
# package and leave the user's data. The root's /usr/bin/node is the given
# one: Node.js 18, as Debian 12 has it; a stand-in panel's
# StatusNotifierWatcher shows the tray.
# Usage: deb_test.sh <package.deb> <node 18> <desktop_services>
set -eu
deb=$(realpath "$1")
node18=$(realpath "$2")
services=$(realpath "$3")

if [ "${QUILLON_DEB_TEST_INSIDE:-}" != 1 ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="-r"
    # The script is the first process of its process namespace: everything
    # started there ends with it.
    QUILLON_DEB_TEST_INSIDE=1 unshare $userns -m -n -p -f --mount-proc sh "$0" "$deb" "$node18" "$services" "$work"
    exit
fi

work=$4
root=$work/root
mount -t tmpfs tmpfs "$work"
mkdir -p "$work/upper" "$work/scratch" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/root"
cp "$deb" "$root/tmp/quillon.deb"
cp "$services" "$root/tmp/desktop_services"

# The newer package: this one with a later version, and another build id in
# both halves of the shell.
mkdir "$work/newer"
dpkg-deb -R "$deb" "$work/newer"
stamp=$(grep -ao -m1 'quillon-build-[0-9a-f]\{16\}' "$work/newer/usr/lib/quillon/quillon" | head -1)
newer_stamp=quillon-build-$(printf %s "${stamp#quillon-build-}" | tr 0123456789abcdef fedcba9876543210)
for file in usr/lib/quillon/quillon usr/lib/quillon/lib/quillon-window; do
    perl -pi -e "s/$stamp/$newer_stamp/g" "$work/newer/$file"
    grep -q "$newer_stamp" "$work/newer/$file" || { echo "FAIL: $file carries no build stamp"; exit 1; }
done
sed -i 's/^Version: .*/&+newer1/' "$work/newer/DEBIAN/control"
(cd "$work/newer" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/newer" "$root/tmp/quillon-newer.deb" >/dev/null
printf %s "$newer_stamp" >"$root/tmp/newer-stamp"
rm -f "$root/usr/bin/node"
cp "$node18" "$root/usr/bin/node"
ip link set lo up

fail() {
    echo "FAIL: $*"
    exit 1
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }

[ ! -e "$root/usr/lib/quillon" ] || fail "quillon is already installed on this system"
in_root dpkg -i /tmp/quillon.deb || fail "dpkg -i failed"
for path in /usr/bin/quillon /usr/lib/quillon/quillon /usr/lib/quillon/node/node \
    /usr/lib/quillon/lib/quillon-window /usr/lib/quillon/homebase/src/index.js \
    /usr/lib/quillon/homebase/bin/relay-pair \
    /usr/share/applications/app.quillon.shell.desktop /usr/share/icons/hicolor/48x48/apps/app.quillon.shell.png \
    /usr/share/icons/hicolor/scalable/apps/app.quillon.shell.svg /usr/share/man/man1/quillon.1.gz; do
    [ -e "$root$path" ] || fail "$path is missing"
done

# The shell on a virtual display and a session bus, as a user would start it.
cat >"$root/tmp/session.sh" <<'EOF'
#!/bin/sh
set -u
listening() { (exec 3<>/dev/tcp/127.0.0.1/8788) 2>/dev/null; }
window_process() {
    for pid in $(pgrep -P "$shell"); do
        [ "$(readlink /proc/$pid/exe)" = /usr/lib/quillon/lib/quillon-window ] && echo $pid
    done
}
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>/tmp/display >/dev/null 2>&1 &
tries=0
until [ -s /tmp/display ]; do
    tries=$((tries + 1)); [ $tries -le 100 ] || { echo "Xvfb did not start"; exit 1; }; sleep 0.1
done
export DISPLAY=:$(head -1 /tmp/display)
cd /tmp
DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1) || { echo "no session bus"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS
/tmp/desktop_services >/tmp/services.log 2>&1 &
tries=0
until grep -q ready /tmp/services.log; do
    tries=$((tries + 1)); [ $tries -le 100 ] || { echo "no StatusNotifierWatcher"; exit 1; }; sleep 0.1
done
quillon --tray >/tmp/shell.log 2>&1 &
shell=$!
tries=0
until listening; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "no home base on 8788"; cat /tmp/shell.log; exit 1; }
    sleep 0.2
done
# The home base is the package's: node through its link, from its folder.
ours=no
for pid in $(pgrep -x node); do
    [ "$(readlink /proc/$pid/cwd)" = /usr/lib/quillon/homebase ] &&
        tr '\0' ' ' </proc/$pid/cmdline | grep -q '/usr/lib/quillon/node/node src/index.js' && ours=yes
done
[ $ours = yes ] || { echo "the home base is not the package's:"; ps -eo pid,args; exit 1; }
# The window, asked for by a later start, comes from the package's window
# program with the libraries its dependencies brought; the shell maps none.
[ -z "$(window_process)" ] || { echo "a window process before a window"; exit 1; }
quillon >>/tmp/shell.log 2>&1 || { echo "the later start failed"; cat /tmp/shell.log; exit 1; }
tries=0
until [ -n "$(window_process)" ] && grep -q libwebkit2gtk /proc/$(window_process)/maps; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { echo "the window program did not start"; cat /tmp/shell.log; exit 1; }
    sleep 0.2
done
grep -q 'libgtk-3\|libwebkit2gtk' /proc/$shell/maps && { echo "the shell maps the toolkit"; exit 1; }
quillon --quit || { echo "--quit failed"; exit 1; }

# An upgrade under a shell that sits in the tray, with no window process.
quillon --tray >>/tmp/shell.log 2>&1 &
shell=$!
tries=0
until listening; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "no home base on 8788 before the upgrade"; cat /tmp/shell.log; exit 1; }
    sleep 0.2
done
dpkg -i /tmp/quillon-newer.deb >/dev/null || { echo "the newer package did not install"; exit 1; }
# "Open Quillon", chosen in the panel's menu.
owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner app.quillon.shell | sed -n "s/^('\(.*\)',)$/\1/p")
item=$(gdbus call --session --dest "$owner" --object-path /StatusNotifierItem/menu \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -o "([0-9]*, {'label': <'Open Quillon'>" | tr -dc 0-9)
[ -n "$item" ] || { echo "no \"Open Quillon\" in the tray menu"; exit 1; }
gdbus call --session --timeout 5 --dest "$owner" --object-path /StatusNotifierItem/menu \
    --method com.canonical.dbusmenu.Event -- "$item" clicked '<int32 0>' 0 >/dev/null 2>&1 || true
newer=$(cat /tmp/newer-stamp)
homebases() { for pid in $(pgrep -x node); do [ "$(readlink /proc/$pid/cwd)" = /usr/lib/quillon/homebase ] && echo $pid; done; }
tries=0
until [ "$(readlink /proc/$shell/exe)" = /usr/lib/quillon/quillon ] && grep -q "$newer" /proc/$shell/exe &&
    xdotool search --onlyvisible --name '^Quillon$' >/dev/null && [ "$(homebases | wc -l)" = 1 ] && listening; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "no window of the new build after the upgrade"; cat /tmp/shell.log; ps -eo pid,args; exit 1; }
    sleep 0.2
done
[ "$(pgrep -x quillon | wc -l)" = 1 ] || { echo "more than one shell:"; ps -eo pid,args; exit 1; }
grep -q "$newer" /proc/$(window_process)/exe || { echo "the window process is not of the new build"; exit 1; }
EOF
in_root bash /tmp/session.sh || fail "the installed shell did not start, or was not upgraded under itself"
data=$root/root/.local/share/app.quillon.shell
[ -s "$data/.token" ] && [ -s "$data/home-base.log" ] || fail "no data in ~/.local/share/app.quillon.shell"
# The session ends before the removal: every process but this one.
for entry in /proc/[0-9]*; do
    [ "${entry#/proc/}" -eq 1 ] || kill "${entry#/proc/}" 2>/dev/null || true
done
# True while a process other than this one runs (zombies wait for this one).
others_run() {
    for entry in /proc/[0-9]*; do
        [ "${entry#/proc/}" -ne 1 ] || continue
        read -r stat 2>/dev/null <"$entry/stat" || continue
        case ${stat##*) } in Z*) continue ;; esac
        return 0
    done
    return 1
}
tries=0
while others_run; do
    tries=$((tries + 1)); [ $tries -le 100 ] || fail "the session still runs 10 s after it was ended"; sleep 0.1
done

in_root dpkg -r quillon || fail "dpkg -r failed"
for path in /usr/bin/quillon /usr/lib/quillon /usr/share/applications/app.quillon.shell.desktop \
    /usr/share/icons/hicolor/48x48/apps/app.quillon.shell.png /usr/share/man/man1/quillon.1.gz; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is left after dpkg -r"
done
[ -s "$data/.token" ] && [ -s "$data/.env" ] && [ -s "$data/home-base.log" ] ||
    fail "dpkg -r removed the user's data"
echo "1 passed, 0 failed"
