#!/usr/bin/env bash
# Runs Reposicao's main job against throwaway parts: a PostgreSQL cloud database, an FTP
# backup host and a sample shop, all on loopback under .demo/. Then shows what reached the
# cloud and the FTP host.
#   demo.sh            one cycle without a window (reposicao --once)
#   demo.sh --window   the tray program itself (under Xvfb when there is no display)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=once
[ "${1:-}" = "--window" ] && mode=window

bash "$root/scripts/install-deps.sh"
build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREPOSICAO_TESTS=OFF >/dev/null
cmake --build "$build" --target reposicao

demo="$root/.demo"
if [ -d "$demo/cloud" ]; then bash "$root/scripts/cloud-db.sh" stop "$demo/cloud"; fi
rm -rf "$demo"
mkdir -p "$demo/ftp/BACKUP"
export REPOSICAO_CLOUD_PASSWORD=${REPOSICAO_CLOUD_PASSWORD:-segredo1}
export REPOSICAO_FTP_PASSWORD=${REPOSICAO_FTP_PASSWORD:-ftp-demo}

ftp_pid=""
cleanup() {
  [ -n "$ftp_pid" ] && kill "$ftp_pid" 2>/dev/null && wait "$ftp_pid" 2>/dev/null
  bash "$root/scripts/cloud-db.sh" stop "$demo/cloud"
}
trap cleanup EXIT

echo "== cloud database"
port=$(bash "$root/scripts/cloud-db.sh" start "$demo/cloud")
export PGPASSWORD=$REPOSICAO_CLOUD_PASSWORD
psql() { command psql -q -h 127.0.0.1 -p "$port" -U tarvimtec -d zirudevozidoriduv -v ON_ERROR_STOP=1 "$@"; }
# The sample shop's customer record lets it back up to /BACKUP/<its CNPJ> on the FTP host.
psql -c "INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('11111111111111', 'Mercado Exemplo Ltda');
         INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp)
           SELECT codcliente, true, 'BACKUP/11111111111111' FROM crm_cadclientes;"
echo "PostgreSQL on 127.0.0.1:$port"

echo "== FTP host"
/usr/bin/python3 "$root/scripts/ftp-server.py" "$demo/ftp" "$demo/ftp.port" >"$demo/ftp.log" 2>&1 &
ftp_pid=$!
for _ in $(seq 100); do [ -s "$demo/ftp.port" ] && break; sleep 0.1; done
ftp_port=$(cat "$demo/ftp.port")
echo "FTP on 127.0.0.1:$ftp_port"

echo "== sample shop"
bash "$root/scripts/make-shop.sh" "$demo/shop"
cat >"$demo/reposicao.ini" <<INI
[Cloud]
DriverID=PG
Server=127.0.0.1
Port=$port
Database=zirudevozidoriduv
User_Name=tarvimtec
[Local]
Alias=CAIXANORTE
[Aliases]
CAIXANORTE=shop/Dados
[FTP]
Host=127.0.0.1
Port=$ftp_port
Username=tarvimtec
[Paths]
Root=shop
[Cycle]
Connectivity=online
INI
echo "shop in $demo/shop, settings in $demo/reposicao.ini"

rc=0
if [ "$mode" = once ]; then
  echo "== reposicao --once"
  "$build/app/reposicao" --once --config "$demo/reposicao.ini" || rc=$?
else
  echo "== reposicao (close the window or use the tray menu to end it)"
  if [ -n "${DISPLAY:-}" ]; then
    "$build/app/reposicao" --config "$demo/reposicao.ini" || rc=$?
  else
    xvfb-run -a "$build/app/reposicao" --config "$demo/reposicao.ini" || rc=$?
  fi
fi

echo "== what reached the cloud"
psql -At -F ' ' -c "SELECT table_name || ': ' || n || ' rows' FROM (
    SELECT table_name, (xpath('/row/n/text()', query_to_xml(
             format('SELECT count(*) AS n FROM %I', table_name), false, true, '')))[1]::text::int AS n
      FROM information_schema.tables WHERE table_schema = 'public') c
  WHERE n > 0 ORDER BY 1" | sed 's/^/  /'
echo "== what reached the FTP host"
(cd "$demo/ftp" && find . -type f -printf '  %p (%s bytes)\n')
echo "reposicao exited with $rc"
exit "$rc"
