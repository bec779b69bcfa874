#!/bin/sh
# Runs a command in a private network namespace with only loopback up, so
# ports 8788-8799 are its own, and on a private D-Bus session bus, with a
# fresh XDG_RUNTIME_DIR.
set -eu
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
if [ "$(id -u)" -eq 0 ]; then
    netns="unshare -n"
else
    netns="unshare -rn"
fi
$netns sh -c 'ip link set lo up && exec dbus-run-session -- "$@"' sandbox "$@"
