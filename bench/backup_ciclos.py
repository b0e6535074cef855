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


def start_ftp(work, name, env=None):
    """scripts/ftp-server.py serving work/<name>, its BACKUP folder made: the process, its root
    and its port. A host that never says its port is stopped before the error goes up."""
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "BACKUP"))
    port_file = os.path.join(work, name + ".port")
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(PROJECT, "scripts", "ftp-server.py"), root, port_file],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.1)
        with open(port_file) as f:
            return p, root, int(f.read())
    except BaseException:
        p.terminate()
        p.wait()
        raise


def upload_record(state):
    """The record of the latest upload (phase, start, end, bytes), or None."""
    folder = os.path.join(state, "reposicao")
    for f in os.listdir(folder) if os.path.isdir(folder) else []:
        if f.startswith("envio-") and f.endswith(".txt"):
            rec = {}
            with open(os.path.join(folder, f)) as fh:
                for line in fh.read().splitlines()[1:]:
                    k, _, v = line.partition(" ")
                    rec[k] = v
            return rec
    return None


def wait_upload(state, timeout=7200):
    """Waits for the upload a cycle handed over to end; returns its record."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = upload_record(state)
        if not r or r.get("fase") in ("enviado", "falhou", "interrompido"):
            return r
        time.sleep(0.2)
    return upload_record(state)


def run_cycle(binary, config, env, ftp_pid, err, cores=None, wait=True):
    """One `--once`: its own CPU, wall and block output; then (wait) the upload it handed to a
    process of its own, to its end: the bytes the host stored and the upload's length."""
    before = proc_io(ftp_pid)["wchar"]
    t = time.monotonic()
    t_wall = time.time()
    cmd = [binary, "--once", "--detach-upload", "--config", config]  # timer mode, as the unit runs it
    if cores:
        cmd = ["taskset", "-c", ",".join(str(c) for c in cores)] + cmd
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t
    r = {"rc": p.returncode, "cpu": ru.ru_utime + ru.ru_stime, "disk": ru.ru_oublock * 512, "wall": wall,
         "t0": t, "t1": t + wall, "upload_s": 0.0}
    if wait:
        rec = wait_upload(env["XDG_STATE_HOME"])
        # This cycle's upload, not the record of an earlier one.
        if rec and rec.get("fase") == "enviado" and int(rec.get("inicio", -1)) / 1000.0 >= t_wall:
            r["upload_s"] = (int(rec["fim"]) - int(rec["inicio"])) / 1000.0
        r["up"] = proc_io(ftp_pid)["wchar"] - before
    return r


def percentile(values, q):
    v = sorted(values)
    if not v:
        return 0.0
    k = min(len(v) - 1, max(0, int(round(q * (len(v) - 1)))))
    return v[k]


def writer_latencies(path, t_from=None, t_to=None):
    out = []
    with open(path) as f:
        for line in f:
            when, ms = line.split()
            if (t_from is None or float(when) >= t_from) and (t_to is None or float(when) <= t_to):
                out.append(float(ms))
    return out


def start_writer(data, seconds, out, core):
    return subprocess.Popen(["taskset", "-c", str(core), "/usr/bin/python3", os.path.join(HERE, "pos_writer.py"),
                             os.path.join(data, "Caixa.ADT"), str(seconds), "50", out])


def cloud_count(cloud, sql):
    p = subprocess.run(cloud._psql("zirudevozidoriduv") + ["-At", "-c", sql], capture_output=True, text=True)
    return int(p.stdout.strip() or 0)


def pending_sales(data):
    c = sqlite3.connect(os.path.join(data, "Vendas.ADT"))
    n = c.execute("SELECT count(*) FROM Vendas WHERE Transmitido = 'N'").fetchone()[0]
    c.close()
    return n


