#!/bin/sh
# What cmake/wine-run.sh does when the program ends in each way Wine can end
# it: only a run whose summary reported a pass and that was then killed by
# SIGSEGV (Wine's own exit failing), or one that Wine never started, is run
# once more, and it says so.
# Usage: WineRunTest.sh path/to/wine-run.sh
runner=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/quillrun-wine-run-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# A fake wine: prints the output named by $FAKE_FIRST on its first run and by
# $FAKE_LATER on later ones ("<output> <status>"), with Windows line ends,
# and ends with that status, dying of SIGSEGV for 139 as Wine's crash does.
cat >"$work/wine" <<'FAKE'
#!/bin/sh
runs=$(($(cat "$FAKE_RUNS") + 1))
echo "$runs" >"$FAKE_RUNS"
if [ "$runs" -eq 1 ]; then set -- $FAKE_FIRST; else set -- $FAKE_LATER; fi
run='[ RUN      ] Suite.Case\r\n'
case $1 in
pass) printf "$run"'[       OK ] Suite.Case (0 ms)\r\n[  PASSED  ] 1 test.\r\n' ;;
skip) printf "$run"'[  SKIPPED ] Suite.Case (0 ms)\r\n[  PASSED  ] 0 tests.\r\n'
      printf '[  SKIPPED ] 1 test, listed below:\r\n[  SKIPPED ] Suite.Case\r\n' ;;
fail) printf "$run"'[  FAILED  ] Suite.Case (0 ms)\r\n[  PASSED  ] 0 tests.\r\n'
      printf '[  FAILED  ] 1 test, listed below:\r\n[  FAILED  ] Suite.Case\r\n' ;;
none) printf "$run" ;;
nostart | notfound)
      # start.exe's message, line ends as it writes them.
      [ "$1" = nostart ] && reason='Internal error' || reason='File not found'
      printf 'Application could not be started, or no application associated with the specified file.\n'
      printf 'ShellExecuteEx failed: %s.\r\n\n' "$reason" ;;
esac
if [ "$2" -eq 139 ]; then kill -s SEGV $$; fi
exit "$2"
FAKE
printf '#!/bin/sh\n' >"$work/wineserver"
chmod +x "$work/wine" "$work/wineserver"

failures=0
# check <case> <first run> <later runs> <status> <runs> <notice: yes|no>
check() {
    echo 0 >"$work/runs"
    PATH="$work:$PATH" FAKE_RUNS="$work/runs" FAKE_FIRST=$2 FAKE_LATER=$3 \
        sh "$runner" program.exe >"$work/stdout" 2>"$work/stderr"
    status=$?
    runs=$(cat "$work/runs")
    if grep -q "running it once more" "$work/stderr"; then notice=yes; else notice=no; fi
    summaries=$(grep -c '^\[  PASSED  \]' "$work/stdout")
    if [ "$status" != "$4" ] || [ "$runs" != "$5" ] || [ "$notice" != "$6" ] ||
        [ "$summaries" -gt 1 ]; then
        echo "FAILED $1: status $status (want $4), runs $runs (want $5)," \
            "notice $notice (want $6), summaries on stdout $summaries (want at most 1)"
        sed 's/^/  stderr: /' "$work/stderr"
        failures=$((failures + 1))
    else
        echo "ok $1"
    fi
}

check "passed, then Wine's exit crashed; the second run passes" "pass 139" "pass 0" 0 2 yes
check "passed, then Wine's exit crashed twice" "pass 139" "pass 139" 139 2 yes
check "skipped, then Wine's exit crashed" "skip 139" "skip 0" 0 2 yes
check "crashed before reporting a result" "none 139" "pass 0" 139 1 no
check "a test failed, then crashed" "fail 139" "pass 0" 139 1 no
check "passed, then faulted in its own code" "pass 5" "pass 0" 5 1 no
check "Wine could not start it; the second start works" "nostart 1" "pass 0" 0 2 yes
check "Wine could not start it twice" "nostart 1" "nostart 1" 1 2 yes
check "there is no such program" "notfound 1" "pass 0" 1 1 no
check "passed" "pass 0" "pass 0" 0 1 no
check "failed" "fail 1" "pass 0" 1 1 no
[ "$failures" -eq 0 ]
