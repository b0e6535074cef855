"""The synthetic shop: local table files, the cloud database's copy of the shop's history, and
the additions each scenario makes. Values are deterministic for a given seed."""

import datetime
import glob
import os
import random
import shutil
import sqlite3
import subprocess

ALLOWED_CNPJ = "11111111111111"  # on the program's allow-list: synchronised
BACKUP_ONLY_CNPJ = "22333444000155"  # not on it: the cycle only makes the backup
STATUS_OK = "F"  # a finished sale: none of the codes the phases skip
ITEM_FIELDS = ("NumeroVenda", "NumeroLanc", "CodGrupo", "CodProduto", "Descricao", "Unidade", "Quantidade",
               "ValorUnitItem", "ValorTotalItem", "SitTrib", "NCM", "CFOP")


class Sizes:
    def __init__(self, products, sales, items_per_sale, payments_per_sale, orders_ratio, cash_entries, control_rows,
                 days=730):
        self.products = products
        self.sales = sales
        self.items_per_sale = items_per_sale
        self.payments_per_sale = payments_per_sale
        self.orders_ratio = orders_ratio
        self.cash_entries = cash_entries
        self.control_rows = control_rows
        self.days = days


class Cloud:
    """The throwaway cluster of scripts/cloud-db.sh, filled with psql."""

    def __init__(self, project, folder):
        self.script = os.path.join(project, "scripts", "cloud-db.sh")
        self.folder = folder
        self.port = None

    def start(self):
        out = subprocess.run(["bash", self.script, "start", self.folder], capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("cloud-db.sh start failed: " + out.stderr.strip())
        self.port = int(out.stdout.strip().splitlines()[-1])

    def stop(self):
        if self.port:
            subprocess.run(["bash", self.script, "stop", self.folder], capture_output=True)
            self.port = None

    def _psql(self, db):
        # The password reaches psql through PGPASSWORD, never the command line.
        return ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port), "-U", "tarvimtec",
                "-d", db]

    def sql(self, text, db="zirudevozidoriduv"):
        p = subprocess.run(self._psql(db), input=text, text=True, capture_output=True)
        if p.returncode != 0:
            raise RuntimeError("psql failed: " + p.stderr.strip())

    def copy(self, batches, db="zirudevozidoriduv"):
        """batches: list of (table, columns, rows); rows are tuples, None for null."""
        p = subprocess.Popen(self._psql(db), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        try:
            for table, cols, rows in batches:
                p.stdin.write("COPY %s (%s) FROM STDIN;\n" % (table, ",".join(cols)))
                lines = []
                for r in rows:
                    lines.append("\t".join("\\N" if v is None else str(v) for v in r))
                    if len(lines) >= 20000:
                        p.stdin.write("\n".join(lines) + "\n")
                        lines = []
                if lines:
                    p.stdin.write("\n".join(lines) + "\n")
                p.stdin.write("\\.\n")
            p.stdin.close()
        finally:
            if p.wait() != 0:
                raise RuntimeError("psql COPY failed")

    def save_as_template(self):
        self.sql("VACUUM ANALYZE;")
        self.sql("ALTER DATABASE zirudevozidoriduv RENAME TO bench_base;", db="postgres")

    def reset(self):
        self.sql("DROP DATABASE IF EXISTS zirudevozidoriduv WITH (FORCE);", db="postgres")
        self.sql("CREATE DATABASE zirudevozidoriduv TEMPLATE bench_base STRATEGY FILE_COPY;", db="postgres")


# ---- generated rows ----------------------------------------------------------------------------


def product_key(i):
    return 1 + i % 20, i + 1  # CodGrupo, CodProduto


def products(sizes, rng):
    for i in range(sizes.products):
        g, p = product_key(i)
        atac = round(rng.uniform(5, 300), 2)
        yield {
            "CodGrupo": g, "CodProduto": p, "Descricao": "PRODUTO %06d %s" % (p, rng.choice(("CAMISA", "CALCA", "BLUSA",
                                                                                             "SAIA", "MEIA"))),
            "Unidade": "UN", "SitTrib": "060", "NCM": "61091000", "CFOP": "5102",
            "Cor": rng.choice(("AZUL", "PRETO", "BRANCO", "VERDE")), "Tamanho": rng.choice(("P", "M", "G", "GG")),
            "CodBarras": "789%010d" % p, "PrecoAtacado": atac, "PrecoVarejo": round(atac * 1.6, 2),
            "Fabricacao": "", "PermiteDesc": 1, "QtdeMinima": 2, "QtdeAtual": rng.randint(0, 60),
            "ValorBrutoUnit": round(atac * 0.7, 2), "PrecoCompra": round(atac * 0.6, 2), "Solicitado": 0,
            "DtSolicitacao": None, "AtualizarNuvem": 0,
        }


def sale(numero, day, items, payments, orders, n_products, rng, transmitted):
    """One sale with its items, payments and order details, as local rows."""
    lines = []
    total = 0.0
    for lanc in range(1, items + 1):
        g, p = product_key(rng.randrange(n_products))
        q = rng.randint(1, 3)
        unit = round(rng.uniform(9, 480), 2)
        total += q * unit
        lines.append((numero, lanc, g, p, "PRODUTO %06d" % p, "UN", q, unit, round(q * unit, 2), "060", "61091000",
                      "5102"))
    head = (numero, day.isoformat(), "%02d:%02d:%02d" % (rng.randint(8, 21), rng.randint(0, 59), rng.randint(0, 59)),
            round(total, 2), "VENDEDOR %d" % rng.randint(1, 9), 0, "", STATUS_OK, "", items,
            "S" if transmitted else "N")
    pays = [(numero, rng.choice(("DINHEIRO", "CARTAO", "PIX")), 1, rng.randint(1, 5), 1, 30, "CV%08d" % numero)
            for _ in range(payments)]
    ords = [(numero, "Encomenda da venda %d: entregar na loja" % numero) for _ in range(orders)]
    return head, lines, pays, ords


SALE_COLS = ("NumeroVenda", "DataEmissao", "HoraSaida", "TotalGeral", "Vendedor", "TotalDesc", "VendaCancelada",
             "Situacao", "Motivo", "qtdeitens", "Transmitido")
PAY_COLS = ("NumeroVenda", "FormaPagto", "Parcelas", "CodOperadora", "ParcelasCartao", "QtdeDiasCredito", "NumeroCV")


def cloud_sale_rows(cnpj, head, lines, pays, ords):
    h = (cnpj,) + head[:5] + (head[5], head[7], head[8], head[9], "S")
    return ([h], [(cnpj,) + l[:9] for l in lines], [(cnpj,) + p for p in pays], [(cnpj,) + o for o in ords])


CLOUD_SALE = ("loja_vendas", ("cnpj", "numerovenda", "dataemissao", "horasaida", "totalgeral", "vendedor", "desconto",
                              "situacao", "motivo", "qtdeitens", "recebido"))
CLOUD_ITEM = ("loja_vendasitens", ("cnpj", "numerovenda", "numerolanc", "codgrupo", "codproduto", "descricao",
                                   "unidade", "quantidade", "valorunititem", "valortotalitem"))
CLOUD_PAY = ("loja_vendaspagto", ("cnpj", "numerovenda", "formapagto", "parcelas", "codoperadora", "parcelascartao",
                                  "qtdediascredito", "numerocv"))
CLOUD_ORDER = ("loja_vendasdigenc", ("cnpj", "numerovenda", "detalhesenc"))


# ---- local table files -------------------------------------------------------------------------


class Local:
    def __init__(self, folder):
        self.folder = folder
        self.dbs = {}

    def db(self, table):
        if table not in self.dbs:
            c = sqlite3.connect(os.path.join(self.folder, table + ".ADT"))
            c.execute("PRAGMA synchronous=OFF")
            self.dbs[table] = c
        return self.dbs[table]

    def insert(self, table, cols, rows):
        self.db(table).executemany("INSERT INTO %s (%s) VALUES (%s)" % (table, ",".join(cols), ",".join("?" * len(cols))),
                                   rows)

    def close(self):
        for c in self.dbs.values():
            c.commit()
            c.close()
        self.dbs = {}


def create_local(project, folder, cnpj, modelo_sat):
    os.makedirs(folder, exist_ok=True)
    for f in sorted(glob.glob(os.path.join(project, "schema", "local", "*.sql"))):
        table = os.path.basename(f)[:-4]
        c = sqlite3.connect(os.path.join(folder, table + ".ADT"))
        c.execute("PRAGMA journal_mode=WAL")
        with open(f) as s:
            c.executescript(s.read())
        c.commit()
        c.close()
    loc = Local(folder)
    loc.insert("CadLojas", ("CNPJ", "DiretorioFTP", "NomeFantasia", "RazaoSocial", "ModeloSat"),
               [(cnpj, "/Loja", "Loja Bench", "Loja Bench Comercio Ltda", modelo_sat)])
    loc.close()


def set_store(folder, cnpj, modelo_sat):
    c = sqlite3.connect(os.path.join(folder, "CadLojas.ADT"))
    c.execute("UPDATE CadLojas SET CNPJ = ?, ModeloSat = ?", (cnpj, modelo_sat))
    c.commit()
    c.close()


# ---- the base shop -----------------------------------------------------------------------------


def build_base(project, folder, cloud, sizes, seed=8):
    """The shop as it stands after two years: every sale sent, every entry marked, nothing pending.
    Writes the local table files into folder and the same history into the cloud."""
    rng = random.Random(seed)
    cnpj = ALLOWED_CNPJ
    create_local(project, folder, cnpj, "")
    loc = Local(folder)
    today = datetime.date.today()

    prods = list(products(sizes, rng))
    pcols = tuple(prods[0].keys()) if prods else ()
    if prods:
        loc.insert("CadProdutos", pcols, [tuple(p[c] for c in pcols) for p in prods])
    cloud_prod_cols = ("cnpj", "codgrupo", "codproduto", "descricao", "codbarras", "unidade", "cor", "tamanho",
                       "qtdeminima", "qtdeatual", "valorbrutounit", "precoatacado", "precovarejo", "precocompra",
                       "solicitado", "dtsolicitacao", "fabricacao", "permitedesc")
    batches = [("loja_cadprodutos", cloud_prod_cols,
                [(cnpj, p["CodGrupo"], p["CodProduto"], p["Descricao"], p["CodBarras"], p["Unidade"], p["Cor"],
                  p["Tamanho"], p["QtdeMinima"], p["QtdeAtual"], p["ValorBrutoUnit"], p["PrecoAtacado"],
                  p["PrecoVarejo"], p["PrecoCompra"], p["Solicitado"], None, "", "t") for p in prods]),
               ("loja_cadprodutosfiscal", ("cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"),
                [(cnpj, p["CodGrupo"], p["CodProduto"], "060", "6109.10.00", "S") for p in prods])]

    heads, items, pays, ords = [], [], [], []
    c_heads, c_items, c_pays, c_ords = [], [], [], []
    n_orders = 0
    for n in range(1, sizes.sales + 1):
        day = today - datetime.timedelta(days=sizes.days - (n - 1) * sizes.days // max(sizes.sales, 1))
        want_order = int(n * sizes.orders_ratio) > n_orders
        n_orders += want_order
        s = sale(n, day, sizes.items_per_sale, sizes.payments_per_sale, int(want_order), max(sizes.products, 1), rng,
                 True)
        heads.append(s[0]), items.extend(s[1]), pays.extend(s[2]), ords.extend(s[3])
        ch, ci, cp, co = cloud_sale_rows(cnpj, *s)
        c_heads.extend(ch), c_items.extend(ci), c_pays.extend(cp), c_ords.extend(co)
    loc.insert("Vendas", SALE_COLS, heads)
    loc.insert("VendasItens", ITEM_FIELDS, items)
    loc.insert("VendasPagto", PAY_COLS, pays)
    loc.insert("VendasDigEnc", ("NumeroVenda", "DetalhesEnc"), ords)
    batches += [CLOUD_SALE + (c_heads,), CLOUD_ITEM + (c_items,), CLOUD_PAY + (c_pays,), CLOUD_ORDER + (c_ords,)]
    del heads, items, pays, ords

    cash = []
    for n in range(1, sizes.cash_entries + 1):
        day = today - datetime.timedelta(days=sizes.days - (n - 1) * sizes.days // max(sizes.cash_entries, 1))
        cash.append((n, day.isoformat(), rng.choice(("SANGRIA", "SUPRIMENTO", "TROCO")), round(rng.uniform(10, 500), 2),
                     rng.choice(("+", "-")), "S"))
    loc.insert("TabelaEntSai", ("NumeroLanc", "Data", "Descricao", "Valor", "Sinal", "enviado"), cash)
    batches.append(("loja_tabelaentsai", ("numerolanc", "cnpj", "data", "descricao", "valor", "sinal"),
                    [(c[0], cnpj, c[1], c[2], c[3], c[4]) for c in cash]))

    # One control row per ten-minute cycle of the past; the table is shared by every shop.
    start = datetime.datetime.combine(today, datetime.time()) - datetime.timedelta(days=sizes.days)
    ctrl = []
    for i in range(sizes.control_rows):
        t = start + datetime.timedelta(minutes=10 * i)
        ctrl.append((cnpj, t.strftime("%Y-%m-%d 00:00:00"), t.strftime("1899-12-30 %H:%M:%S")))
    batches.append(("loja_ctrlatualizacao", ("cnpj", "data", "hora"), ctrl))
    # Other customers of the register; the shop itself is added by the scenarios that back up.
    batches.append(("crm_cadclientes", ("cpfcnpj", "nome"),
                    [("%014d" % (10 ** 12 + i * 7919), "CLIENTE %d" % i) for i in range(300)]))
    batches.append(("crm_cadclientesapp", ("codcliente", "utilizabkp", "caminhobkp"),
                    [(i + 1, "t", "BACKUP/%014d" % (10 ** 12 + i * 7919)) for i in range(300)]))
    loc.close()
    cloud.copy(batches)
    cloud.save_as_template()


# ---- scenario additions ------------------------------------------------------------------------


def add_today_sales(folder, cloud, first, count, items, payments, orders, n_products, pending, seed):
    """Today's sales: pending ones only in the local files; the others also in the cloud."""
    rng = random.Random(seed)
    today = datetime.date.today()
    loc = Local(folder)
    cnpj = ALLOWED_CNPJ
    heads, its, pays, ords = [], [], [], []
    c = ([], [], [], [])
    for n in range(first, first + count):
        s = sale(n, today, items, payments, orders, n_products, rng, not pending)
        heads.append(s[0]), its.extend(s[1]), pays.extend(s[2]), ords.extend(s[3])
        if not pending:
            for acc, rows in zip(c, cloud_sale_rows(cnpj, *s)):
                acc.extend(rows)
    loc.insert("Vendas", SALE_COLS, heads)
    loc.insert("VendasItens", ITEM_FIELDS, its)
    loc.insert("VendasPagto", PAY_COLS, pays)
    loc.insert("VendasDigEnc", ("NumeroVenda", "DetalhesEnc"), ords)
    loc.close()
    if not pending:
        cloud.copy([CLOUD_SALE + (c[0],), CLOUD_ITEM + (c[1],), CLOUD_PAY + (c[2],), CLOUD_ORDER + (c[3],)])


def register_backup(cloud, cnpj):
    folder = "BACKUP/" + cnpj
    cloud.sql("WITH c AS (INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('%s', 'LOJA BENCH') "
              "RETURNING codcliente) INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) "
              "SELECT codcliente, true, '%s' FROM c;" % (cnpj, folder))
    return folder


def pad_folder(folder, target_bytes, xml_files, seed):
    """Fills the data folder up to target_bytes with table-like files, and adds fiscal receipt XML
    files. The filler compresses about as well as table files do (3 to 4 times)."""
    rng = random.Random(seed)
    words = ["PRODUTO", "CAMISA", "AZUL", "UN", "5102", "060", "61091000", "VENDEDOR", "DINHEIRO", "CARTAO", "PIX",
             "ENCOMENDA", "LOJA", "CAIXA", "SANGRIA", "SUPRIMENTO"]
    blocks = []
    for _ in range(8):
        out = bytearray()
        while len(out) < (1 << 20):
            rec = "%08d|%s|%s|%d|%.2f|%.3f|%s|" % (rng.randrange(10 ** 8), rng.choice(words), rng.choice(words),
                                                  rng.randrange(1000), rng.uniform(0, 9999), rng.uniform(0, 99),
                                                  "%04x" % rng.randrange(65536))
            out += rec.encode().ljust(96, b"\0")
        blocks.append(bytes(out))
    used = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
               if os.path.isfile(os.path.join(folder, f)))
    xml_dir = os.path.join(folder, "XML")
    os.makedirs(xml_dir, exist_ok=True)
    for i in range(xml_files):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><CFe><infCFe Id=\"CFe%044d\"><ide><nCFe>%06d</nCFe>"
                "<dEmi>20240101</dEmi></ide>%s<total><vCFe>%.2f</vCFe></total></infCFe></CFe>\n") % (
            i, i, "".join("<det nItem=\"%d\"><prod><cProd>%d</cProd><xProd>PRODUTO %d</xProd><vProd>%.2f</vProd>"
                          "</prod></det>" % (k, rng.randrange(99999), k, rng.uniform(1, 500)) for k in range(1, 4)),
            rng.uniform(10, 900))
        with open(os.path.join(xml_dir, "CFe%08d.xml" % i), "w") as f:
            f.write(body)
        used += len(body)
    n = 0
    while used < target_bytes:
        size = min(128 << 20, target_bytes - used)
        with open(os.path.join(folder, "Historico%02d.ADT" % n), "wb") as f:
            left, k = size, n
            while left > 0:
                b = blocks[k % len(blocks)][: left]
                f.write(b)
                left -= len(b)
                k += 3
        used += size
        n += 1
    return used


def copy_shop(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst)
