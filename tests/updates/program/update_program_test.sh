#!/usr/bin/env bash
# A portable copy of the windowed program updates itself from a test server on loopback: the
# page's update_check offers 0.4.0, update_install replaces the executable with the signed
# download, starts it without arguments and ends the program with code 0.
#   update_program_test.sh PROGRAM NEW_PROGRAM SECRET_KEY ADDRESS PORT
set -euo pipefail
program=$1 new_program=$2 secret_key=$3 address=$4 port=$5
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/stick" "$work/serve/maj" "$work/home"
cp "$program" "$work/stick/ZopiruPortable"
cp "$new_program" "$work/serve/new.bin"
minisign -S -s "$secret_key" -m "$work/serve/new.bin" -x "$work/new.minisig" \
  -t "$(printf 'timestamp:1\tversion:0.4.0')" >/dev/null
signature=$(base64 -w0 "$work/new.minisig")
cat >"$work/serve/maj/latest.json" <<JSON
{"version": "v0.4.0", "notes": "Corrections", "pub_date": "2026-01-15T10:00:00Z",
 "platforms": {"linux-$(uname -m)-portable": {"url": "http://$address:$port/new.bin", "signature": "$signature"}}}
JSON

python3 -m http.server --bind "$address" --directory "$work/serve" "$port" >/dev/null 2>&1 &
server=$!
python3 - "$address" "$port" <<'PY' || fail "the test server did not start"
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY

code=0
HOME="$work/home" XDG_DATA_HOME= XDG_CACHE_HOME= ZOPIRU_PROBE_OUT="$work/probe.out" \
  "$work/stick/ZopiruPortable" >"$work/stdout" 2>"$work/stderr" || code=$?
[ "$code" -eq 0 ] || fail "exit code $code: $(cat "$work/stderr")"
grep -qx '{"notes":"Corrections","version":"0.4.0"}' "$work/stdout" ||
  fail "offer: $(cat "$work/stdout")"
for _ in $(seq 1 200); do
  [ -e "$work/probe.out" ] && break
  sleep 0.05
done
[ "$(cat "$work/probe.out" 2>/dev/null)" = "0" ] || fail "the new program did not start without arguments"
cmp -s "$work/stick/ZopiruPortable" "$new_program" || fail "the executable was not replaced"
cmp -s "$work/stick/ZopiruPortable.old" "$program" || fail "no old sibling holding the previous version"
[ ! -e "$work/stick/ZopiruPortable.new" ] || fail "the new sibling is left"
echo "ok"
