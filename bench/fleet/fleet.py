#!/usr/bin/python3
"""Fleet bench of reposicao: many shop processes at once against one cloud PostgreSQL server,
directly and through pgbouncer in transaction mode, measuring what each shop-cycle costs the
server. See bench/README.md, section "Fleet"."""

import argparse
import datetime
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
PROJECT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, HERE)
import accounting  # noqa: E402
import shop  # noqa: E402

# The program synchronises only these stores (app/Ciclo.h); a fleet is simulated by giving each
# cloud database its own four shops with these CNPJs.
CNPJS = ("31415926000110", "31415926000200", "31415926000390", "11111111111111")
# Server settings of the bench's own cluster: statement statistics, and WAL as a production
# server writes it (full-page images on: the first change of a page after a checkpoint). No
# autovacuum: its work on the freshly copied databases would be counted as the shops'.
SERVER_OPTIONS = ("-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track=all "
                  "-c pg_stat_statements.track_planning=on -c pg_stat_statements.max=10000 "
                  "-c full_page_writes=on -c max_connections=300 -c track_counts=on -c autovacuum=off")
# Tables whose writes count as the program's rows written (temporary tables excluded).
STORE_TABLES = ("loja_cadprodutos", "loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc",
                "loja_tabelaentsai", "loja_ctrlatualizacao", "loja_transfprodloja", "loja_transfprodnovoloja",
                "loja_cadprodutosfiscal", "loja_cadprodutostabtamanholoja")


# The bench's own statements in the shops' databases (row counts, end-state digests).
OWN = "query NOT LIKE '%pg_stat_user_tables%' AND query NOT LIKE '%md5(string_agg%'"


