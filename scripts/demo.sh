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

# The demo's log and cycle history stay with it, not in the user's own.
export XDG_STATE_HOME="$demo/state"

ftp_pid=""
# Every step runs whatever the one before did: the cluster must stop even when the FTP
# server is already gone, and the script's status stays the program's.
cleanup() {
  if [ -n "$ftp_pid" ]; then
    kill "$ftp_pid" 2>/dev/null || true
    wait "$ftp_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/cloud-db.sh" stop "$demo/cloud" || true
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
# Work waiting in the cloud for this homologation store: a price change, a new product and
# fiscal codes for one product.
psql -c "INSERT INTO loja_transfprodloja_tmp (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade,
           codsittrib, ncm, codbarras, precoatacado, precovarejo, fabricacao, permitedesc)
         VALUES ('11111111111111', 0, 'A', '1', '101', 'ARROZ TIPO 1 5KG', 'UN', '0102', '10063021',
                 '7891000100101', 22.50, 25.90, '', true);
         INSERT INTO loja_transfprodnovoloja_tmp (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade,
           codsittrib, ncm, codbarras, precoatacado, precovarejo, fabricacao, permitedesc)
         VALUES ('11111111111111', 0, 'A', '4', '401', 'DETERGENTE 500ML', 'UN', '0500', '34022000',
                 '7891000100401', 2.10, 2.69, '', true);
         INSERT INTO loja_cadprodutosfiscal_tmp (cnpj, codgrupo, codproduto, codsittrib, ncm)
         VALUES ('11111111111111', '1', '102', '0103', '0713.33.19');"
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
  if [ -n "${DISPLAY:-}" ]; then
    echo "== reposicao (close the window or use the tray menu to end it)"
    "$build/app/reposicao" --config "$demo/reposicao.ini" || rc=$?
  else
    # No display: Xvfb draws the window where nobody sees it; the log shows the cycles.
    echo "== reposicao under Xvfb: no window appears here; Ctrl+C ends it (the log: $XDG_STATE_HOME/reposicao/reposicao.log)"
    xvfb-run -a "$build/app/reposicao" --config "$demo/reposicao.ini" || rc=$?
  fi
fi

echo "== what reached the cloud"
psql -At -F ' ' -c "SELECT table_name || ': ' || n || ' rows' FROM (
    SELECT table_name, (xpath('/row/n/text()', query_to_xml(
             format('SELECT count(*) AS n FROM %I', table_name), false, true, '')))[1]::text::int AS n
      FROM information_schema.tables WHERE table_schema = 'public') c
  WHERE n > 0 ORDER BY 1" | sed 's/^/  /'
echo "== what changed in the shop"
for t in CadProdutos Vendas TabelaEntSai; do
  case $t in
  CadProdutos) q="SELECT CodGrupo||'/'||CodProduto||' '||Descricao||' '||PrecoVarejo||' NCM '||NCM||' flag '||AtualizarNuvem FROM CadProdutos ORDER BY 1" ;;
  Vendas) q="SELECT 'sale '||NumeroVenda||' Transmitido='||Transmitido FROM Vendas ORDER BY 1" ;;
  TabelaEntSai) q="SELECT 'cash entry '||NumeroLanc||' enviado='||enviado FROM TabelaEntSai ORDER BY 1" ;;
  esac
  sqlite3 "$demo/shop/Dados/$t.ADT" "$q" | sed 's/^/  /'
done
echo "== what reached the FTP host"
(cd "$demo/ftp" && find . -type f -printf '  %p (%s bytes)\n')
# Restore the uploaded archive the way a shop would, and check every table in it.
archive=$(find "$demo/ftp/BACKUP" -name 'BACKUP_*.zip' | head -1)
if [ -n "$archive" ]; then
  mkdir -p "$demo/restore"
  unzip -q -o "$archive" -d "$demo/restore" && unzip -q -o "$demo/restore/DADOS.zip" -d "$demo/restore/Dados"
  for f in "$demo/restore/Dados"/*.ADT; do
    printf '  restored %s: %s, %s rows\n' "$(basename "$f")" "$(sqlite3 "$f" 'PRAGMA integrity_check')" \
      "$(sqlite3 "$f" "SELECT count(*) FROM $(basename "$f" .ADT)")"
  done
fi
echo "== the cycle's history (reposicao --history) and log ($XDG_STATE_HOME/reposicao/)"
"$build/app/reposicao" --history 5 | sed 's/^/  /'
echo "reposicao exited with $rc"
exit "$rc"
