#!/bin/sh
# Runs a program of the cross build under Wine, quietly.
#
# Wine's helpers must never hold the caller's output open: a caller that reads
# to the end of it (CTest listing the tests of a program) would wait for them
# until its time-out. A wineserver started on demand, and the services a new
# Wine session starts from its first process, inherit that process's output.
# So the program writes to files of its own, which are then passed on, and a
# persistent wineserver is started detached.
wineserver -p </dev/null >/dev/null 2>&1
out=$(mktemp "${TMPDIR:-/tmp}/quillrun-wine.XXXXXX") || exit 125
err=$(mktemp "${TMPDIR:-/tmp}/quillrun-wine.XXXXXX") || exit 125
trap 'rm -f "$out" "$err"' EXIT
WINEDEBUG=${WINEDEBUG:--all} wine "$@" </dev/null >"$out" 2>"$err"
status=$?
cat "$err" >&2
cat "$out"
exit $status