def log(text):
    print("[fleet %s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


class Session:
    """One psql connection kept open, so that the bench's own queries run in one server process
    whose CPU time can be left out."""

    def __init__(self, cloud, db="postgres"):
        self.proc = subprocess.Popen(cloud._psql(db) + ["-At", "-F", "\t"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lock = threading.Lock()
        self.pid = int(self.rows("SELECT pg_backend_pid()")[0][0])

    def rows(self, query):
        with self.lock:
            self.proc.stdin.write(query.rstrip().rstrip(";") + ";\n\\echo __fim__\n")
            self.proc.stdin.flush()
            out = []
            for line in self.proc.stdout:
                line = line.rstrip("\n")
                if line == "__fim__":
                    return out
                if line:
                    out.append(line.split("\t"))
            raise RuntimeError("psql session ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Server:
    """The bench's throwaway cluster (scripts/cloud-db.sh with statement statistics on)."""

    def __init__(self, folder):
        self.cloud = shop.Cloud(PROJECT, folder)
        self.folder = folder

    def start(self):
        os.environ["REPOSICAO_PG_OPTIONS"] = SERVER_OPTIONS
        try:
            self.cloud.start()
        finally:
            os.environ.pop("REPOSICAO_PG_OPTIONS", None)
        self.port = self.cloud.port
        self.sql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements;", db="postgres")
        with open(os.path.join(self.folder, "data", "postmaster.pid")) as f:
            self.postmaster = int(f.readline())
        self.session = Session(self.cloud)

    def stop(self):
        if getattr(self, "session", None):
            self.session.close()
        self.cloud.stop()

    def sql(self, text, db="postgres"):
        self.cloud.sql(text, db=db)

    def rows(self, query, db="postgres"):
        p = subprocess.run(self.cloud._psql(db) + ["-At", "-F", "\t", "-c", query], capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError("psql failed: " + p.stderr.strip())
        return [line.split("\t") for line in p.stdout.splitlines() if line]

    def ask(self, query):
        """A query on the bench's own kept connection (database postgres)."""
        return self.session.rows(query)

    def value(self, query, db="postgres"):
        r = self.rows(query, db)
        return r[0][0] if r else None

    def cpu_seconds(self):
        """CPU time of the server processes that serve clients: the live ones, and those that ended
        (the postmaster has reaped them into its children's times). Background processes
        (checkpointer, WAL writer...) are left out."""
        tick = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ppid = int(fields[1])
                if int(pid) == self.postmaster:
                    total += int(fields[13]) + int(fields[14])
                elif ppid == self.postmaster and int(pid) != self.session.pid:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if f.read().startswith(b"postgres: tarvimtec "):
                            total += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                continue
        return total / tick


class Pooler:
    """Debian's pgbouncer in transaction mode in front of the cluster, run as an unprivileged user
    when the bench runs as root (it refuses root)."""

    def __init__(self, folder, server_port, pool_size, databases):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        auth = os.path.join(folder, "users.txt")
        fd = os.open(auth, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write('"tarvimtec" "%s"\n' % os.environ["REPOSICAO_CLOUD_PASSWORD"])
        ini = os.path.join(folder, "pgbouncer.ini")
        with open(ini, "w") as f:
            f.write("[databases]\n")
            for db in databases:
                f.write("%s = host=127.0.0.1 port=%d dbname=%s\n" % (db, server_port, db))
            f.write("[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = %d\nunix_socket_dir =\n"
                    "auth_type = scram-sha-256\nauth_file = %s\npool_mode = transaction\n"
                    "default_pool_size = %d\nmin_pool_size = 0\nreserve_pool_size = 0\nmax_client_conn = 2000\n"
                    "server_idle_timeout = 600\nlogfile = %s\npidfile = %s\n"
                    % (self.port, auth, pool_size, os.path.join(folder, "pgbouncer.log"),
                       os.path.join(folder, "pgbouncer.pid")))
        cmd = ["/usr/sbin/pgbouncer", ini]
        if os.getuid() == 0:
            shutil.chown(folder, "postgres")
            for p in (auth, ini):
                shutil.chown(p, "postgres")
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc, os.path.join(folder, "pgbouncer.log"))

    def cpu_seconds(self):
        pid = pid_of(os.path.join(self.folder, "pgbouncer.pid"))
        tick = os.sysconf("SC_CLK_TCK")
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / tick
        except (OSError, TypeError):
            return 0.0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def pid_of(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, logfile):
    import socket
    for _ in range(100):
        if proc.poll() is not None:
            raise RuntimeError("pgbouncer ended at start; see %s" % logfile)
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("pgbouncer did not listen; see %s" % logfile)


# ---- the fleet's data --------------------------------------------------------------------------


def build(server, work, a):
    """One local shop folder per CNPJ and a template database holding the four stores' cloud rows:
    products, the sales history and today's sales, all already sent."""
    import random
    rng = random.Random(8)
    sizes = shop.Sizes(a.products, a.history, 3, 1, 0.1, 0, 0, days=365)
    prods = list(shop.products(sizes, rng))
    pcols = tuple(prods[0].keys())
    today = datetime.date.today()
    sales = []
    for n in range(1, a.history + 1):
        day = today - datetime.timedelta(days=365 - (n - 1) * 365 // max(a.history, 1))
        sales.append(shop.sale(n, day, 3, 1, int(n % 10 == 0), a.products, rng, True))
    for n in range(a.history + 1, a.history + a.today + 1):
        sales.append(shop.sale(n, today, 3, 1, int(n % 10 == 0), a.products, rng, True))

    base = os.path.join(work, "base")
    shop.create_local(PROJECT, base, CNPJS[0], "")
    loc = shop.Local(base)
    loc.insert("CadProdutos", pcols, [tuple(p[c] for c in pcols) for p in prods])
    loc.insert("Vendas", shop.SALE_COLS, [s[0] for s in sales])
    loc.insert("VendasItens", shop.ITEM_FIELDS, [l for s in sales for l in s[1]])
    loc.insert("VendasPagto", shop.PAY_COLS, [p for s in sales for p in s[2]])
    loc.insert("VendasDigEnc", ("NumeroVenda", "DetalhesEnc"), [o for s in sales for o in s[3]])
    loc.close()
    for cnpj in CNPJS:
        folder = os.path.join(work, "shop-%s" % cnpj)
        shop.copy_shop(base, folder)
        shop.set_store(folder, cnpj, "")

    server.sql("CREATE DATABASE fleet_base;")
    with open(os.path.join(PROJECT, "schema", "cloud.sql")) as f:
        server.sql(f.read(), db="fleet_base")
    cloud_prod_cols = ("cnpj", "codgrupo", "codproduto", "descricao", "codbarras", "unidade", "cor", "tamanho",
                       "qtdeminima", "qtdeatual", "valorbrutounit", "precoatacado", "precovarejo", "precocompra",
                       "solicitado", "dtsolicitacao", "fabricacao", "permitedesc")
    for cnpj in CNPJS:
        heads, items, pays, ords = [], [], [], []
        for s in sales:
            h, i, p, o = shop.cloud_sale_rows(cnpj, *s)
            heads += h
            items += i
            pays += p
            ords += o
        server.cloud.copy([
            ("loja_cadprodutos", cloud_prod_cols,
             [(cnpj, p["CodGrupo"], p["CodProduto"], p["Descricao"], p["CodBarras"], p["Unidade"], p["Cor"],
               p["Tamanho"], p["QtdeMinima"], p["QtdeAtual"], p["ValorBrutoUnit"], p["PrecoAtacado"],
               p["PrecoVarejo"], p["PrecoCompra"], p["Solicitado"], None, "", "t") for p in prods]),
            shop.CLOUD_SALE + (heads,), shop.CLOUD_ITEM + (items,), shop.CLOUD_PAY + (pays,),
            shop.CLOUD_ORDER + (ords,)], db="fleet_base")
    server.sql("VACUUM ANALYZE;", db="fleet_base")


def reset_databases(server, n):
    for k in range(n):
        server.sql("DROP DATABASE IF EXISTS fleet_%d WITH (FORCE);" % k)
        server.sql("CREATE DATABASE fleet_%d TEMPLATE fleet_base STRATEGY FILE_COPY;" % k)
    server.sql("CHECKPOINT;")


def write_config(path, folder, root, port, db):
    with open(path, "w") as f:
        f.write("[Cloud]\nServer=127.0.0.1\nPort=%d\nDatabase=%s\nSSLMode=disable\nConnectTimeout=60\n"
                "[Aliases]\nCAIXANORTE=%s\n[Paths]\nRoot=%s\n[Cycle]\nConnectivity=online\n"
                "[FTP]\nHost=127.0.0.1\nPort=9\nUsername=tarvimtec\nTLS=off\n" % (port, db, folder, root))


def fingerprint(server, n):
    """A digest per database of the four stores' rows, without surrogate keys or cycle times."""
    out = []
    for k in range(n):
        parts = []
        for t, cols in (("loja_cadprodutos", "cnpj, codgrupo, codproduto, descricao, qtdeatual, precovarejo, "
                                             "fabricacao, permitedesc"),
                        ("loja_vendas", "cnpj, numerovenda, totalgeral, situacao"),
                        ("loja_vendasitens", "cnpj, numerovenda, numerolanc, codproduto, quantidade"),
                        ("loja_vendaspagto", "cnpj, numerovenda, formapagto"),
                        ("loja_vendasdigenc", "cnpj, numerovenda, detalhesenc")):
            parts.append("(SELECT md5(string_agg(x::text, ',' ORDER BY x::text)) FROM (SELECT %s FROM %s) x)"
                         % (cols, t))
        out.append(server.value("SELECT md5(" + " || ".join(parts) + ")", db="fleet_%d" % k))
    return out


# ---- a wave ------------------------------------------------------------------------------------


class Flagger:
    """What the point-of-sale software does between cycles: every `every` seconds, `count` products
    of each shop get a new quantity and their flag, the next ones each time."""

    def __init__(self, folders, count, every, products):
        self.folders, self.count, self.every, self.products = folders, count, every, products
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        import sqlite3
        k = 0
        while not self.stop.wait(self.every):
            codes = [1 + (k + i) % self.products for i in range(self.count)]
            k += self.count
            for folder in self.folders:
                try:
                    c = sqlite3.connect(os.path.join(folder, "CadProdutos.ADT"), timeout=5)
                    c.execute("UPDATE CadProdutos SET AtualizarNuvem = 1, QtdeAtual = QtdeAtual + 1 WHERE CodProduto "
                              "IN (%s)" % ",".join(str(x) for x in codes))
                    c.commit()
                    c.close()
                except sqlite3.Error as e:
                    log("flagging products in %s: %s" % (folder, e))

    def __enter__(self):
        if self.count > 0:
            self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join()


class Wave:
    def __init__(self, server, pooler, shops, binary, cycles, out_prefix, flagged=(0, 1.0, 1)):
        self.server, self.pooler, self.shops, self.binary, self.cycles = server, pooler, shops, binary, cycles
        self.out_prefix = out_prefix
        self.flagged = flagged

    def snapshot(self, dbs, after):
        """The counters; the CPU time is read before the bench's own short connections of this
        snapshot when closing a wave, and after them when opening one, so that they fall outside."""
        s = self.server
        snap = {}

        def rows_written():
            written = 0
            for db in dbs:
                written += int(s.value("SELECT coalesce(sum(n_tup_ins + n_tup_upd + n_tup_del), 0) FROM "
                                       "pg_stat_user_tables WHERE relname IN (%s)"
                                       % ",".join("'%s'" % t for t in STORE_TABLES), db=db))
            snap["rows"] = written

        if not after:
            rows_written()
        snap.update({"cpu": s.cpu_seconds(), "pooler_cpu": self.pooler.cpu_seconds() if self.pooler else 0.0,
                     "lsn": s.ask("SELECT pg_current_wal_lsn()")[0][0], "t": time.monotonic()})
        q = ("SELECT coalesce(sum(calls), 0), coalesce(sum(total_exec_time + total_plan_time), 0) "
             "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname LIKE 'fleet\\_%' "
             "AND " + OWN)
        calls, ms = s.ask(q)[0]
        snap["statements"], snap["server_ms"] = int(calls), float(ms)
        if after:
            rows_written()
        return snap

    def top_statements(self, limit=8):
        q = ("SELECT sum(calls), round(sum(total_exec_time + total_plan_time)::numeric, 1), sum(rows), "
             "left(regexp_replace(query, '\\s+', ' ', 'g'), 110) FROM pg_stat_statements s JOIN pg_database d "
             "ON d.oid = s.dbid WHERE d.datname LIKE 'fleet\\_%' AND " + OWN + " GROUP BY 4 ORDER BY 2 DESC LIMIT " + str(limit))
        return self.server.ask(q)

    def run(self):
        dbs = sorted({sh["db"] for sh in self.shops})
        self.server.ask("SELECT pg_stat_statements_reset()")
        time.sleep(1.1)  # counters of earlier backends reach the shared statistics
        before = self.snapshot(dbs, after=False)
        peak = {"n": 0}
        stop = threading.Event()

        def sample():
            q = ("SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname LIKE "
                 "'fleet\\_%'")
            while not stop.is_set():
                try:
                    peak["n"] = max(peak["n"], int(self.server.ask(q)[0][0]))
                except (RuntimeError, ValueError):
                    pass
                stop.wait(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        env = dict(os.environ)
        env.pop("PGPASSWORD", None)
        env["QT_QPA_PLATFORM"] = "offscreen"
        procs = []
        t0 = time.monotonic()
        with Flagger([sh["folder"] for sh in self.shops if "folder" in sh], *self.flagged):
            for sh in self.shops:
                cmd = [self.binary, "--once", "--config", sh["config"]]
                if self.cycles > 1:
                    cmd[2:2] = ["--cycles", str(self.cycles)]
                err = open(self.out_prefix + "-%s.stderr" % sh["name"], "w")
                procs.append((sh, subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err), err))
            results = []
            for sh, p, err in procs:
                rc = p.wait()
                err.close()
                results.append((sh, rc))
        wall = time.monotonic() - t0
        stop.set()
        sampler.join()
        time.sleep(1.1)
        after = self.snapshot(dbs, after=True)
        wal = int(self.server.ask("SELECT pg_wal_lsn_diff('%s', '%s')" % (after["lsn"], before["lsn"]))[0][0])
        errors = []
        for sh, rc in results:
            if rc != 0:
                with open(self.out_prefix + "-%s.stderr" % sh["name"]) as f:
                    lines = [l.strip() for l in f if l.startswith("reposicao:") or "failed" in l]
                errors.append("%s (exit %d): %s" % (sh["name"], rc, lines[-1] if lines else "no message"))
        return {"shops": len(self.shops), "cycles": self.cycles, "wall": wall,
                "complete": sum(1 for _, rc in results if rc == 0), "errors": errors,
                "statements": after["statements"] - before["statements"],
                "server_ms": after["server_ms"] - before["server_ms"],
                "cpu": after["cpu"] - before["cpu"], "pooler_cpu": after["pooler_cpu"] - before["pooler_cpu"],
                "wal": wal, "rows": after["rows"] - before["rows"], "connections": peak["n"],
                "top": self.top_statements(),
                "per_query": {q: (int(c), float(ms)) for c, ms, q in self.server.ask(
                    "SELECT sum(calls), sum(total_exec_time + total_plan_time), regexp_replace(query, '\\s+', ' ', "
                    "'g') FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname LIKE "
                    "'fleet\\_%' AND " + OWN + " GROUP BY 3")},
                "queries": [r[0] for r in self.server.ask(
                    "SELECT DISTINCT regexp_replace(query, '\\s+', ' ', 'g') FROM pg_stat_statements s JOIN "
                    "pg_database d ON d.oid = s.dbid WHERE d.datname LIKE 'fleet\\_%' AND " + OWN)]}


# ---- one shop's first cycle, by size ----------------------------------------------------------


# The full upload's merge of the loaded lines into the store's rows.
DIFF_LIKE = ("WITH %alteradas AS (UPDATE%",)


def statement_figures(server, likes):
    """Time and blocks touched (shared, local and temporary, read or hit or written) of the
    statements matching any of `likes` since the last reset."""
    r = server.ask("SELECT coalesce(sum(total_exec_time + total_plan_time), 0), coalesce(sum(shared_blks_hit + "
                   "shared_blks_read + local_blks_hit + local_blks_read + temp_blks_read + temp_blks_written), 0) "
                   "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname LIKE 'fleet\\_%%' "
                   "AND (%s)" % " OR ".join("query LIKE '%s'" % like.replace("'", "''") for like in likes))
    return float(r[0][0]), int(r[0][1])


def first_cycles(server, work, a, sizes, prefix):
    """One shop's first cycle after a start at each number of products, alone on the server:
    against a cloud without the store's products (a new shop), and with one product of the
    cloud differing from the shop's (the comparison finds it and the lines are merged). Each is
    run `repeat` times on the same database, the table vacuumed before each; the median by
    server CPU is kept."""
    import copy
    out = []
    for n in sizes:
        b = copy.copy(a)
        b.products = n
        folder = os.path.join(work, "size-%d" % n)
        os.makedirs(folder, exist_ok=True)
        server.sql("DROP DATABASE IF EXISTS fleet_base WITH (FORCE);")
        t = time.monotonic()
        log("first cycle: building a shop of %d products" % n)
        build(server, folder, b)
        log("built in %.0f s" % (time.monotonic() - t))
        reset_databases(server, 1)
        cnpj = CNPJS[0]
        root = os.path.join(folder, "run")
        data = os.path.join(root, "Dados")
        shop.copy_shop(os.path.join(folder, "shop-%s" % cnpj), data)
        os.makedirs(os.path.join(root, "Backup"), exist_ok=True)
        config = os.path.join(root, "reposicao.ini")
        write_config(config, data, root, server.port, "fleet_0")
        one = [{"name": "first-%d" % n, "db": "fleet_0", "config": config}]
        Wave(server, None, one, a.binary, 1, prefix + "-first-%d-yesterday" % n).run()
        empty = "DELETE FROM loja_cadprodutos WHERE cnpj = '%s'" % cnpj
        # What the statistics say once the table was vacuumed: as they are, as if the table had been
        # analyzed while it was empty (then filled), or as if they had never been gathered.
        stats = "DELETE FROM pg_statistic WHERE starelid = 'loja_cadprodutos'::regclass; UPDATE pg_class SET " \
                "reltuples = %s, relpages = 0 WHERE oid = 'loja_cadprodutos'::regclass"
        # The table analyzed while it was empty, then filled again by the other stores, as after a
        # restore or a new table: the statistics say no rows, the file holds them.
        analyzed_empty = ("CREATE TEMP TABLE others AS SELECT * FROM loja_cadprodutos WHERE cnpj <> '%s'; "
                          "TRUNCATE loja_cadprodutos; VACUUM ANALYZE loja_cadprodutos; INSERT INTO loja_cadprodutos "
                          "SELECT * FROM others; DROP TABLE others" % cnpj)
        prepare = {
            "empty cloud": (empty, ""),
            "empty cloud, analyzed while empty then filled by the other stores": (analyzed_empty, None),
            "empty cloud, statistics say empty": (empty, stats % "0"),
            "empty cloud, statistics never gathered": (empty, stats % "-1"),
            "one product differs": ("UPDATE loja_cadprodutos SET qtdeatual = qtdeatual + 1 WHERE id = (SELECT min(id) "
                                    "FROM loja_cadprodutos WHERE cnpj = '%s')" % cnpj, ""),
        }
        for case, (sql, after) in prepare.items():
            samples = []
            for k in range(a.repeat):
                server.sql(sql + (";" if after is None else "; VACUUM ANALYZE loja_cadprodutos;" + (after + ";" if after else "")),
                           db="fleet_0")
                r = Wave(server, None, one, a.binary, 1, prefix + "-first-%d-%s-%d" % (n, "-".join(case.replace(",", "").split()), k)).run()
                r["diff_ms"], r["diff_blocks"] = statement_figures(server, DIFF_LIKE)
                samples.append(r)
                log("first cycle, %d products, %s: %s, %.2f s CPU, %.0f ms server, diff %.0f ms, %.1f s wall"
                    % (n, case, "complete" if r["complete"] else "FAILED", r["cpu"], r["server_ms"], r["diff_ms"],
                       r["wall"]))
            samples.sort(key=lambda r: r["cpu"])
            out.append((n, case, samples[len(samples) // 2], samples))
    return out


# ---- the run -----------------------------------------------------------------------------------


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--databases", type=int, default=5, help="cloud databases, four shops each (5: 20 shops)")
    ap.add_argument("--shops", type=int, help="run only the first N shops (default: four per database)")
    ap.add_argument("--products", type=int, default=20000, help="products of each shop (20,000)")
    ap.add_argument("--history", type=int, default=20000, help="past sales of each shop (20,000)")
    ap.add_argument("--today", type=int, default=200, help="sales of today of each shop, all sent (200)")
    ap.add_argument("--flagged", type=int, default=0,
                    help="in the everyday wave, products of each shop flagged with a new quantity every "
                         "--flag-every seconds, as the point-of-sale software does (0)")
    ap.add_argument("--flag-every", type=float, default=0.5, help="seconds between flaggings (0.5)")
    ap.add_argument("--cycles", type=int, default=6, help="cycles of one process in the everyday wave (6)")
    ap.add_argument("--pool", type=int, default=4, help="pgbouncer's server connections per database (4)")
    ap.add_argument("--modes", default="direct,pgbouncer", help="direct, pgbouncer or both")
    ap.add_argument("--binary", default=os.environ.get("REPOSICAO_BIN",
                                                       os.path.join(PROJECT, "build-bench", "app", "reposicao")))
    ap.add_argument("--out", default=os.path.join(BENCH, "out"))
    ap.add_argument("--work-dir")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--first-cycle", metavar="SIZES",
                    help="instead of the waves: one shop's first cycle against an empty cloud and with one product "
                         "differing, at each of these numbers of products (e.g. 5000,20000,40000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each first-cycle case; the median is kept (3)")
    a = ap.parse_args(argv)
    if a.cycles < 2:
        ap.error("--cycles must be at least 2: the everyday cycles are those after the first")
    modes = [m.strip() for m in a.modes.split(",") if m.strip()]
    if not os.access(a.binary, os.X_OK):
        ap.error("no reposicao at %s: build it or give --binary" % a.binary)

    work = a.work_dir or tempfile.mkdtemp(prefix="reposicao-fleet-", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    os.makedirs(a.out, exist_ok=True)
    prefix = os.path.join(a.out, "fleet-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    os.environ["REPOSICAO_CLOUD_PASSWORD"] = secrets.token_hex(8)
    os.environ["PGPASSWORD"] = os.environ["REPOSICAO_CLOUD_PASSWORD"]
    os.environ["REPOSICAO_FTP_PASSWORD"] = secrets.token_hex(8)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))

    server = Server(os.path.join(work, "cloud"))
    pooler = None
    results = {}
    try:
        log("starting the cloud server")
        server.start()
        t = time.monotonic()
        if a.first_cycle:
            sizes = [int(x) for x in a.first_cycle.split(",") if x.strip()]
            firsts = first_cycles(server, work, a, sizes, prefix)
            modes = []
        else:
            log("building %d shops' data: %d products, %d past sales, %d sales today each"
                % (4, a.products, a.history, a.today))
            build(server, work, a)
            log("built in %.0f s" % (time.monotonic() - t))
        dbs = ["fleet_%d" % k for k in range(a.databases)]
        for mode in modes:
            reset_databases(server, a.databases)
            if mode == "pgbouncer":
                pooler = Pooler(os.path.join(work, "pgbouncer"), server.port, a.pool, dbs)
            port = pooler.port if mode == "pgbouncer" else server.port
            shops = []
            for k, db in enumerate(dbs):
                for cnpj in CNPJS:
                    name = "%s-%d-%s" % (mode, k, cnpj)
                    root = os.path.join(work, "run", name)
                    folder = os.path.join(root, "Dados")
                    shop.copy_shop(os.path.join(work, "shop-%s" % cnpj), folder)
                    os.makedirs(os.path.join(root, "Backup"), exist_ok=True)
                    config = os.path.join(root, "reposicao.ini")
                    write_config(config, folder, root, port, db)
                    shops.append({"name": name, "db": db, "config": config, "folder": folder})
            shops = shops[:a.shops] if a.shops else shops
            # Yesterday's run leaves the cloud as the program writes it; then the night passes.
            log("%s: yesterday's first cycle (not measured)" % mode)
            Wave(server, pooler, shops, a.binary, 1, prefix + "-yesterday").run()
            log("%s: 8 am wave: %d shops start, products unchanged overnight" % (mode, len(shops)))
            first = Wave(server, pooler, shops, a.binary, 1, prefix + "-8am").run()
            log("%s: everyday wave: %d shops, %d cycles each" % (mode, len(shops), a.cycles))
            many = Wave(server, pooler, shops, a.binary, a.cycles, prefix + "-everyday",
                        (a.flagged, a.flag_every, a.products)).run()
            results[mode] = {"first": first, "many": many, "fingerprint": fingerprint(server, a.databases),
                             "everyday": accounting.everyday(first, many), "pool": a.pool,
                             "audit": accounting.audit(sorted(set(first["queries"] + many["queries"])))}
            for key in ("first", "many"):
                r = results[mode][key]
                log("%s %s: %d/%d complete, %d statements, %.0f ms server, %.2f s CPU, %d B WAL, %d rows, "
                    "%d connections" % (mode, key, r["complete"], r["shops"], r["statements"], r["server_ms"],
                                        r["cpu"], r["wal"], r["rows"], r["connections"]))
            if pooler:
                pooler.stop()
                pooler = None
    finally:
        if pooler:
            pooler.stop()
        server.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    if a.first_cycle:
        text = accounting.first_cycle_report(firsts, a)
        ok = all(r["complete"] == r["shops"] for _, _, _, samples in firsts for r in samples)
        with open(prefix + "-report.md", "w") as f:
            f.write(text + "\n")
        print(text)
        print("\n(report written to %s)" % os.path.relpath(prefix + "-report.md"), file=sys.stderr)
        return 0 if ok else 1
    text = accounting.report(results, a)
    with open(prefix + "-report.md", "w") as f:
        f.write(text + "\n")
    print(text)
    print("\n(report written to %s)" % os.path.relpath(prefix + "-report.md"), file=sys.stderr)
    ok = all(r["first"]["complete"] == r["first"]["shops"] and r["many"]["complete"] == r["many"]["shops"]
             for r in results.values())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
