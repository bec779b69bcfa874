#!/bin/sh
# Size of the stripped, statically linked quillon.exe of a Windows build.
# Usage: bench/windows_size.sh [build dir, default build/windows]
# Prints "quillon.exe <bytes> bytes (<MiB> MiB, goal <= 1.5 MiB)" and fails
# above the goal.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/windows}
exe=$build/stage/quillon.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Release builds are linked stripped already; strip again so that any build
# type is measured the same way.
x86_64-w64-mingw32-strip --strip-all -o "$work/quillon.exe" "$exe"
bytes=$(wc -c <"$work/quillon.exe")
goal=$((3 * 1024 * 1024 / 2))
echo "quillon.exe $bytes bytes ($(awk "BEGIN{printf \"%.2f\", $bytes/1048576}") MiB, goal <= 1.5 MiB)"
[ "$bytes" -le "$goal" ]
