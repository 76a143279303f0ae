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
#
# Wine 8 fails around a program in two ways of its own, under load, and
# then the program is run once more, and the output says so (README, "Two
# commands"); anything else keeps its status:
# - Wine can crash a 32-bit process as it ends: a thread still in Wine's own
#   start-up when the process exits (GoogleTest starts one the first time a
#   test thread uses its per-thread state) is stopped by the wineserver,
#   Wine's signal handler faults in that thread, and the kernel kills the
#   wine process with SIGSEGV. A fault in the program's own code never looks
#   like that: Wine reports it as an exception (exit status 5 for an access
#   violation). So: a test program whose closing summary reported that its
#   tests passed ("[  PASSED  ]", no "[  FAILED  ]") and that was then
#   killed by SIGSEGV.
# - Wine can fail to load the program at all, and then start.exe, which it
#   falls back to, fails to start it too. So: a run whose whole output is
#   start.exe's message for that, the program having printed nothing.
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

run() {
    WINEDEBUG=${WINEDEBUG:--all} wine "$@" </dev/null >"$out" 2>"$err"
}

# The program's output, and all of the run's, without Windows line ends.
program_lines() {
    tr -d '\r' <"$out"
}
run_lines() {
    cat "$out" "$err" | tr -d '\r'
}

summary_passed() {
    program_lines | grep -q '^\[  PASSED  \] [0-9][0-9]* tests*\.$' &&
        ! program_lines | grep -q '^\[  FAILED  \]'
}

start_failed() {
    run_lines | grep -qx 'ShellExecuteEx failed: Internal error\.' &&
        ! run_lines | grep -qvx -e 'ShellExecuteEx failed: Internal error\.' -e '' \
            -e 'Application could not be started, or no application associated with the specified file\.'
}

# What went wrong in Wine, not in the program, in the run that ended with
# status $1; nothing if it was not one of Wine's own failures.
wine_failure() {
    if [ "$1" -eq 139 ] && summary_passed; then
        echo "reported its result above and was then killed by SIGSEGV in Wine's process exit" \
            "(a thread still starting)"
    elif [ "$1" -eq 1 ] && start_failed; then
        echo "was never started: Wine could not load it, and start.exe could not start it (above)"
    fi
}

run "$@"
status=$?
failure=$(wine_failure "$status")
if [ -n "$failure" ]; then
    # The first run's output goes to stderr, so the log keeps it and a reader
    # of stdout sees one result.
    cat "$err" "$out" >&2
    echo "wine-run: $1 $failure; running it once more" >&2
    run "$@"
    status=$?
fi
cat "$err" >&2
cat "$out"
exit $status
