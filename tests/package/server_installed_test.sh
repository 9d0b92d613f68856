#!/usr/bin/env bash
# The installed server package, as an administrator meets it: its service checked by systemd's
# own validator where it lies, then the program started as that service starts it, without
# systemd (server_installed.test.mjs says how), and used over the network. Runs as root: it runs
# the server as a user of its own. tools/package --install runs it between installing the package
# and removing it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run it as root: it starts the server as another user"

echo "== systemd-analyze verify zopiru-server.service (installed)"
said=$(systemd-analyze verify zopiru-server.service 2>&1) || fail "systemd-analyze verify:"$'\n'"$said"
[ -z "$said" ] || fail "systemd-analyze verify:"$'\n'"$said"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The server's user reaches its state folder, its configuration and its certificates in here.
chmod 0755 "$work"

# Two self-signed certificates for the server's loopback address: it serves the first, then the
# second once told to read them again. The test's clients trust both, and no other for it.
for n in 1 2; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=zopiru-server test $n" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$work/key$n.pem" -out "$work/cert$n.pem" 2>/dev/null
done
cat "$work/cert1.pem" "$work/cert2.pem" >"$work/trusted.pem"

ZOPIRU_PACKAGE_WORK=$work NODE_EXTRA_CA_CERTS=$work/trusted.pem \
  node --test --test-reporter=spec "$here/server_installed.test.mjs"
