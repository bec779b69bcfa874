#!/bin/bash
# Runs one test alone in a PID namespace with a /tmp of its own, and ends it
# at a deadline: everything it started (Xvfb, the Wine session, node, the
# shell) ends with it. CTest kills only the process it started when a test
# passes its TIMEOUT; that ends this script's parent, --kill-child then ends
# the namespace's first process, and the kernel every other one. Set the
# deadline below the TIMEOUT, so that a test that hangs says what it was
# waiting for: the processes still running are listed.
# A private /tmp keeps display numbers, Wine's server sockets and lock files
# apart from other tests and other users of the machine.
# Usage: contain.sh <deadline in seconds> <command...>
# QUILLON_CONTAIN_DEADLINE, when set, replaces the deadline given: the
# emulator of the discovered GoogleTest tests gives all of them the same one.
set -u

if [ "${1-}" != --inside ]; then
    # Outside a user namespace only root may make the others.
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    exec unshare "${userns[@]}" --pid --fork --kill-child --mount-proc "$0" --inside "$@"
fi

deadline=${QUILLON_CONTAIN_DEADLINE:-$2}
shift 2
# A checkout or build folder under /tmp would vanish under the new /tmp:
# each is bound back at its own path.
kept=()
top=$(cd "$(dirname "$0")/.." && pwd -P)
here=$(pwd -P)
case "$top/" in /tmp/?*) kept+=("$top") ;; esac
case "$here/" in "$top"/*) ;; /tmp/?*) kept+=("$here") ;; esac
handles=()
for dir in "${kept[@]}"; do
    exec {handle}<"$dir" || exit 1
    handles+=("$handle")
done
mount -t tmpfs -o mode=1777 test-tmp /tmp || exit 1
for i in "${!kept[@]}"; do
    mkdir -p "${kept[$i]}" && mount --no-canonicalize --bind "/proc/self/fd/${handles[$i]}" "${kept[$i]}" || exit 1
    exec {handles[$i]}<&-
done

"$@" &
test_pid=$!
sleep "$deadline" &
timer=$!
wait -n -p ended "$test_pid" "$timer"
status=$?
if [ "$ended" = "$timer" ]; then
    echo "TIMEOUT: still running after $deadline s:"
    ps -e --forest -o pid,etimes,stat,wchan:24,args
    status=124
fi
# As the namespace's first process, -1 reaches every other one in it. Jobs
# disowned first are killed without a word from bash.
disown -a
kill -KILL -1 2>/dev/null
exit "$status"