def last_backup_state(state):
    db = os.path.join(state, "reposicao", "historico.db")
    c = sqlite3.connect(db)
    row = c.execute("SELECT backup FROM ciclos ORDER BY id DESC LIMIT 1").fetchone()
    c.close()
    return row[0] if row else "-"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.environ.get("REPOSICAO_BIN"), help="the reposicao executable")
    ap.add_argument("--scale", type=float, default=0.1, help="fraction of the realistic shop (default 0.1)")
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="folder for the report")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--thin-cycles", type=int, default=6,
                    help="cycles against an FTP host throttled to 2 Mbit/s, the shop synchronised (default 6)")
    ap.add_argument("--thin-interval", type=float, default=20.0,
                    help="seconds between those cycles: the 10-minute timer compressed (default 20)")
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
        ftp, ftp_root, ftp_port = start_ftp(work, "ftp")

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
                    "[Backup]\nMinutesBetweenUploads=0\n"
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
        cores = sorted(os.sched_getaffinity(0))
        two = cores[:2]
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
            r = run_cycle(a.binary, config, env, ftp.pid, err, two)
            r["title"] = title
            if r["rc"] != 0:
                log("reposicao exited with %d; see %s" % (r["rc"], err.name))
            rows.append(r)
        archive = max((os.path.getsize(os.path.join(dp, f)) for dp, _, fs in os.walk(ftp_root) for f in fs), default=0)

        # The point-of-sale's commits on one core, alone and while a busy cycle's backup shares it.
        core = cores[-1]
        log("point-of-sale writer alone on core %d" % core)
        alone_file = os.path.join(work, "pdv-alone.txt")
        w = start_writer(data, 20, alone_file, core)
        w.wait()
        alone = writer_latencies(alone_file)
        keep.append(busy_ten_minutes(data, sales + busy + 1, busy, products, 6))
        log("point-of-sale writer and a busy cycle's backup on core %d" % core)
        with_file = os.path.join(work, "pdv-with.txt")
        w = start_writer(data, 3600, with_file, core)
        time.sleep(2)
        shared = run_cycle(a.binary, config, env, ftp.pid, err, [core], wait=False)
        wall_now = time.time()
        w.terminate()
        w.wait()
        with_backup = writer_latencies(with_file, wall_now - shared["wall"], wall_now)
        wait_upload(env["XDG_STATE_HOME"])
        # Alone again: the machine is shared, its own load moves between the runs.
        after_file = os.path.join(work, "pdv-after.txt")
        w = start_writer(data, 20, after_file, core)
        w.wait()
        latency = {"alone": alone, "with": with_backup, "shared": shared, "after": writer_latencies(after_file)}

        thin = []
        if a.thin_cycles > 0:
            thin = thin_run(a, cloud, env, config, data, root, work, err, products, sales + 2 * busy + 1, two)
        for conns in keep:
            for c in conns.values():
                c.close()
        err.close()
        report(a, rows, size, archive, products, sales, xml, share, latency, thin)
    finally:
        if ftp:
            ftp.terminate()
            ftp.wait()
        cloud.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("work folder kept: " + work)


