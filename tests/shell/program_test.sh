#!/usr/bin/env bash
# The real program, started as a user would: a window titled "Zopiru" appears, the data go
# where they belong (installed: the user's data home; portable: ZopiruData next to the
# executable), leftovers of an update are removed, and closing the window ends it with code 0.
#   program_test.sh ZOPIRU CLOSE_WINDOW
set -euo pipefail
program=$1
close_window=$2
source "$(dirname "$0")/../common/start_program.sh"

# Closes the window as its close button does and expects exit code 0.
stop() {
  sleep 0.5  # let the page load
  "$close_window" "$window"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 30 s after the close request"
  local code=0
  wait "$pid" || code=$?
  pid=
  [ "$code" -eq 0 ] || fail "exit code $code: $(cat "$work/stderr")"
}

# Everything in a data folder is the user's alone: the web view's storage holds the session
# token of a user who stays signed in.
private_only() {
  [ "$(stat -c %a "$1")" = 700 ] || fail "$1 is $(stat -c %a "$1"), not 700"
  local open
  open=$(find "$1" ! -type l -perm /077 -printf '%m %p\n')
  [ -z "$open" ] || fail "readable by others: $open"
  [ -n "$(find "$1" -type f)" ] || fail "no file in $1"
}

# Installed: data in the user's data home; leftovers of an update go away. The data and cache
# folders of an earlier version, readable by others, become the user's alone.
mkdir -p "$work/installed" "$work/home1/.local/share/org.zopiru.client/storage" \
  "$work/home1/.cache/org.zopiru.client"
chmod 755 "$work/home1/.local/share/org.zopiru.client" "$work/home1/.local/share/org.zopiru.client/storage" \
  "$work/home1/.cache/org.zopiru.client"
touch "$work/home1/.local/share/org.zopiru.client/storage/earlier"
chmod 644 "$work/home1/.local/share/org.zopiru.client/storage/earlier"
cp "$program" "$work/installed/zopiru"
touch "$work/installed/zopiru.old" "$work/installed/zopiru.new"
# A session's runtime folder, as a desktop gives one: the fonts' configuration goes there, and
# the sandboxed web process must still read it.
mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR="$work/run" start_program "$work/installed/zopiru" "$work/home1"
[ ! -e "$work/installed/zopiru.old" ] || fail "zopiru.old left"
[ ! -e "$work/installed/zopiru.new" ] || fail "zopiru.new left"
stop
! grep -q "^Fontconfig error" "$work/stderr" || fail "the web process lost its fonts: $(cat "$work/stderr")"
[ -d "$work/home1/.local/share/org.zopiru.client" ] || fail "no data folder in the data home"
[ ! -e "$work/installed/ZopiruData" ] || fail "installed copy made ZopiruData"
private_only "$work/home1/.local/share/org.zopiru.client"
cache_mode=$(stat -c %a "$work/home1/.cache/org.zopiru.client")
[ "$cache_mode" = 700 ] || fail "the cache folder is $cache_mode, not 700"

# Portable: renamed ...Portable, everything stays in ZopiruData next to it.
mkdir -p "$work/stick" "$work/home2"
cp "$program" "$work/stick/ZopiruPortable"
start_program "$work/stick/ZopiruPortable" "$work/home2"
stop
[ -d "$work/stick/ZopiruData" ] || fail "no ZopiruData next to the portable program"
[ -n "$(ls -A "$work/stick/ZopiruData")" ] || fail "ZopiruData holds no web data"
private_only "$work/stick/ZopiruData"
[ ! -e "$work/home2/.local/share/org.zopiru.client" ] || fail "portable copy wrote to the data home"

# Portable by name, with a file where ZopiruData should be: a line on standard error, then an
# installed copy.
mkdir -p "$work/blocked" "$work/home3"
cp "$program" "$work/blocked/ZopiruPortable"
touch "$work/blocked/ZopiruData"
start_program "$work/blocked/ZopiruPortable" "$work/home3"
stop
grep -q "^Mode portable impossible ($work/blocked/ZopiruData) : ." "$work/stderr" ||
  fail "no portable-mode line: $(cat "$work/stderr")"
[ -d "$work/home3/.local/share/org.zopiru.client" ] || fail "no data folder in the data home"

# A start that cannot go on ends with code 101 and says why on standard error.
# $1: what to expect at the start of the line; the rest: the environment and the program.
expect_start_failure() {
  local want=$1 code=0
  shift
  env "$@" 2>"$work/stderr" || code=$?
  [ "$code" -eq 101 ] || fail "exit code $code instead of 101 ($want)"
  grep -q "^$want" "$work/stderr" || fail "no line '$want': $(cat "$work/stderr")"
}
expect_start_failure "erreur au lancement de Zopiru: " -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$work/home1" "$work/installed/zopiru"
expect_start_failure "mise en place de Zopiru impossible : " -u HOME -u XDG_DATA_HOME \
  "$work/installed/zopiru"
echo "ok"
