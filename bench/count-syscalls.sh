#!/usr/bin/env bash
# System calls, context switches and CPU per round trip of one method of a
# benchmark program, both processes together (Linux; needs strace and perf).
# Two fixed batch sizes are run and subtracted, so set-up and tear-down cancel.
#
#   bench/count-syscalls.sh <program> <method> <size>
#   bench/count-syscalls.sh build/bench-linux/bin/quillrun_bench_platform pipe_flush 64
set -euo pipefail
program=$1 method=$2 size=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run() { "$@" --methods="$method" --sizes="$size" --rounds=1 >/dev/null 2>&1; }
for n in 1000 2000; do
    run strace -c -f -o "$scratch/strace-$n" "$program" --iterations=$n
    run perf stat -x, -e context-switches,task-clock -o "$scratch/perf-$n" "$program" --iterations=$n
done
python3 - "$scratch" "$method" "$size" <<'PY'
import sys
scratch, method, size = sys.argv[1:]
# Each batch of n round trips has a warm-up of n/20: 2100 - 1050.
trips = 1050

def calls(path):
    table = {}
    for line in open(path):
        cells = line.split()
        if len(cells) >= 5 and cells[0][0].isdigit() and cells[-1] != "total":
            table[cells[-1]] = int(cells[3])
    return table

def counters(path):
    table = {}
    for line in open(path):
        cells = line.strip().split(",")
        if len(cells) > 3 and cells[0][:1].isdigit():
            table[cells[2]] = float(cells[0])
    return table

a, b = calls(f"{scratch}/strace-1000"), calls(f"{scratch}/strace-2000")
per = {name: (b.get(name, 0) - a.get(name, 0)) / trips for name in set(a) | set(b)}
busy = sorted(((v, k) for k, v in per.items() if v > 0.05), reverse=True)
x, y = counters(f"{scratch}/perf-1000"), counters(f"{scratch}/perf-2000")
switches = (y["context-switches"] - x["context-switches"]) / trips
cpu = (y["task-clock"] - x["task-clock"]) / trips * 1000
print(f"{method} {size} B: {sum(per.values()):.2f} system calls per round trip "
      f"({', '.join(f'{k} {v:.2f}' for v, k in busy)}); "
      f"{switches:.2f} context switches; CPU {cpu:.1f} us")
PY
