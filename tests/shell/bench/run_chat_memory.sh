#!/usr/bin/env bash
# Memory of the real program with two conversations open: the proportional set size of the
# program and its web processes, summed, at start (sign-in page), with two conversations docked
# (unified) and with both in the real chat window (split). Runs N times (default 5) in a fresh
# home under Xvfb and prints the medians.
#   tests/shell/bench/run_chat_memory.sh [BUILD_DIR] [N]
# Shared library pages count for every process that maps them, so web processes of other programs
# running meanwhile lower the figures; they are reported, and a quiet machine gives the figure.
# The anonymous part (heaps, script engine, caches) is printed beside it: other programs leave it
# unchanged, so it is the figure to compare two builds with.
set -euo pipefail
build=${1:-build}
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
harness=$build/tests/shell/shell_chat_window_test
[ -x "$harness" ] || { echo "build $harness first (ZOPIRU_GUI=ON)" >&2; exit 1; }

lines=$(for _ in $(seq 1 "$runs"); do
  "$here/../with_display.sh" "$harness" "$here/../integration/chat_window_scenario.js" --measure
done)
echo "$lines" | python3 -c '
import json, statistics, sys
rows = [json.loads(l) for l in sys.stdin if l.startswith("{")]
for step in ("start", "unified", "split"):
    values = sorted(r[step]["pss_mib"] for r in rows)
    others = max(r[step]["other_web_processes"] for r in rows)
    note = f"  ({others} web processes of other programs ran meanwhile)" if others else ""
    anon = statistics.median(r[step]["anon_mib"] for r in rows)
    print(f"{step:8} median {statistics.median(values):7.1f} MiB  min {values[0]:7.1f}  max {values[-1]:7.1f}  goal <= 220 MiB  ({len(values)} runs){note}")
    print(f"         of which anonymous: median {anon:7.1f} MiB")
'
