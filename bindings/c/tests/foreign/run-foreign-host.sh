#!/usr/bin/env bash
# Under Wine: checks that HOST imports none of the GCC runtime DLLs the library
# is built with, starts `TOOL serve NAME --clients 1`, waits until it listens,
# and lets HOST NAME talk to it. Passes when both end with status 0.
# Usage: run-foreign-host.sh OBJDUMP TOOL HOST
set -uo pipefail

objdump=$1 tool=$2 host=$3
fail() {
    echo "foreign host: $*" >&2
    exit 1
}

imports=$("$objdump" -p "$host" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "host imports: $(echo $imports)"
if grep -iE 'libgcc|libstdc|libwinpthread' <<<"$imports"; then
    fail "$host shares the library's runtime"
fi
grep -qx QuillrunC.dll <<<"$imports" || fail "$host does not import QuillrunC.dll"

# Wine's server and session helpers start away from the server's output, which
# is read to its end.
wineserver -p </dev/null >/dev/null 2>&1 || true
WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1 || true

name="quillrun-foreign-$$-$RANDOM"
exec {from_server}< <(exec timeout 120 env WINEDEBUG=-all wine "$tool" serve "$name" --clients 1 2>&1)
server_pid=$!
listening=""
while IFS= read -r -t 60 -u "$from_server" line; do
    echo "server | $line"
    if [[ $line == listening* ]]; then
        listening=1
        break
    fi
done
[ -n "$listening" ] || fail "the server did not listen"

host_status=0
timeout 120 env WINEDEBUG=-all wine "$host" "$name" </dev/null || host_status=$?
[ "$host_status" -eq 0 ] || kill "$server_pid" 2>/dev/null
server_status=0
wait "$server_pid" || server_status=$?
while IFS= read -r -t 10 -u "$from_server" line; do
    echo "server | $line"
done
[ "$host_status" -eq 0 ] || fail "the host ended with status $host_status"
[ "$server_status" -eq 0 ] || fail "the server ended with status $server_status"
echo "foreign host: passed"
