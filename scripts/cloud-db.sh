#!/usr/bin/env bash
# A throwaway PostgreSQL cluster holding the cloud schema, for the demo, the tests and the bench.
#   cloud-db.sh start DIR   creates and starts a cluster under DIR; prints its port
#   cloud-db.sh restart DIR starts a stopped cluster again on its first port; prints the port
#   cloud-db.sh stop DIR    stops it (the folder stays until the caller removes it)
# The database is zirudevozidoriduv, owned by tarvimtec with password $REPOSICAO_CLOUD_PASSWORD
# (default "segredo1"), reachable on 127.0.0.1 only. Its schema is schema/cloud.sql, or the file
# of schema/ that $REPOSICAO_CLOUD_SCHEMA names (cloud-partitioned.sql, cloud-textkeys.sql).
# $REPOSICAO_PG_OPTIONS adds server options ("-c name=value ..."), which win over the defaults here.
set -euo pipefail

cmd=${1:?usage: cloud-db.sh start|restart|stop DIR}
dir=${2:?usage: cloud-db.sh start|restart|stop DIR}
here=$(cd "$(dirname "$0")" && pwd)
bindir=$(pg_config --bindir 2>/dev/null || true)
[ -x "$bindir/initdb" ] || bindir=/usr/lib/postgresql/15/bin
password=${REPOSICAO_CLOUD_PASSWORD:-segredo1}
schema=$here/../schema/${REPOSICAO_CLOUD_SCHEMA:-cloud.sql}
trap 'echo "cloud-db.sh: $cmd failed; logs are in $dir (initdb.log, server.log)" >&2' ERR

# initdb and postgres refuse to run as root: run them as the postgres user then.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Fast and throwaway: nothing here must survive a crash of the machine.
start_server() {
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $1 -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off ${REPOSICAO_PG_OPTIONS:-}" \
    start >/dev/null
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

case "$cmd" in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir"; chmod 755 "$dir"; fi
  port=$(free_port)
  pwfile="$dir/pw"
  printf '%s\n' "$password" > "$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
  as_owner "$bindir/initdb" -D "$dir/data" -U tarvimtec --pwfile="$pwfile" -A scram-sha-256 \
    --locale=C.UTF-8 -E UTF8 >"$dir/initdb.log" 2>&1
  rm -f "$pwfile"
  # The port was free when asked for; a test starting beside this one may take it first.
  for try in 1 2 3; do
    start_server "$port" && break
    [ "$try" -eq 3 ] && { cat "$dir/server.log" >&2; exit 1; }
    port=$(free_port)
  done
  echo "$port" > "$dir/port"
  export PGPASSWORD="$password"
  psql -q -h 127.0.0.1 -p "$port" -U tarvimtec -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE DATABASE zirudevozidoriduv" >/dev/null
  psql -q -h 127.0.0.1 -p "$port" -U tarvimtec -d zirudevozidoriduv -v ON_ERROR_STOP=1 \
    -f "$schema" >/dev/null
  echo "$port"
  ;;
restart)
  dir=$(cd "$dir" && pwd)
  port=$(cat "$dir/port")
  start_server "$port"
  echo "$port"
  ;;
stop)
  [ -d "$dir/data" ] || exit 0
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: cloud-db.sh start|restart|stop DIR" >&2
  exit 2
  ;;
esac
