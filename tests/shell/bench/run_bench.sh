#!/usr/bin/env bash
# Starts the program N times (default 10) in a fresh home under Xvfb, alternating with a bare
# WebKitGTK window that loads a one-line page (shell_bare_window, its web process in WebKit's
# sandbox as by default) and with the program whose web process is kept out of its sandbox, and
# reports the medians of the cold start to the main page loaded, its ratio to the bare window's
# start in the same run, what the sandbox costs the program's start, the page's own share of
# that start, the UI process's resident memory with `main` open and the page → native → page
# round trip of a window command.
#   tests/shell/bench/run_bench.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
runs=${2:-10}
bench=$build/tests/shell/shell_bench
bare=$build/tests/shell/shell_bare_window
for program in "$bench" "$bare"; do
  [ -x "$program" ] || { echo "build $program first (ZOPIRU_BENCH=ON, ZOPIRU_GUI=ON)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One launch per fresh home, so that every start finds no data folder; the programs take turns,
# so that a change in the machine's load weighs on all alike.
cat >"$work/measure" <<MEASURE
for i in \$(seq 1 $runs); do
  for program in bare program unsandboxed; do
    mkdir -p "$work/\$program\$i"
    [ \$program = bare ] && exe="$bare" || exe="$bench"
    [ \$program = unsandboxed ] && sandbox=WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ||
      sandbox="-u WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"
    line=\$(HOME="$work/\$program\$i" env -u XDG_DATA_HOME -u XDG_CACHE_HOME \$sandbox \
      ZOPIRU_BENCH_T0=\$(date +%s%N) "\$exe")
    echo "{\"\$program\": \$line}"
  done
done
MEASURE

lines=$("$(dirname "$0")/../with_display.sh" bash "$work/measure")
echo "$lines" | python3 -c '
import json, statistics, sys
rows = [json.loads(l) for l in sys.stdin if l.startswith("{")]
program = [r["program"] for r in rows if "program" in r]
bare = [r["bare"]["start_ms"] for r in rows if "bare" in r]
unsandboxed = [r["unsandboxed"]["start_ms"] for r in rows if "unsandboxed" in r]
def line(name, values, unit, goal):
    values = sorted(values)
    print(f"{name:14} median {statistics.median(values):8.3f} {unit:3}  min {values[0]:8.3f}  max {values[-1]:8.3f}  {goal}  ({len(values)} runs)")
line("start_ms", [r["start_ms"] for r in program], "ms", "goal <= 400 ms")
line("bare_start_ms", bare, "ms", "a bare window, one-line page")
ratio = statistics.median(r["start_ms"] for r in program) / statistics.median(bare)
print(f"start ratio    {ratio:8.3f} x   goal <= 1.05 x")
line("unsandboxed_ms", unsandboxed, "ms", "the program, its web process out of the sandbox")
cost = statistics.median(r["start_ms"] for r in program) - statistics.median(unsandboxed)
print(f"sandbox cost   {cost:8.3f} ms  the start sandboxed less the start without it (medians)")
line("page_ms", [r["page_ms"] for r in program], "ms", "of the start: from the load request of the page (its web process starting included) to the end of its load event")
line("round_trip_ms", [r["round_trip_ms"] for r in program], "ms", "goal <= 0.5 ms")
line("rss_mib", [r["rss_mib"] for r in program], "MiB", "goal <= 200 MiB")
'
