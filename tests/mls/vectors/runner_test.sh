#!/usr/bin/env bash
# The runner is the conformance gate, so it must say when a case fails: a wrong answer, a
# malformed case or a file it cannot use each show in its last line and its exit code.
#   runner_test.sh MLS_VECTORS
set -euo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# check WHAT KIND FILE_CONTENT LAST_LINE EXIT_CODE
check() {
  printf '%s\n' "$3" >"$work/case.json"
  local code=0
  "$runner" "$2" "$work/case.json" >"$work/out" 2>&1 || code=$?
  local last
  last=$(tail -n1 "$work/out")
  [ "$code" = "$5" ] || fail "$1: exit code $code, expected $5 ($(cat "$work/out"))"
  [ -z "$4" ] || [ "$last" = "$4" ] || fail "$1: last line '$last', expected '$4'"
}

check "right and wrong answers" deserialization \
  '[{"vlbytes_header":"4025","length":37},{"vlbytes_header":"25","length":37},
    {"vlbytes_header":"25","length":38},3]' \
  "1 passed, 3 failed" 1
check "other suites skipped, a suite that is no number malformed" psk_secret \
  '[{"cipher_suite":2},{"cipher_suite":"1"}]' "0 passed, 1 failed, 1 skipped" 1
check "all passed" deserialization '[{"vlbytes_header":"7fff","length":16383}]' \
  "1 passed, 0 failed" 0
check "unknown kind" no-such-kind '[]' "" 2
check "not a list of cases" deserialization '{"vlbytes_header":"00"}' "" 2
echo "runner ok"
