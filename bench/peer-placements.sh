#!/usr/bin/env bash
# The peer benchmark in every placement, one run each, with the machine's
# load beside each run (other work on a shared machine moves every figure).
# Each run prints its ratios against A and against the floor, the CPU time
# per round trip and the worst batch of each method.
# Arguments after the program go to each run, e.g. --cpus=2,3 --rounds=20.
#
#   bench/peer-placements.sh build/linux/bin/quillrun_bench_peer --cpus=2,3
#   taskset -c 6,7 bench/peer-placements.sh build/linux/bin/quillrun_bench_peer
set -euo pipefail
program=$1
shift
status=0
for placement in free pinned one-cpu loaded; do
    echo "##### placement $placement; load: $(uptime)"
    "$program" --placement="$placement" "$@" || status=$?
    echo "##### placement $placement done; load: $(uptime)"
done
exit "$status"
