#!/usr/bin/env bash
# The office's report on a control table of realistic size: STORES shops (default 300) with
# ROWS control records each (default 105120: a cycle every ten minutes for two years), written
# interleaved in time as the chain writes them. Times `reposicao --lojas` and prints the plan
# of its statement with the (cnpj, data, hora) index, then the same statement with only the
# (cnpj) index the office may have today (bounded by a statement timeout).
#   bench/lojas.sh [STORES] [ROWS] [--binary FILE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stores=${1:-300}
rows=${2:-105120}
bin=${REPOSICAO_BIN:-$here/../build-test/app/reposicao}
[ "${3:-}" = "--binary" ] && bin=$4
dir=$(mktemp -d /tmp/reposicao-lojas-XXXXXX)
chmod 755 "$dir" # the cluster runs as the postgres user when this runs as root
export REPOSICAO_CLOUD_PASSWORD=${REPOSICAO_CLOUD_PASSWORD:-bench-$RANDOM$RANDOM}
export PGPASSWORD=$REPOSICAO_CLOUD_PASSWORD
trap '"$here/../scripts/cloud-db.sh" stop "$dir/pg"; rm -rf "$dir"' EXIT
export REPOSICAO_PG_OPTIONS="-c shared_buffers=512MB -c max_wal_size=8GB -c maintenance_work_mem=1GB"
port=$("$here/../scripts/cloud-db.sh" start "$dir/pg")
q() { psql -X -q -h 127.0.0.1 -p "$port" -U tarvimtec -d zirudevozidoriduv -v ON_ERROR_STOP=1 "$@"; }

t0=$(date +%s)
q <<SQL
ALTER TABLE loja_ctrlatualizacao SET (autovacuum_enabled = false);
INSERT INTO loja_ctrlatualizacao (cnpj, data, hora)
SELECT lpad(s::text, 14, '0'), date_trunc('day', t), timestamp '1899-12-30' + (t - date_trunc('day', t))
FROM generate_series($rows, 1, -1) i, generate_series(1, $stores) s,
     LATERAL (SELECT localtimestamp(0) - i * interval '10 min'
                     - CASE WHEN s % 40 = 0 THEN interval '5 hours' ELSE interval '0' END AS t) x;
INSERT INTO crm_cadclientes (cpfcnpj, nome)
SELECT lpad(s::text, 14, '0'), 'Loja ' || s FROM generate_series(1, $stores) s WHERE s % 10 <> 0;
SQL
q -c "CREATE INDEX loja_ctrlatualizacao_cnpj_data_hora ON loja_ctrlatualizacao (cnpj, data, hora)"
q -c "VACUUM ANALYZE loja_ctrlatualizacao"
q -f "$here/../schema/reposicao-estado.sql"
q -c "INSERT INTO reposicao_estado SELECT lpad(s::text, 14, '0'), 'producao', localtimestamp, localtimestamp,
        'concluido', 0, 'BACKUP_CaixaNorte_' || s || '.zip', 1048576 * s, localtimestamp, '1.0.0.0'
      FROM generate_series(1, $stores) s"
echo "filled in $(( $(date +%s) - t0 )) s: $(q -At -c "SELECT count(*) FROM loja_ctrlatualizacao") control rows," \
     "table $(q -At -c "SELECT pg_size_pretty(pg_table_size('loja_ctrlatualizacao'))")," \
     "indexes $(q -At -c "SELECT pg_size_pretty(pg_indexes_size('loja_ctrlatualizacao'))")"

printf '[Cloud]\nServer=127.0.0.1\nPort=%s\n' "$port" > "$dir/escritorio.ini"
for run in 1 2 3; do
  s=$(date +%s%N)
  "$bin" --lojas --config "$dir/escritorio.ini" > "$dir/lojas.txt" 2>"$dir/lojas.err" || true
  echo "reposicao --lojas, run $run: $(( ($(date +%s%N) - s) / 1000000 )) ms wall, $(wc -l < "$dir/lojas.txt") lines"
done
head -12 "$dir/lojas.txt"; echo ...; tail -3 "$dir/lojas.txt"

stmt="WITH RECURSIVE lojas(cnpj) AS (
 (SELECT c.cnpj FROM loja_ctrlatualizacao c WHERE c.cnpj IS NOT NULL ORDER BY c.cnpj LIMIT 1)
 UNION ALL
 SELECT (SELECT c.cnpj FROM loja_ctrlatualizacao c WHERE c.cnpj > l.cnpj ORDER BY c.cnpj LIMIT 1)
 FROM lojas l WHERE l.cnpj IS NOT NULL)
 SELECT l.cnpj, u.data, u.hora FROM lojas l
 LEFT JOIN LATERAL (SELECT c.data, c.hora FROM loja_ctrlatualizacao c
  WHERE c.cnpj = l.cnpj AND c.data IS NOT NULL AND c.hora IS NOT NULL
  ORDER BY c.data DESC, c.hora DESC LIMIT 1) u ON true
 WHERE l.cnpj IS NOT NULL ORDER BY l.cnpj"
echo; echo "== plan with (cnpj, data, hora)"
q -c "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) $stmt"
echo "== with only (cnpj), as schema/cloud-office.sql has it"
q -c "DROP INDEX loja_ctrlatualizacao_cnpj_data_hora" -c "CREATE INDEX ON loja_ctrlatualizacao (cnpj)"
q -c "SET statement_timeout = '120s'" -c "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) $stmt" 2>&1 | tail -4 || true
