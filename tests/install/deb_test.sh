#!/bin/sh
# The Debian package installed with dpkg into a root of its own: a
# copy-on-write overlay of this system in private mount and network
# namespaces, so the real dpkg checks the real dependencies and nothing here
# changes. `quillon --tray` from /usr/bin must start its home base and, with
# no tray host, load its window module; a later `quillon` must hand over to
# it; `dpkg -r`
# must remove the package and leave the user's data. The root's
# /usr/bin/node is the given one: Node.js 18, as Debian 12 has it.
# Usage: deb_test.sh <package.deb> <node 18>
set -eu
deb=$(realpath "$1")
node18=$(realpath "$2")

if [ "${QUILLON_DEB_TEST_INSIDE:-}" != 1 ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    userns=""
    [ "$(id -u)" -eq 0 ] || userns="-r"
    # The script is the first process of its process namespace: everything
    # started there ends with it.
    QUILLON_DEB_TEST_INSIDE=1 unshare $userns -m -n -p -f --mount-proc sh "$0" "$deb" "$node18" "$work"
    exit
fi

work=$3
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
    /usr/lib/quillon/lib/quillon-window.so /usr/lib/quillon/homebase/src/index.js \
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
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>/tmp/display >/dev/null 2>&1 &
tries=0
until [ -s /tmp/display ]; do
    tries=$((tries + 1)); [ $tries -le 100 ] || { echo "Xvfb did not start"; exit 1; }; sleep 0.1
done
export DISPLAY=:$(head -1 /tmp/display)
cd /tmp
DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1) || { echo "no session bus"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS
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
# The window comes from the package's module with the libraries its
# dependencies brought. No tray host runs here, so the window opens at once
# even with --tray; a later start shows it.
quillon >>/tmp/shell.log 2>&1 || { echo "the later start failed"; cat /tmp/shell.log; exit 1; }
tries=0
until grep -q /usr/lib/quillon/lib/quillon-window.so /proc/$shell/maps && grep -q libwebkit2gtk /proc/$shell/maps; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || { echo "the window module was not loaded"; cat /tmp/shell.log; exit 1; }
    sleep 0.2
done
EOF
in_root bash /tmp/session.sh || fail "the installed shell did not start its home base"
data=$root/root/.local/share/app.quillon.shell
[ -s "$data/.token" ] && [ -s "$data/home-base.log" ] || fail "no data in ~/.local/share/app.quillon.shell"
# The session ends before the removal: every process but this one.
for entry in /proc/[0-9]*; do
    [ "${entry#/proc/}" -eq 1 ] || kill "${entry#/proc/}" 2>/dev/null
done
sleep 1

in_root dpkg -r quillon || fail "dpkg -r failed"
for path in /usr/bin/quillon /usr/lib/quillon /usr/share/applications/app.quillon.shell.desktop \
    /usr/share/icons/hicolor/48x48/apps/app.quillon.shell.png /usr/share/man/man1/quillon.1.gz; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is left after dpkg -r"
done
[ -s "$data/.token" ] && [ -s "$data/.env" ] && [ -s "$data/home-base.log" ] ||
    fail "dpkg -r removed the user's data"
echo "1 passed, 0 failed"
