#!/usr/bin/env bash
# Starts the program N times (default 10) in a fresh home under Xvfb and reports the medians of
# the cold start to the main page loaded, the UI process's resident memory with `main` open and
# the page → native → page round trip of a window command.
#   tests/shell/bench/run_bench.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
runs=${2:-10}
bench=$build/tests/shell/shell_bench
[ -x "$bench" ] || { echo "build $bench first (ZOPIRU_BENCH=ON, ZOPIRU_GUI=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One launch per fresh home, so that every start finds no data folder.
cat >"$work/measure" <<MEASURE
for i in \$(seq 1 $runs); do
  mkdir -p "$work/home\$i"
  HOME="$work/home\$i" env -u XDG_DATA_HOME -u XDG_CACHE_HOME ZOPIRU_BENCH_T0=\$(date +%s%N) "$bench"
done
MEASURE

lines=$("$(dirname "$0")/../with_display.sh" bash "$work/measure")
echo "$lines" | python3 -c '
import json, statistics, sys
rows = [json.loads(l) for l in sys.stdin if l.startswith("{")]
for key, unit, goal in (("start_ms", "ms", 400), ("round_trip_ms", "ms", 0.5), ("rss_mib", "MiB", 200)):
    values = sorted(r[key] for r in rows)
    print(f"{key:14} median {statistics.median(values):8.3f} {unit:3}  min {values[0]:8.3f}  max {values[-1]:8.3f}  goal <= {goal} {unit}  ({len(values)} runs)")
'
