#!/usr/bin/env bash
# Instructions and system calls per round trip of one method of a benchmark
# program, all its processes together, counted by callgrind: unlike a wall
# clock, the same on a quiet machine and a busy one. Every process runs on
# one CPU (the first this script may use, or $QUILLRUN_CPU), so that a wait
# finds its peer's answer after one yield rather than after a spin of
# uncertain length. Two fixed batch sizes are run and subtracted, so set-up
# and tear-down cancel. Under valgrind there is no vDSO: each clock read and
# CPU lookup is a system call, so the system calls count those too. The
# functions that cost the most follow, per round trip.
#
#   bench/count-instructions.sh <program> <method> <size> [functions shown]
#   bench/count-instructions.sh build/linux/bin/quillrun_bench_platform pipe_flush 0
set -euo pipefail
program=$1 method=$2 size=$3 shown=${4:-12}
cpu=${QUILLRUN_CPU:-$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for n in 1000 2000; do
    mkdir "$scratch/$n"
    taskset -c "$cpu" valgrind --tool=callgrind --trace-children=yes --collect-systime=yes \
        --callgrind-out-file="$scratch/$n/out.%p" "$program" --iterations=$n \
        --methods="$method" --sizes="$size" --rounds=1 >"$scratch/$n/log" 2>&1
done
python3 - "$scratch" "$method" "$size" "$shown" <<'PY'
import collections, glob, re, subprocess, sys
scratch, method, size, shown = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
trips = 1050  # each batch of n round trips has a warm-up of n/20: 2100 - 1050

def run(n):
    totals, functions = collections.Counter(), collections.Counter()
    for path in glob.glob(f"{scratch}/{n}/out.*"):
        events = None
        for line in open(path):
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("totals:") or line.startswith("summary:"):
                totals.update(dict(zip(events, map(int, line.split()[1:]))))
                break
        text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no",
                               path], capture_output=True, text=True).stdout
        for row in text.splitlines():
            match = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(?:[\d,]+\s+)*(?:\([^)]*\)\s+)*(.+)$", row)
            if match and ":" in match.group(2) and "PROGRAM TOTALS" not in row:
                name = match.group(2).split(":", 1)[1].split(" [")[0]
                functions[name] += int(match.group(1).replace(",", ""))
    return totals, functions

(t1, f1), (t2, f2) = run(1000), run(2000)
per = {k: (t2[k] - t1[k]) / trips for k in t2}
print(f"{method} {size} B: {per.get('Ir', 0):.0f} instructions and "
      f"{per.get('sysCount', 0):.1f} system calls (clock reads and CPU lookups among them) "
      f"per round trip, all processes")
rows = sorted(((f2[k] - f1.get(k, 0)) / trips, k) for k in f2)
for cost, name in reversed(rows[-shown:]):
    print(f"  {cost:8.0f}  {name[:110]}")
PY
