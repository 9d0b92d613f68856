# Sourced by the tests that start the real program as a user would. Gives them `work`, a folder
# of their own, `fail`, and on exit the program still running ended and the folder removed.
#   start_program PROGRAM HOME
# starts PROGRAM with HOME as its home and none of the caller's XDG folders, its standard error
# in $work/stderr, and waits for its visible window, which must be titled "Zopiru"; sets `pid`
# and `window`.
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

start_program() {
  HOME=$2 XDG_DATA_HOME= XDG_CACHE_HOME= "$1" 2>"$work/stderr" &
  pid=$!
  window=
  for _ in $(seq 1 400); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended early: $(cat "$work/stderr")"
    sleep 0.05
  done
  [ -n "$window" ] || fail "no window appeared"
  local title
  title=$(xdotool getwindowname "$window")
  [ "$title" = "Zopiru" ] || fail "window title '$title'"
}
