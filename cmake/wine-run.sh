#!/bin/sh
# Runs a program of the cross build under Wine, quietly. With --win64 first,
# the program is 64-bit and needs a prefix that runs 64-bit programs (one
# made with WINEARCH=win64, which runs 32-bit programs too): a prefix that
# does not exist yet is made so, and a 32-bit one is refused with a message.
#
# Wine's helpers must never hold the caller's output open: a caller that reads
# to the end of it (CTest listing the tests of a program) would wait for them
# until its time-out. A wineserver started on demand, and the services a new
# Wine session starts from its first process, inherit that process's output.
# So the program writes to files of its own, which are then passed on, and a
# persistent wineserver is started detached.
if [ "${1:-}" = "--win64" ]; then
    shift
    prefix=${WINEPREFIX:-$HOME/.wine}
    if [ ! -e "$prefix/system.reg" ]; then
        export WINEARCH=win64
    elif grep -qx '#arch=win32' "$prefix/system.reg"; then
        echo "wine-run: $prefix is a 32-bit Wine prefix, which cannot run 64-bit programs;" \
            "set WINEPREFIX to one made with WINEARCH=win64" >&2
        exit 125
    fi
fi
wineserver -p </dev/null >/dev/null 2>&1
out=$(mktemp "${TMPDIR:-/tmp}/quillrun-wine.XXXXXX") || exit 125
err=$(mktemp "${TMPDIR:-/tmp}/quillrun-wine.XXXXXX") || exit 125
trap 'rm -f "$out" "$err"' EXIT
WINEDEBUG=${WINEDEBUG:--all} wine "$@" </dev/null >"$out" 2>"$err"
status=$?
cat "$err" >&2
cat "$out"
exit $status
