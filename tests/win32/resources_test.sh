#!/bin/bash
# Reads the resources back from the built quillon.exe: the icon group, the
# version information, the manifest and the embedded page; and checks that it
# is a GUI program that needs no DLL from the compiler.
# Usage: resources_test.sh <quillon.exe> <resources/index.html> <objdump>
set -u
exe=$1
page=$2
objdump=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
check() {  # check <description> <command...>
    local what=$1
    shift
    if "$@"; then
        passes=$((passes + 1))
    else
        echo "FAIL: $what"
        failures=$((failures + 1))
    fi
}

# A UTF-16LE regular expression for grep -P.
u16() { printf '%s' "$1" | sed 's/./&\\x00/g'; }
# The key, NUL, optional padding, then the value, NUL: one string of the table.
has_version_string() { LC_ALL=C grep -qaP "$(u16 "$1")\\x00\\x00(\\x00\\x00)?$(u16 "$2")\\x00\\x00" "$work/version"; }

wrestool -l "$exe" >"$work/list"

# The icon group 32512: eight images, 32 bits per pixel, each stored as PNG;
# 20 and 40 are the notification area's at 125 % and 250 %.
check "icon group 32512 exists" grep -q -- "--type=14 --name=32512 " "$work/list"
wrestool -x -t14 -n32512 "$exe" -o "$work/group.ico"
icotool -l "$work/group.ico" >"$work/icons"
sizes=$(sed -n 's/.*--width=\([0-9]*\) .*/\1/p' "$work/icons" | sort -n | tr '\n' ' ')
check "eight icon sizes, got: $sizes" test "$sizes" = "16 20 24 32 40 48 64 256 "
check "every icon image is 32 bits per pixel" test "$(grep -c -- '--bit-depth=32' "$work/icons")" = 8
for id in $(sed -n 's/^--type=3 --name=\([0-9]*\) .*/\1/p' "$work/list"); do
    wrestool -x --raw -t3 -n"$id" "$exe" -o "$work/image$id"
    check "icon image $id is a PNG" test "$(head -c 8 "$work/image$id" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
done
check "eight icon images" test "$(grep -c -- '^--type=3 ' "$work/list")" = 8

# Version information: 0.1.0.0 in the fixed part, a language-neutral Unicode
# string table, and the neutral translation.
wrestool -x --raw -t16 "$exe" -o "$work/version"
fixed=$(od -An -tx1 -v "$work/version" | tr -d ' \n' | grep -o 'bd04effe.\{64\}')
check "fixed file and product version 0.1.0.0" test "${fixed:16:32}" = 01000000000000000100000000000000
check "string table 000004b0" env LC_ALL=C grep -qaP "(?s)$(u16 StringFileInfo)\\x00\\x00.{6}$(u16 000004b0)\\x00\\x00" "$work/version"
check "CompanyName" has_version_string "CompanyName" "Quillon Labs"
check "FileDescription" has_version_string "FileDescription" "Quillon"
check "FileVersion" has_version_string "FileVersion" "0.1.0"
check "ProductName" has_version_string "ProductName" "Quillon"
check "ProductVersion" has_version_string "ProductVersion" "0.1.0"
check "translation 0x0000, 1200" env LC_ALL=C grep -qaP "$(u16 Translation)\\x00\\x00(\\x00\\x00)?\\x00\\x00\\xb0\\x04" "$work/version"

# The manifest: the Common Controls 6 dependency and nothing else.
wrestool -x --raw -t24 -n1 "$exe" -o "$work/manifest"
check "manifest names Common Controls 6.0.0.0" \
    grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$work/manifest"
check "manifest has one dependency and no other settings" \
    test "$(grep -c '<dependency>' "$work/manifest")" = 1 -a -z "$(grep -E 'trustInfo|compatibility|application|dpiAware' "$work/manifest")"
check "one manifest" test "$(grep -c -- '^--type=24 ' "$work/list")" = 1

# The page /index.html, gzip-compressed.
wrestool -x --raw -t10 -n/INDEX.HTML "$exe" -o "$work/index.html.gz"
check "embedded page is stored compressed" gzip -t "$work/index.html.gz"
check "embedded page unpacks to resources/index.html" cmp -s <(gzip -dc "$work/index.html.gz") "$page"

# GUI subsystem; static, so only system DLLs are imported.
"$objdump" -p "$exe" >"$work/headers"
check "GUI subsystem" grep -q 'Subsystem.*(Windows GUI)' "$work/headers"
unexpected=$(sed -n 's/.*DLL Name: //p' "$work/headers" | grep -viE '^(advapi32|gdi32|kernel32|msvcrt|ole32|shell32|user32|ws2_32|shlwapi|comctl32|bcrypt|userenv|oleaut32|iphlpapi)\.dll$')
check "no compiler runtime DLLs, got: $unexpected" test -z "$unexpected"

echo "$passes passed, $failures failed"
test "$failures" = 0
