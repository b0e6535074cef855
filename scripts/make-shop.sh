#!/usr/bin/env bash
# Creates a sample shop: DIR/Dados holds one table file per local table (from schema/local, or
# where the folder of schema/ that $REPOSICAO_LOCAL_SCHEMA names has its own, from there),
# DIR/Backup is the backup's working folder. With --empty only the store record is written.
#   make-shop.sh DIR [--empty] [--cnpj CNPJ] [--dir /Teste|/Loja] [--name NAME]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: make-shop.sh DIR [--empty] [--cnpj CNPJ] [--dir FTPDIR] [--name NAME]}
shift
cnpj=11111111111111 ftpdir=/Teste name="Mercado Exemplo" empty=0
while [ $# -gt 0 ]; do
  case "$1" in
  --empty) empty=1 ;;
  --cnpj) cnpj=$2; shift ;;
  --dir) ftpdir=$2; shift ;;
  --name) name=$2; shift ;;
  *) echo "make-shop.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -e "$dir/Dados" ]; then
  echo "make-shop.sh: $dir/Dados already exists; not touching a shop's data" >&2
  exit 1
fi
mkdir -p "$dir/Dados/XML" "$dir/Backup"

sql() { sqlite3 -bail "$dir/Dados/$1.ADT"; }
variant=$here/../schema/${REPOSICAO_LOCAL_SCHEMA:-local}
for f in "$here"/../schema/local/*.sql; do
  t=$(basename "$f" .sql)
  [ -f "$variant/$t.sql" ] && f=$variant/$t.sql
  { echo "PRAGMA journal_mode=WAL;"; cat "$f"; } | sql "$t" >/dev/null
done

q() { printf "'%s'" "${1//\'/\'\'}"; }
echo "INSERT INTO CadLojas (CNPJ, DiretorioFTP, NomeFantasia, RazaoSocial, ModeloSat)
      VALUES ($(q "$cnpj"), $(q "$ftpdir"), $(q "$name"), $(q "$name Ltda"), '');" | sql CadLojas
[ "$empty" -eq 1 ] && exit 0

today=$(date +%F)
yesterday=$(date -d yesterday +%F)
sql CadProdutos <<SQL
INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, Unidade, SitTrib, NCM, CFOP, CodBarras,
  PrecoAtacado, PrecoVarejo, Fabricacao, PermiteDesc, QtdeMinima, QtdeAtual, ValorBrutoUnit,
  PrecoCompra, Solicitado, AtualizarNuvem) VALUES
 (1, 101, 'ARROZ TIPO 1 5KG',   'UN', '0102', '10063021', '5102', '7891000100101', 21.90, 24.90, '', 1, 10, 48, 24.90, 18.40, 0, 1),
 (1, 102, 'FEIJAO CARIOCA 1KG', 'UN', '0102', '07133399', '5102', '7891000100102',  6.80,  7.99, '', 1, 20, 75,  7.99,  5.10, 0, 1),
 (2, 201, 'CAFE TORRADO 500G',  'UN', '0102', '09012100', '5102', '7891000100201', 14.50, 16.90, '', 1,  5, 30, 16.90, 11.20, 0, 1),
 (3, 301, 'SABAO EM PO 1KG',    'UN', '0500', '34022000', '5405', '7891000100301',  9.90, 11.49, '', 0,  8, 12, 11.49,  7.60, 0, 0);
SQL
sql Vendas <<SQL
INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, Vendedor, TotalDesc, VendaCancelada,
  Situacao, Motivo, qtdeitens, Transmitido) VALUES
 (1001, '$yesterday', '17:42:10', 32.89, 'ANA', 0, 'N', '', '', 2, 'N'),
 (1002, '$today',     '09:05:33', 16.90, 'ANA', 0, 'N', '', '', 1, 'N');
SQL
sql VendasItens <<SQL
INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, Descricao, Unidade, Quantidade,
  ValorUnitItem, ValorTotalItem, SitTrib, NCM, CFOP) VALUES
 (1001, 1, 1, 101, 'ARROZ TIPO 1 5KG',   'UN', 1, 24.90, 24.90, '0102', '10063021', '5102'),
 (1001, 2, 1, 102, 'FEIJAO CARIOCA 1KG', 'UN', 1,  7.99,  7.99, '0102', '07133399', '5102'),
 (1002, 1, 2, 201, 'CAFE TORRADO 500G',  'UN', 1, 16.90, 16.90, '0102', '09012100', '5102');
SQL
sql VendasPagto <<SQL
INSERT INTO VendasPagto (NumeroVenda, FormaPagto, Parcelas, CodOperadora, ParcelasCartao, QtdeDiasCredito, NumeroCV)
VALUES (1001, 'DINHEIRO', 1, 0, 0, 0, ''), (1002, 'CARTAO', 1, 3, 1, 30, '004512');
SQL
sql TabelaEntSai <<SQL
INSERT INTO TabelaEntSai (NumeroLanc, Data, Descricao, Valor, Sinal, enviado) VALUES
 (1, '$today', 'TROCO INICIAL', 150.00, '+', 'N'),
 (2, '$today', 'PAGAMENTO FRETE', 35.00, '-', 'N');
SQL
