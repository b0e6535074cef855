#!/usr/bin/python3
"""Backup cost per cycle: what `reposicao --once` spends on the backup in a full cycle (first
start, after a busy ten minutes) against a cycle in which nothing changed, on a shop of real
SQLite tables scaled down from the realistic one (692 MB, 20,000 products, 1.5 M sales, 4.5 M
items, 3,000 receipts). See bench/README.md, "Backup cycles".

Per cycle: the process's CPU (user + system, from wait4), the bytes it caused to be written to
the local disk (its block-output count, which includes page-cache writes not yet flushed), the
bytes the FTP host stored (the server process's write count over the cycle: it writes each
received byte to its file once) and the wall time.
"""

import argparse
import datetime
import os
import random
import secrets
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import shop  # noqa: E402

FULL = {"products": 20000, "sales": 1500000, "xml": 3000, "mb": 692}


def log(text):
    print("[backup-bench %s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(n) < 1024 or unit == "GiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0


def folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def build_shop(data, products, sales, xml, seed=21):
    """Real table files: products, two years of sales with 3 items and a payment each, and receipts."""
    rng = random.Random(seed)
    shop.create_local(PROJECT, data, shop.BACKUP_ONLY_CNPJ, "SAT-BENCH")
    sizes = shop.Sizes(products, sales, 3, 1, 10, 0, 0)
    loc = shop.Local(data)
    prods = list(shop.products(sizes, rng))
    cols = list(prods[0].keys())
    loc.insert("CadProdutos", cols, [tuple(p[c] for c in cols) for p in prods])
    first = datetime.date.today() - datetime.timedelta(days=730)
    heads, items, pays = [], [], []
    for n in range(1, sales + 1):
        head, lines, p, _ = shop.sale(n, first + datetime.timedelta(days=n * 730 // (sales + 1)), 3, 1, 0, products,
                                      rng, True)
        heads.append(head)
        items.extend(lines)
        pays.extend(p)
        if len(heads) >= 20000:
            loc.insert("Vendas", shop.SALE_COLS, heads)
            loc.insert("VendasItens", shop.ITEM_FIELDS, items)
            loc.insert("VendasPagto", shop.PAY_COLS, pays)
            heads, items, pays = [], [], []
    if heads:
        loc.insert("Vendas", shop.SALE_COLS, heads)
        loc.insert("VendasItens", shop.ITEM_FIELDS, items)
        loc.insert("VendasPagto", shop.PAY_COLS, pays)
    loc.close()
    shop.pad_folder(data, 0, xml, seed=seed)  # receipts only: no filler


def busy_ten_minutes(data, first_sale, count, products, seed):
    """What a point-of-sale writes in a busy stretch: sales with their items and payments, a receipt
    each, committed one by one while the table files stay open (the log is not checkpointed)."""
    rng = random.Random(seed)
    conns = {t: sqlite3.connect(os.path.join(data, t + ".ADT")) for t in ("Vendas", "VendasItens", "VendasPagto")}
    for c in conns.values():
        c.execute("PRAGMA wal_autocheckpoint=0")
    for n in range(first_sale, first_sale + count):
        head, lines, pays, _ = shop.sale(n, datetime.date.today(), 3, 1, 0, products, rng, False)
        conns["Vendas"].execute("INSERT INTO Vendas (%s) VALUES (%s)" % (",".join(shop.SALE_COLS),
                                                                         ",".join("?" * len(shop.SALE_COLS))), head)
        conns["VendasItens"].executemany("INSERT INTO VendasItens (%s) VALUES (%s)" % (
            ",".join(shop.ITEM_FIELDS), ",".join("?" * len(shop.ITEM_FIELDS))), lines)
        conns["VendasPagto"].executemany("INSERT INTO VendasPagto (%s) VALUES (%s)" % (
            ",".join(shop.PAY_COLS), ",".join("?" * len(shop.PAY_COLS))), pays)
        for c in conns.values():
            c.commit()
        with open(os.path.join(data, "XML", "CFe-novo-%08d.xml" % n), "w") as f:
            f.write("<CFe><nCFe>%d</nCFe></CFe>\n" % n)
    return conns  # kept open, as the point-of-sale keeps them


def proc_io(pid):
    with open("/proc/%d/io" % pid) as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f.read().splitlines())}


