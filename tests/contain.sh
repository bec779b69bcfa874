#!/bin/bash
# Runs one test alone in a PID namespace and a network namespace with only
# loopback up, with a /tmp of its own, and ends it at a deadline: everything
# it started (Xvfb, the Wine session, node, the shell) ends with it. Its ports
# (8788-8799), X displays and abstract sockets are its own, so contained
# tests run side by side. CTest kills only the process it started when a test
# passes its TIMEOUT; that ends this script's parent, --kill-child then ends
# the namespace's first process, and the kernel every other one. Set the
# deadline below the TIMEOUT, so that a test that hangs says what it was
# waiting for: the processes still running are listed.
# A private /tmp keeps display numbers, Wine's server sockets and lock files
# apart from other tests and other users of the machine.
# Usage: contain.sh <deadline in seconds> <command...>
# QUILLON_CONTAIN_DEADLINE, when set, replaces the deadline given: the
# emulator of the discovered GoogleTest tests gives all of them the same one.
# QUILLON_CONTAIN_PRIVATE, when set, names folders (separated by ':') that
# the test sees as they are but whose changes stay its own, as a shared Wine
# prefix: each is overlaid by a copy-on-write layer in the private /tmp.
set -u

if [ "${1-}" != --inside ]; then
    # Outside a user namespace only root may make the others.
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    exec unshare "${userns[@]}" --pid --net --fork --kill-child --mount-proc "$0" --inside "$@"
fi
ip link set lo up || exit 1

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
# An overlay needs a /tmp that keeps extended attributes in a user
# namespace, which older kernels' tmpfs does not: then a copy stands in.
layers=0
IFS=: read -ra private <<<"${QUILLON_CONTAIN_PRIVATE-}"
for dir in "${private[@]}"; do
    [ -d "$dir" ] || { echo "contain.sh: no folder $dir to overlay"; exit 1; }
    layers=$((layers + 1))
    layer=/tmp/.contain-layer-$layers
    mkdir -p "$layer/upper" "$layer/work" || exit 1
    if ! mount -t overlay contain-private -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir" 2>/dev/null; then
        cp -a "$dir/." "$layer/upper" && mount --bind "$layer/upper" "$dir" || exit 1
    fi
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
