#!/usr/bin/env bash
# System calls, context switches and CPU per round trip of one method of a
# benchmark program, both processes together (Linux; needs perf and its
# syscalls tracepoints, which need root or a low perf_event_paranoid).
# perf counts at the kernel's tracepoints and leaves each call's speed nearly
# alone: strace would slow every call enough that every spin-then-sleep wait
# sleeps. Only a few tracepoints are watched, by name, and the total through
# raw_syscalls: each watched event costs every context switch a little.
# Two fixed batch sizes are run and subtracted, so set-up and tear-down cancel.
#
#   bench/count-syscalls.sh <program> <method> <size>
#   bench/count-syscalls.sh build/bench-linux/bin/quillrun_bench_platform pipe_flush 64
set -euo pipefail
program=$1 method=$2 size=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
watched=()
for call in poll ppoll sendto recvfrom sendmsg recvmsg futex read write; do
    watched+=(-e "syscalls:sys_enter_$call")
done
for n in 1000 2000; do
    perf stat -x, -e raw_syscalls:sys_enter "${watched[@]}" -e context-switches,task-clock \
        -o "$scratch/perf-$n" "$program" --iterations=$n \
        --methods="$method" --sizes="$size" --rounds=1 >/dev/null 2>&1
done
python3 - "$scratch" "$method" "$size" <<'PY'
import sys
scratch, method, size = sys.argv[1:]
# Each batch of n round trips has a warm-up of n/20: 2100 - 1050.
trips = 1050

def counters(path):
    table = {}
    for line in open(path):
        cells = line.strip().split(",")
        if len(cells) > 3 and cells[0][:1].isdigit():
            table[cells[2]] = float(cells[0])
    return table

x, y = counters(f"{scratch}/perf-1000"), counters(f"{scratch}/perf-2000")
per = {name: (y.get(name, 0) - x.get(name, 0)) / trips for name in set(x) | set(y)}
calls = {name.split("sys_enter_", 1)[1]: value for name, value in per.items()
         if "sys_enter_" in name}
total = per.get("raw_syscalls:sys_enter", 0)
calls["other"] = total - sum(calls.values())
busy = sorted(((v, k) for k, v in calls.items() if v > 0.05), reverse=True)
print(f"{method} {size} B: {total:.2f} system calls per "
      f"round trip ({', '.join(f'{k} {v:.2f}' for v, k in busy)}); "
      f"{per['context-switches']:.2f} context switches; CPU {per['task-clock'] * 1000:.1f} us")
PY
