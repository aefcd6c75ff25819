#!/usr/bin/env bash
# Benchmark of the whole test command as CI runs it: a fresh clone of the
# committed HEAD, no compiler cache, optionally pinned to some cores.
#   bash scripts/ci-bench.sh [cores] [folder]
#   bash scripts/ci-bench.sh 0,1            # a two-core machine
# The clone goes to <folder> (default: a new temporary folder), the whole
# output to <folder>.log; at the end the per-stage wall and CPU times are
# printed as a table, with the totals.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores=${1:-}
clone=${2:-$(mktemp -d "${TMPDIR:-/tmp}/tolvek-ci-bench.XXXXXX")}
rm -rf "$clone"
git clone -q "$root" "$clone"
log="$clone.log"
pin=()
[ -z "$cores" ] || pin=(taskset -c "$cores")
echo "ci-bench: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-72)"
echo "ci-bench: ${cores:+cores $cores, }$("${pin[@]}" nproc) jobs, log in $log"
status=0
(cd "$clone" && env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER -u CCACHE_DIR CI=true \
  "${pin[@]}" bash .ci/run) >"$log" 2>&1 || status=$?
# Stage lines read "== [time] <name>: <wall> s wall, <cpu> s CPU (<min> CPU-min)".
printf '%-72s %10s %9s\n' stage "wall (s)" "CPU-min"
sed -nE 's/^== \[[0-9:]+\] (.*): ([0-9.]+) s wall, [0-9.]+ s CPU \(([0-9.]+) CPU-min\)$/\1|\2|\3/p' "$log" |
  while IFS='|' read -r name wall cpu; do printf '%-72.72s %10s %9s\n' "$name" "$wall" "$cpu"; done
tail -1 "$log"
[ "$status" = 0 ] || { echo "ci-bench: the test command failed ($status); see $log"; exit "$status"; }
