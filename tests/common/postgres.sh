#!/usr/bin/env bash
# A PostgreSQL server of the test run's own: a fresh cluster in a temporary folder, reached
# through a Unix socket in that folder only (no TCP), with trust for whoever can reach the
# socket. Started once for a whole run (CTest's fixture `postgres`), stopped and removed at its
# end.
#
#   postgres.sh start STATE        starts a server and prints its address; STATE (a folder,
#                                  made when missing) records it for the commands below, in
#                                  STATE/conninfo (the address of its maintenance database)
#   postgres.sh createdb STATE NAME  makes the empty database NAME and prints its address
#   postgres.sh createschema STATE NAME  makes the empty schema NAME (lower-case letters, digits
#                                  and _) in the maintenance database and prints an address
#                                  whose search_path is it (a few milliseconds, where a
#                                  database takes half a second)
#   postgres.sh restart STATE      stops the server at once, as a crash would (no checkpoint: it
#                                  recovers from its log as it starts), and starts it again
#   postgres.sh stop STATE         stops the server and removes its folder
#
# An address is a libpq URI: postgresql:///DATABASE?host=SOCKET_FOLDER&user=zopiru.
#
# Without PostgreSQL's server programs (Debian's `postgresql`), `start` writes the reason to
# STATE/unavailable instead, says it, and succeeds: the tests that need the server skip.
# A server that an earlier run left behind (killed before its end) is stopped and removed by
# the next `start` on the same STATE.
#
# As root, the server runs as the `postgres` user that Debian's package makes (or `nobody`):
# PostgreSQL refuses to run as root. The programs come from the newest
# /usr/lib/postgresql/*/bin, or from $ZOPIRU_POSTGRES_BIN.
set -euo pipefail

usage() {
  echo "usage: postgres.sh start STATE | createdb STATE NAME | createschema STATE NAME |" \
    "restart STATE | stop STATE" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
state=$2
user=zopiru

# The folder of the server programs, or nothing.
find_bin() {
  local dir
  if [ -n "${ZOPIRU_POSTGRES_BIN:-}" ]; then
    dir=$ZOPIRU_POSTGRES_BIN
  else
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1 || true)
    if [ -z "$dir" ] && command -v initdb >/dev/null 2>&1; then
      dir=$(dirname "$(command -v initdb)")
    fi
  fi
  if [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
    echo "$dir"
  fi
}

# Runs a command as the cluster's owner, from a folder that owner can read.
as_owner() {
  local owner=$1
  shift
  if [ "$(id -un)" = "$owner" ]; then
    (cd / && "$@")
  else
    (cd / && runuser -u "$owner" -- "$@")
  fi
}

# Stops the server of the cluster recorded in STATE, if any, and removes its folder.
stop_recorded() {
  [ -f "$state/cluster" ] || return 0
  local folder bin owner
  folder=$(cat "$state/cluster")
  bin=$(cat "$state/bin" 2>/dev/null || true)
  if [ -d "$folder/data" ] && [ -n "$bin" ]; then
    owner=$(stat -c %U "$folder/data")
    # Immediate: nothing in a test's cluster is worth a checkpoint.
    as_owner "$owner" "$bin/pg_ctl" stop -D "$folder/data" -m immediate -w >/dev/null 2>&1 || true
  fi
  # Only a folder this script made: the record could be stale or edited.
  case "$folder" in
    */zopiru-postgres-*) rm -rf "$folder" ;;
  esac
  rm -f "$state/cluster" "$state/bin" "$state/conninfo"
}

address() {
  echo "postgresql:///$1?host=$(cat "$state/cluster")&user=$user"
}

start() {
  mkdir -p "$state"
  stop_recorded
  rm -f "$state/unavailable"
  local bin
  bin=$(find_bin)
  if [ -z "$bin" ]; then
    echo "PostgreSQL's server programs are not installed (Debian's postgresql package)" \
      >"$state/unavailable"
    echo "postgres.sh: $(cat "$state/unavailable"): the tests that need it skip" >&2
    return 0
  fi

  local owner
  owner=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then
    owner=nobody
    id postgres >/dev/null 2>&1 && owner=postgres
  fi
  local folder
  folder=$(mktemp -d "${TMPDIR:-/tmp}/zopiru-postgres-XXXXXX")
  chmod 0755 "$folder"
  echo "$folder" >"$state/cluster"
  echo "$bin" >"$state/bin"
  [ "$owner" = "$(id -un)" ] || chown "$owner" "$folder"

  if ! as_owner "$owner" "$bin/initdb" -D "$folder/data" -U "$user" -E UTF8 --locale=C \
      -A trust --no-sync >"$folder/initdb.log" 2>&1; then
    cat "$folder/initdb.log" >&2
    echo "postgres.sh: initdb failed" >&2
    exit 1
  fi
  # No TCP at all; the socket in the cluster's folder; room for several test programs' pools
  # at once. No flush to the disk: a test's crash is the server's process ending (what it
  # committed is in the system's cache, and it recovers from there), never the machine's, and a
  # flush per commit on a busy test machine's disk would slow every test of the store.
  cat >>"$folder/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$folder'
max_connections = 300
shared_buffers = 32MB
fsync = off
EOF
  start_server "$bin" "$folder" "$owner"
  address postgres >"$state/conninfo"
  cat "$state/conninfo"
}

start_server() {
  local bin=$1 folder=$2 owner=$3
  # The server's log is its owner's to write.
  local log=$folder/data/server.log
  if ! as_owner "$owner" "$bin/pg_ctl" start -D "$folder/data" -l "$log" -w -t 60 >/dev/null; then
    cat "$log" >&2
    echo "postgres.sh: the server did not start" >&2
    exit 1
  fi
}

restart() {
  [ -f "$state/cluster" ] || { echo "postgres.sh: no server recorded in $state" >&2; exit 1; }
  local folder bin owner
  folder=$(cat "$state/cluster")
  bin=$(cat "$state/bin")
  owner=$(stat -c %U "$folder/data")
  as_owner "$owner" "$bin/pg_ctl" stop -D "$folder/data" -m immediate -w >/dev/null
  start_server "$bin" "$folder" "$owner"
}

case "$command" in
  start)
    start
    ;;
  createdb)
    [ $# -eq 3 ] || usage
    [ -f "$state/cluster" ] || { echo "postgres.sh: no server recorded in $state" >&2; exit 1; }
    "$(cat "$state/bin")/createdb" -h "$(cat "$state/cluster")" -U "$user" "$3"
    address "$3"
    ;;
  createschema)
    [ $# -eq 3 ] && [[ $3 =~ ^[a-z_][a-z0-9_]*$ ]] || usage
    [ -f "$state/cluster" ] || { echo "postgres.sh: no server recorded in $state" >&2; exit 1; }
    "$(cat "$state/bin")/psql" -h "$(cat "$state/cluster")" -U "$user" -d postgres -qAtX \
      -v ON_ERROR_STOP=1 -c "CREATE SCHEMA $3"
    echo "$(address postgres)&options=-csearch_path%3D$3"
    ;;
  restart)
    restart
    ;;
  stop)
    stop_recorded
    ;;
  *)
    usage
    ;;
esac