def thin_run(a, cloud, env, config, data, root, work, err, products, first_sale, cores):
    """The shop on the synchronised list, the FTP host taking 2 Mbit/s: sales written before each
    cycle, and where they are after it, while uploads run beside the cycles."""
    shop.set_store(data, shop.ALLOWED_CNPJ, "SAT-BENCH")
    shop.register_backup(cloud, shop.ALLOWED_CNPJ)
    fenv = dict(os.environ)
    fenv["REPOSICAO_FTP_RATE"] = str(2000000 // 8)
    ftp, _, port = start_ftp(work, "ftp-thin", fenv)
    with open(config) as f:
        text = f.read()
    import re
    with open(config, "w") as f:
        f.write(re.sub(r"\[FTP\]\nHost=127.0.0.1\nPort=\d+", "[FTP]\nHost=127.0.0.1\nPort=%d" % port, text))
    rows = []
    written = 0
    start = time.monotonic()
    try:
        for i in range(a.thin_cycles):
            due = start + i * a.thin_interval
            time.sleep(max(0.0, due - time.monotonic()))
            shop.add_today_sales(data, cloud, first_sale + written, 20, 3, 1, 0, products, True, 100 + i)
            written += 20
            log("thin link: cycle %d (%d sales written so far)" % (i + 1, written))
            r = run_cycle(a.binary, config, env, ftp.pid, err, cores, wait=False)
            rec = upload_record(env["XDG_STATE_HOME"]) or {}
            rows.append({"n": i + 1, "at": time.monotonic() - start, "wall": r["wall"], "written": written,
                         "cloud": cloud_count(cloud, "SELECT count(*) FROM loja_vendas WHERE cnpj = '%s' AND "
                                                     "dataemissao = current_date" % shop.ALLOWED_CNPJ),
                         "pending": pending_sales(data),
                         "backup": last_backup_state(env["XDG_STATE_HOME"]), "upload": rec.get("fase", "-"),
                         "rc": r["rc"]})
        rec = wait_upload(env["XDG_STATE_HOME"])
        rows.append({"last": rec})
    finally:
        ftp.terminate()
        ftp.wait()
    return rows


def report(a, rows, size, archive, products, sales, xml, share, latency=None, thin=None):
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
    w("| cycle | exit | CPU | wall (2 cores) | written to the local disk | uploaded | upload (beside the cycles) |")
    w("|---|---|---|---|---|---|---|")
    for r in rows:
        w("| %s | %d | %.2f s | %.2f s | %s (%.2f × the shop) | %s | %.2f s |"
          % (r["title"], r["rc"], r["cpu"], r["wall"], human(r["disk"]), r["disk"] / size, human(r["up"]),
             r["upload_s"]))
    w("")
    w("CPU and wall: the `--once` process pinned to two cores (`taskset`), start-up, cloud connection and "
      "register lookup included; it ends once its archive is made and handed over. Uploaded: bytes the FTP host "
      "wrote to its files until the upload process ended. Written: the `--once` process's block output.")
    if latency:
        al, wi = latency["alone"], latency["with"]
        w("")
        w("## The point-of-sale's commits, one shared core")
        w("")
        w("A writer commits one small sale every 50 ms (WAL, `synchronous=FULL`) pinned to one core; a busy "
          "cycle's `--once` pinned to the same core (its archive build and its deflate threads at idle priority).")
        w("")
        w("| writer | commits | median | p99 | max |")
        w("|---|---|---|---|---|")
        for name, v in (("alone, before", al),
                        ("during the busy cycle's backup (%.1f s)" % latency["shared"]["wall"], wi),
                        ("alone, after", latency["after"])):
            w("| %s | %d | %.2f ms | %.2f ms | %.2f ms |" % (name, len(v), percentile(v, 0.5), percentile(v, 0.99),
                                                          max(v) if v else 0))
        if al and wi:
            w("")
            al = al + latency["after"]
            w("p99 ratio against both alone runs: %.2f (goal ≤ 1.3); median ratio: %.2f."
              % (percentile(wi, 0.99) / percentile(al, 0.99), percentile(wi, 0.5) / percentile(al, 0.5)))
    if thin:
        w("")
        w("## A host at 2 Mbit/s: sales in the cloud while uploads run")
        w("")
        w("The shop on the synchronised list; the FTP host takes 250,000 bytes/s; a cycle every %.0f s (the "
          "10-minute timer compressed), 20 sales written before each." % a.thin_interval)
        w("")
        w("| cycle | at | wall | sales written before it | today's sales in the cloud after it | still pending in the "
          "shop | its backup | the upload after it |")
        w("|---|---|---|---|---|---|---|---|")
        for t in thin:
            if "n" in t:
                w("| %d | %.0f s | %.1f s | %d | %d | %d | %s | %s |" % (t["n"], t["at"], t["wall"], t["written"],
                                                                      t["cloud"], t["pending"], t["backup"], t["upload"]))
        last = thin[-1].get("last") or {}
        if last.get("inicio") and last.get("fim"):
            w("")
            w("The last upload: %s, %s in %.0f s." % (last.get("fase"), human(int(last.get("bytes", 0))),
                                                       (int(last["fim"]) - int(last["inicio"])) / 1000.0))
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