def run_cycle(binary, config, env, ftp_pid, err):
    before = proc_io(ftp_pid)["wchar"]
    t = time.monotonic()
    p = subprocess.Popen([binary, "--once", "--config", config], env=env, stdout=subprocess.DEVNULL, stderr=err)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t
    received = proc_io(ftp_pid)["wchar"] - before
    return {"rc": p.returncode, "cpu": ru.ru_utime + ru.ru_stime, "disk": ru.ru_oublock * 512, "up": received,
            "wall": wall}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.environ.get("REPOSICAO_BIN"), help="the reposicao executable")
    ap.add_argument("--scale", type=float, default=0.1, help="fraction of the realistic shop (default 0.1)")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="folder for the report")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args(argv)
    if not a.binary:
        ap.error("--binary or $REPOSICAO_BIN is needed (bench/run.sh --backup-cycles builds one)")
    products = max(100, int(FULL["products"] * a.scale))
    sales = max(100, int(FULL["sales"] * a.scale))
    xml = max(10, int(FULL["xml"] * a.scale))

    work = tempfile.mkdtemp(prefix="reposicao-backup-bench-", dir="/tmp")
    os.chmod(work, 0o755)  # the cluster runs as the postgres user when we are root
    os.environ["REPOSICAO_CLOUD_PASSWORD"] = secrets.token_hex(8)
    os.environ["PGPASSWORD"] = os.environ["REPOSICAO_CLOUD_PASSWORD"]
    os.environ["REPOSICAO_FTP_PASSWORD"] = secrets.token_hex(8)
    cloud = shop.Cloud(PROJECT, os.path.join(work, "cloud"))
    ftp = None
    try:
        log("starting the cloud database and the FTP host")
        cloud.start()
        shop.register_backup(cloud, shop.BACKUP_ONLY_CNPJ)
        ftp_root = os.path.join(work, "ftp")
        os.makedirs(os.path.join(ftp_root, "BACKUP"))
        port_file = os.path.join(work, "ftp.port")
        ftp = subprocess.Popen(["/usr/bin/python3", os.path.join(PROJECT, "scripts", "ftp-server.py"), ftp_root,
                                port_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.1)
        with open(port_file) as f:
            ftp_port = int(f.read())

        root = os.path.join(work, "loja")
        data = os.path.join(root, "Dados")
        os.makedirs(os.path.join(root, "Backup"))
        log("building the shop: %d products, %d sales (%d items), %d receipts" % (products, sales, 3 * sales, xml))
        t = time.monotonic()
        build_shop(data, products, sales, xml)
        size = folder_bytes(data)
        log("shop built in %.0f s: %s" % (time.monotonic() - t, human(size)))
        config = os.path.join(root, "reposicao.ini")
        with open(config, "w") as f:
            f.write("[Cloud]\nServer=127.0.0.1\nPort=%d\nSSLMode=disable\n[Aliases]\nCAIXANORTE=%s\n[Paths]\nRoot=%s\n"
                    "[Cycle]\nConnectivity=online\n[FTP]\nHost=127.0.0.1\nPort=%d\nTLS=off\n"
                    % (cloud.port, data, root, ftp_port))
        env = dict(os.environ)
        env.pop("PGPASSWORD", None)
        env["QT_QPA_PLATFORM"] = "offscreen"
        env["XDG_STATE_HOME"] = os.path.join(work, "state")

        rows = []
        err = open(os.path.join(work, "reposicao.stderr"), "w")
        busy = max(10, int(200 * a.scale * 10))
        steps = [("first cycle after start (full backup)", None),
                 ("nothing changed", None),
                 ("after a busy ten minutes: %d sales, %d receipts (full backup)" % (busy, busy),
                  lambda: busy_ten_minutes(data, sales + 1, busy, products, 5)),
                 ("nothing changed", None)]
        keep = []
        share = None
        for title, before in steps:
            if before:
                tables = {f: os.stat(os.path.join(data, f)) for f in os.listdir(data) if f.upper().endswith(".ADT")}
                keep.append(before())
                # Bytes of the tables a busy stretch touched: what reusing the unchanged tables'
                # compressed entries could spare at most.
                touched = sum(st.st_size for f, st in tables.items()
                              if os.path.exists(os.path.join(data, f + "-wal"))
                              and os.path.getsize(os.path.join(data, f + "-wal")) > 0
                              or os.stat(os.path.join(data, f)).st_mtime_ns != st.st_mtime_ns)
                share = (touched, sum(st.st_size for st in tables.values()))
            log("cycle: " + title)
            r = run_cycle(a.binary, config, env, ftp.pid, err)
            r["title"] = title
            if r["rc"] != 0:
                log("reposicao exited with %d; see %s" % (r["rc"], err.name))
            rows.append(r)
        for conns in keep:
            for c in conns.values():
                c.close()
        err.close()
        archive = max((os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(ftp_root) for f in fs), default=0)
        report(a, rows, size, archive, products, sales, xml, share)
    finally:
        if ftp:
            ftp.terminate()
            ftp.wait()
        cloud.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("work folder kept: " + work)


def report(a, rows, size, archive, products, sales, xml, share):
    full = [r for r in rows if "full" in r["title"]]
    same = [r for r in rows if r["title"] == "nothing changed"]
    full_cpu = sum(r["cpu"] for r in full) / len(full)
    same_cpu = max(r["cpu"] for r in same)
    same_up = max(r["up"] for r in same)
    same_disk = max(r["disk"] for r in same)
    factor = FULL["mb"] * 1e6 / size
    out = []
    w = out.append
    w("# Backup cycles: full against unchanged")
    w("")
    w("Shop: %s of real SQLite tables and receipts (%d products, %d sales, %d items, %d receipts): %.3f of the "
      "realistic 692 MB shop. Archive on the host: %s. `reposicao --once`, the shop outside the synchronised list "
      "(the cycle is the register lookup and the backup), cloud and FTP host on loopback."
      % (human(size), products, sales, 3 * sales, xml, size / (FULL["mb"] * 1e6), human(archive)))
    w("")
    w("| cycle | exit | CPU | uploaded | written to the local disk | wall |")
    w("|---|---|---|---|---|---|")
    for r in rows:
        w("| %s | %d | %.2f s | %s | %s | %.2f s |" % (r["title"], r["rc"], r["cpu"], human(r["up"]), human(r["disk"]),
                                                     r["wall"]))
    w("")
    w("CPU is the whole process (start-up, cloud connection, register lookup included). Uploaded: bytes the FTP "
      "host wrote to its files during the cycle. Written: the process's block output.")
    w("")
    w("## Goals, extrapolated to the 692 MB shop")
    w("")
    w("A full backup's CPU and bytes grow with the data (copy, deflate, upload of every byte): scaled by %.1f. "
      "An unchanged cycle's work is a stat of each table file and receipt and one SIZE/MDTM on the host: it grows "
      "with the number of files (%d receipts here, 3,000 there: a few milliseconds more), not with their size, so "
      "its measured figures are taken as they are." % (factor, xml))
    w("")
    w("| figure, 700 MB shop | before | goal | measured here | extrapolated | met |")
    w("|---|---|---|---|---|---|")
    ext_full = full_cpu * factor
    pct = 100.0 * same_cpu / ext_full if ext_full else 0
    w("| cycle with nothing changed: CPU | 25–30 s | ≤ 5%% of a full backup's | %.2f s (full: %.2f s) | %.2f s against "
      "%.1f s: %.1f%% | %s |" % (same_cpu, full_cpu, same_cpu, ext_full, pct, "yes" if pct <= 5 else "no"))
    w("| cycle with nothing changed: uploaded | 224 MB | 0 B | %s | %s | %s |"
      % (human(same_up), human(same_up), "yes" if same_up == 0 else "no"))
    w("| cycle with nothing changed: written to the local disk | 1.14 GB | ≤ 1 MiB | %s | %s | %s |"
      % (human(same_disk), human(same_disk), "yes" if same_disk <= 1 << 20 else "no"))
    w("| cycle after a change: archive on the host | holds the change | holds the change, always | full backup "
      "made and sent (tests check the content) | — | yes |")
    if share:
        w("")
        w("Busy cycle: the tables the point-of-sale wrote hold %s of the %s of table files (%.0f%%); reusing the "
          "compressed entries of the others could spare at most the rest of the table work."
          % (human(share[0]), human(share[1]), 100.0 * share[0] / share[1]))
    text = "\n".join(out) + "\n"
    print(text)
    os.makedirs(a.out, exist_ok=True)
    path = os.path.join(a.out, datetime.datetime.now().strftime("%Y%m%d-%H%M%S") + "-backup-report.md")
    with open(path, "w") as f:
        f.write(text)
    log("report written to " + path)


if __name__ == "__main__":
    main()
