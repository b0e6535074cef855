#!/usr/bin/python3
"""Performance bench of reposicao: runs `reposicao --once` on the scenarios of the performance
issue, behind a proxy that delays and counts the cloud round trips, and prints per scenario and
per phase the wall time, round trips, bytes received and peak memory, beside the round trips the
row-by-row design would take for the same data. See bench/README.md."""

import argparse
import datetime
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import proxy  # noqa: E402
import shop  # noqa: E402

# Status lines that open a stretch of the cycle (first texts of the phases and of the backup).
MARKERS = [
    ("Verificando se existem prod. para excluir ou atualizar...", "1"),
    ("Verificando vendas não transmitidas...", "3"),
    ("Listando vendas de hoje...", "4"),
    ("Verificando tabela de entradas e saídas...", "5"),
    ("Verificando se existem cód. fiscais para atualizar...", "6"),
    ("Ajustando diretório...", "backup"),
    ("Próxima verificação às", "end"),
]
BUCKETS = ["connect", "start", "1", "2", "3", "4", "5", "6", "control", "backup", "end"]
NAMES = {
    "connect": "connection set-up",
    "start": "before phase 1",
    "end": "after the cycle",
    "1": "1 product changes",
    "2": "2 stock upload",
    "3": "3 pending sales",
    "4": "4 daily sales check",
    "5": "5 cash entries",
    "6": "6 fiscal codes",
    "control": "control record",
    "backup": "backup",
}
BACKUP_BUILD_START = "Iniciando backup Sistema CaixaNorte..."
BACKUP_UPLOAD_START = "Subindo backup para o hosting..."


# ---- the row-by-row design's round trips -------------------------------------------------------


def row_by_row(sc, sizes, handshake, first_cycle=True):
    """Round trips of the row-by-row design for a scenario's data: one exchange per statement
    that design sends, from its own cost statements. A later cycle of the same process finds
    everything already sent: no full upload, no pending sale.

    phase 1: the two change lists, then per written product a lookup and a post, per removal two
             deletes, then the two deletes of consumed rows: 4 when nothing changed;
    phase 2: first cycle after start: one delete, one open of the append target, one post per
             local product; later cycles: nothing when no product is flagged;
    phase 3: with pending sales, three opens of the store's item/payment/order tables, then per
             sale a header lookup, the header post and one post per item, payment and order row;
    phase 4: with sales today, four lookups per sale (plus the writes of what is missing), one
             open of the store's cloud products and one post per sale for its first item's stock;
    phase 5: with unsent entries, one open and one post per entry missing in the cloud;
    phase 6: one open of the pending fiscal rows, one post per pending row;
    control record: one open and one post;
    backup: one lookup in the customer register, a second when the shop is found there.
    Connection set-up is protocol, the same for any design: the measured count is used."""
    synced = sc["cnpj"] == shop.ALLOWED_CNPJ
    r = {b: 0 for b in BUCKETS}
    r["connect"] = handshake
    if synced:
        r["1"] = 4
        r["2"] = 2 + sizes.products if first_cycle else 0
        pending = sc.get("pending", 0) if first_cycle else 0
        i, p, o = sc.get("items", 3), sc.get("payments", 1), sc.get("orders", 1)
        if pending:
            r["3"] = 3 + pending * (2 + i + p + o)
        today = pending + sc.get("today", 0)
        if today:
            r["4"] = 4 * today + 1 + today
        r["6"] = 1
        r["control"] = 2
    r["backup"] = 2 if sc.get("backup") else 1
    return r


# ---- attribution of round trips to phases ------------------------------------------------------


def attribute(log, t_start, t_exit):
    """Splits a run's round trips, bytes, time and memory into the buckets of BUCKETS."""
    events = sorted([(s["seq"], "status", s) for s in log["status"]] +
                    [(r["seq"], "rt", r) for r in log["round_trips"]], key=lambda e: e[0])
    current = "start"
    marks = [("start", t_start)]  # (bucket, start time)
    rts = []
    for _, kind, e in events:
        if kind == "status":
            for text, bucket in MARKERS:
                if e["text"].startswith(text) and bucket not in (m[0] for m in marks):
                    current = bucket
                    marks.append((bucket, e["t"]))
                    break
        else:
            rts.append([current, e])
    has_mark = {m[0] for m in marks}

    def split(flag, new, inside):
        """From the round trip that first names a table of `new` onward, `inside` becomes `new`."""
        first = next((k for k, (b, r) in enumerate(rts) if b in inside and flag in r["flags"]), None)
        if first is None:
            return
        for k in range(first, len(rts)):
            if rts[k][0] in inside:
                rts[k][0] = new
        marks.append((new, rts[first][1]["t_start"]))

    sync = {"start", "1", "3", "4", "5", "6"}
    # The control record and the register lookup show no status line of their own.
    split("ctrlatualizacao", "control", sync)
    if "backup" not in has_mark:
        split("crm_", "backup", sync | {"control"})
    # Phase 2 has no first text: it begins after the last statement on the product-change tables.
    last = max((k for k, (b, r) in enumerate(rts) if b == "1" and "transfprod" in r["flags"]), default=None)
    if last is not None:
        for k in range(last + 1, len(rts)):
            if rts[k][0] == "1":
                rts[k][0] = "2"
        marks.append(("2", rts[last][1]["t_end"]))
    marks.sort(key=lambda m: m[1])

    out = {b: {"rt": 0, "statements": 0, "down": 0, "wall": 0.0, "rss": 0, "seen": False} for b in BUCKETS}
    for k, (b, t) in enumerate(marks):
        t_next = marks[k + 1][1] if k + 1 < len(marks) else t_exit
        out[b]["wall"] += max(0.0, t_next - t)
        out[b]["seen"] = True
        inside = [(rss, hwm) for ts, rss, hwm in log["rss"] if t <= ts <= t_next]
        before = [hwm for ts, _, hwm in log["rss"] if ts < t]
        peak = max((rss for rss, _ in inside), default=0)
        if inside and inside[-1][1] > (before[-1] if before else 0):
            peak = max(peak, inside[-1][1])  # the process's high-water mark rose in this stretch
        out[b]["rss"] = max(out[b]["rss"], peak)
    for b, r in rts:
        if r["handshake"]:
            # Set-up happened inside some stretch: its time moves out of that stretch.
            out[b]["wall"] -= r["t_end"] - r["t_start"]
            b = "connect"
            out[b]["wall"] += r["t_end"] - r["t_start"]
        out[b]["rt"] += 1
        out[b]["statements"] += r["statements"]
        out[b]["down"] += r["down"]
        out[b]["seen"] = True
    return out, dict(marks)


END_OF_CYCLE = "Próxima verificação às "


def split_cycles(log, t_start, t_exit, cycles):
    """Splits the log of a run of `cycles` cycles at the status line that ends each one: a list
    of (log, start, end), one per cycle that ran. The last cycle runs to the exit, so it holds what
    the program prints after its end (a failed cycle's error line)."""
    ends = [(s["seq"], s["t"]) for s in log["status"] if s["text"].startswith(END_OF_CYCLE)][: cycles - 1]
    out, lo, t_lo = [], 0, t_start
    for hi, t_hi in ends + [(float("inf"), t_exit)]:
        part = {k: v for k, v in log.items() if k not in ("status", "round_trips")}
        part["status"] = [e for e in log["status"] if lo < e["seq"] <= hi]
        part["round_trips"] = [e for e in log["round_trips"] if lo < e["seq"] <= hi]
        out.append((part, t_lo, t_hi))
        lo, t_lo = hi, t_hi
    if len(out) > 1 and not out[-1][0]["status"] and not out[-1][0]["round_trips"]:
        out.pop()  # the program stopped after an earlier cycle: this one never ran
    return out


# ---- scenarios ---------------------------------------------------------------------------------


def scenarios(args):
    s = {
        "idle": {
            # The first cycle of a process always makes the full upload; a shop's everyday cycle
            # is a later one, on a connection already open.
            "titles": ["first cycle after start: full upload of %s products" % num(args.products),
                       "idle cycle (the second cycle of the same process): nothing pending, no sale today"],
            "cnpj": shop.ALLOWED_CNPJ, "cycles": 2,
        },
        "pending": {
            "title": "%s pending sales (3 items, 1 payment, 1 order each)" % num(args.pending),
            "cnpj": shop.ALLOWED_CNPJ, "pending": args.pending, "items": 3, "payments": 1, "orders": 1,
        },
        "endofday": {
            "title": "end of day: %s sales today, all already in the cloud" % num(args.today),
            "cnpj": shop.ALLOWED_CNPJ, "today": args.today, "items": 3, "payments": 1, "orders": 1,
        },
        "backup": {
            "title": "backup of a %s data folder (a shop outside the synchronised list: backup only)"
                     % human_bytes(args.backup_mib << 20),
            "cnpj": shop.BACKUP_ONLY_CNPJ, "backup": True,
        },
    }
    return [(k, s[k]) for k in args.scenarios]


def num(n):
    return "{:,}".format(n)


def human_bytes(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return "%.1f %s" % (n / size, unit) if n % size else "%d %s" % (n // size, unit)
    return "%d B" % n


def write_config(path, data, root, cloud_port, ftp_port):
    with open(path, "w") as f:
        f.write("[Cloud]\nServer=127.0.0.1\nPort=%d\nSSLMode=disable\nConnectTimeout=30\n"
                "[Aliases]\nCAIXANORTE=%s\n[Paths]\nRoot=%s\n[Cycle]\nConnectivity=online\n"
                "[FTP]\nHost=127.0.0.1\nPort=%d\nUsername=tarvimtec\nTLS=off\n" % (cloud_port, data, root, ftp_port))


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work_dir or tempfile.mkdtemp(prefix="reposicao-bench-", dir="/tmp")
        os.makedirs(self.work, exist_ok=True)
        os.chmod(self.work, 0o755)  # the cluster runs as the postgres user when we are root
        os.makedirs(args.out, exist_ok=True)
        self.cloud = shop.Cloud(PROJECT, os.path.join(self.work, "cloud"))
        self.ftp = None
        self.ftp_port = None
        self.results = []
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        self.prefix = os.path.join(args.out, stamp)

    def log(self, text):
        print("[bench %s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)

    def start(self):
        # Throwaway passwords, handed to every child through the environment only.
        os.environ["REPOSICAO_CLOUD_PASSWORD"] = secrets.token_hex(8)
        os.environ["PGPASSWORD"] = os.environ["REPOSICAO_CLOUD_PASSWORD"]
        os.environ["REPOSICAO_FTP_PASSWORD"] = secrets.token_hex(8)
        self.log("starting the cloud database")
        self.cloud.start()
        ftp_root = os.path.join(self.work, "ftp")
        os.makedirs(os.path.join(ftp_root, "BACKUP"), exist_ok=True)
        port_file = os.path.join(self.work, "ftp.port")
        self.ftp_log = open(os.path.join(self.work, "ftp.log"), "w")
        self.ftp = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "scripts", "ftp-server.py"), ftp_root, port_file],
                                    stdout=self.ftp_log, stderr=subprocess.STDOUT)
        for _ in range(100):
            if os.path.exists(port_file):
                break
            time.sleep(0.1)
        with open(port_file) as f:
            self.ftp_port = int(f.read())
        self.ftp_root = ftp_root

    def stop(self):
        if self.ftp:
            self.ftp.terminate()
            self.ftp.wait()
            self.ftp = None
            self.ftp_log.close()
        self.cloud.stop()
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def build_base(self):
        a = self.args
        self.sizes = shop.Sizes(a.products, a.sales, 3, 1, a.orders_ratio, a.cash_entries,
                                a.control_rows if a.control_rows is not None else 144 * 730 * a.sales // 200000)
        self.base = os.path.join(self.work, "base", "Dados")
        self.log("building the shop: %d products, %d sales in history (%d items, %d payments)"
                 % (a.products, a.sales, 3 * a.sales, a.sales))
        t = time.monotonic()
        shop.build_base(PROJECT, self.base, self.cloud, self.sizes)
        self.log("shop built in %.0f s" % (time.monotonic() - t))

    def prepare(self, key, sc):
        a = self.args
        self.cloud.reset()
        root = os.path.join(self.work, key)
        if os.path.exists(root):
            shutil.rmtree(root)
        data = os.path.join(root, "Dados")
        shop.copy_shop(self.base, data)
        os.makedirs(os.path.join(root, "Backup"))
        first = a.sales + 1
        if sc.get("pending"):
            shop.add_today_sales(data, self.cloud, first, sc["pending"], sc["items"], sc["payments"], sc["orders"],
                                 a.products, True, seed=11)
        if sc.get("today"):
            shop.add_today_sales(data, self.cloud, first, sc["today"], sc["items"], sc["payments"], sc["orders"],
                                 a.products, False, seed=12)
        if sc.get("backup"):
            shop.set_store(data, sc["cnpj"], "SAT-BENCH")
            remote = shop.register_backup(self.cloud, sc["cnpj"])
            shutil.rmtree(os.path.join(self.ftp_root, remote), ignore_errors=True)
            shop.pad_folder(data, a.backup_mib << 20, a.xml_files, seed=13)
        self.cloud.sql("VACUUM ANALYZE;")
        return root, data, os.path.join(root, "reposicao.ini")

    def run(self, key, sc):
        a = self.args
        self.log("scenario %s: preparing" % key)
        root, data, config = self.prepare(key, sc)
        p = proxy.Proxy(("127.0.0.1", self.cloud.port), a.delay_ms / 1000.0)
        write_config(config, data, root, p.port, self.ftp_port)
        cycles = sc.get("cycles", 1)
        cmd = [a.binary, "--once"] + (["--cycles", str(cycles)] if cycles > 1 else []) + ["--config", config]
        self.log("scenario %s: running %s (%.0f ms one-way delay)"
                 % (key, " ".join(["reposicao"] + cmd[1:-2]), a.delay_ms))
        env = dict(os.environ)
        env.pop("PGPASSWORD", None)
        env["QT_QPA_PLATFORM"] = "offscreen"
        # A state folder of the run's own: the developer's history and upload record stay out of
        # it, and a scenario run again is not held back by the previous run's upload.
        env["XDG_STATE_HOME"] = os.path.join(root, "state")
        with open(self.prefix + "-%s.stderr" % key, "w") as err, open(self.prefix + "-%s.stdout" % key, "w") as out:
            t0 = time.monotonic()
            rc, maxrss, wall = p.run(cmd, env=env, stdout=out, err_sink=err)
        log = p.log()
        p.close()
        with open(self.prefix + "-%s.json" % key, "w") as f:
            json.dump(log, f)
        titles = sc.get("titles", [sc.get("title")])
        parts = []
        for k, (part, start, end) in enumerate(split_cycles(log, t0, t0 + wall, cycles)):
            buckets, _ = attribute(part, start, end)
            handshake = sum(1 for r in part["round_trips"] if r["handshake"])
            parts.append({
                "title": titles[k] if k < len(titles) else "cycle %d" % (k + 1), "buckets": buckets,
                "model": row_by_row(sc, self.sizes, handshake, first_cycle=k == 0),
                "total_rt": len(part["round_trips"]),
                "total_statements": sum(r["statements"] for r in part["round_trips"]),
                "total_down": sum(r["down"] for r in part["round_trips"]), "wall": end - start,
                # A single cycle is the whole process: the kernel's peak; otherwise the highest seen.
                "rss": maxrss if cycles == 1 else max(b["rss"] for b in buckets.values())})
        res = {"key": key, "sc": sc, "rc": rc, "maxrss": maxrss, "wall": wall, "cycles": parts,
               "total_rt": len(log["round_trips"]), "connections": log["connections"],
               "last_status": log["status"][-1]["text"] if log["status"] else ""}
        if rc != 0:
            res["error"] = [s["text"] for s in log["status"] if s["text"].startswith("reposicao:")]
        self.log("scenario %s: exit %d, %.1f s, %d round trips, peak RSS %.1f MiB"
                 % (key, rc, wall, res["total_rt"], maxrss / 1024))
        if sc.get("backup"):
            res["backup"] = self.compare_backup(root, data, log)
        self.results.append(res)

    def compare_backup(self, root, data, log):
        """The program's archive build and upload against zip -6 and curl -T of the same files."""
        st = {s["text"]: s["t"] for s in log["status"]}
        times = sorted(s["t"] for s in log["status"])
        b = {"build": None, "upload": None}
        if BACKUP_BUILD_START in st and BACKUP_UPLOAD_START in st:
            b["build"] = st[BACKUP_UPLOAD_START] - st[BACKUP_BUILD_START]
            after = [t for t in times if t > st[BACKUP_UPLOAD_START]]
            if after:
                b["upload"] = after[0] - st[BACKUP_UPLOAD_START]
        files = sorted(os.path.join(data, f) for f in os.listdir(data)
                       if os.path.isfile(os.path.join(data, f)) and f.upper().endswith((".ADT", ".ADI", ".ADM")))
        xml = os.path.join(data, "XML")
        files += sorted(os.path.join(xml, f) for f in os.listdir(xml) if f.lower().endswith(".xml"))
        b["input"] = sum(os.path.getsize(f) for f in files)
        target = os.path.join(self.work, "zip6.zip")
        if os.path.exists(target):
            os.remove(target)
        self.log("backup: zip -6 of the same %d files" % len(files))
        t = time.monotonic()
        p = subprocess.run(["zip", "-6", "-q", "-j", target, "-@"], input="\n".join(files), text=True)
        b["zip"] = time.monotonic() - t if p.returncode == 0 else None
        b["zip_size"] = os.path.getsize(target)
        archives = [os.path.join(root, "Backup", f) for f in os.listdir(os.path.join(root, "Backup"))
                    if f.startswith("BACKUP_")]
        if archives:
            b["archive"] = os.path.getsize(archives[0])
            # curl reads the account from a netrc file, so the password stays off its command line.
            netrc = os.path.join(self.work, "netrc")
            fd = os.open(netrc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("machine 127.0.0.1 login tarvimtec password %s\n" % os.environ["REPOSICAO_FTP_PASSWORD"])
            self.log("backup: curl -T of the %s archive" % human_bytes(b["archive"]))
            t = time.monotonic()
            p = subprocess.run(["curl", "-sS", "--netrc-file", netrc, "-T", archives[0],
                                "ftp://127.0.0.1:%d/BACKUP/curl-bench.zip" % self.ftp_port])
            b["curl"] = time.monotonic() - t if p.returncode == 0 else None
            os.remove(netrc)
            if p.returncode == 0:
                os.remove(os.path.join(self.ftp_root, "BACKUP", "curl-bench.zip"))
        return b


# ---- report ------------------------------------------------------------------------------------


def fmt_ratio(model, measured):
    if model == 0 and measured == 0:
        return "—"
    if measured == 0:
        return "∞"
    return "%.0f×" % (model / measured) if model / measured >= 10 else "%.1f×" % (model / measured)


def cycle_table(w, c):
    w("| phase | wall (s) | round trips | statements | received | peak RSS (MiB) | row-by-row round trips "
      "| ratio |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|")
    for b in BUCKETS:
        m = c["buckets"][b]
        model = c["model"][b]
        if (not m["seen"] or b in ("start", "end")) and m["rt"] == 0 and model == 0:
            continue
        note = ""
        if model and m["statements"] == 0 and b not in ("connect",):
            note = " ⚠ no cloud work seen"
        w("| %s%s | %.2f | %d | %d | %s | %s | %d | %s |" % (
            NAMES[b], note, m["wall"], m["rt"], m["statements"], human_bytes(m["down"]),
            "%.1f" % (m["rss"] / 1024) if m["rss"] else "", model, fmt_ratio(model, m["rt"])))
    total_model = sum(c["model"].values())
    w("| **whole cycle** | %.2f | %d | %d | %s | %.1f | %d | %s |" % (
        c["wall"], c["total_rt"], c["total_statements"], human_bytes(c["total_down"]), c["rss"] / 1024,
        total_model, fmt_ratio(total_model, c["total_rt"])))
    w("")


def report(bench):
    a = bench.args
    lines = []
    w = lines.append
    w("## Performance (bench, %s)" % datetime.date.today().isoformat())
    w("")
    w("Measured with `bench/run.sh%s` (one-way delay %.0f ms): %s products, %s sales in the history (%s items, "
      "%s payments, %s orders), %s cash entries, %s control rows of earlier cycles. Round trips are counted at the "
      "proxy: each time the program speaks again after the cloud answered. *Row-by-row* is what the row-by-row "
      "design takes for the same data (one exchange per statement, from its cost statements); the ratio is "
      "row-by-row ÷ measured. Peak RSS is the program's resident high-water mark, sampled every 10 ms; per "
      "phase, the highest seen while the phase ran."
      % (" " + " ".join(a.argv) if a.argv else "", a.delay_ms, *map(num, (a.products, a.sales, 3 * a.sales, a.sales,
         int(a.sales * a.orders_ratio), a.cash_entries, bench.sizes.control_rows))))
    w("")
    for r in bench.results:
        if r["rc"] != 0:
            w("### %s" % r["cycles"][0]["title"])
            w("")
            w("**reposicao exited with %d**: %s" % (r["rc"], "; ".join(r.get("error", [])) or r["last_status"]))
            w("")
        for k, c in enumerate(r["cycles"]):
            if k or r["rc"] == 0:
                w("### %s" % c["title"])
                w("")
            cycle_table(w, c)
        if r.get("backup"):
            b = r["backup"]
            w("| backup step | reposicao | reference | ratio |")
            w("|---|---:|---:|---:|")
            if b["build"] is not None and b.get("zip"):
                w("| archive build of %s (archive %s; zip -6: %s) | %.2f s | zip -6: %.2f s | %.2f |"
                  % (human_bytes(b["input"]), human_bytes(b.get("archive", 0)), human_bytes(b["zip_size"]), b["build"], b["zip"],
                     b["build"] / b["zip"]))
            else:
                w("| archive build of %s | not seen (no backup status lines) | zip -6: %.2f s | — |"
                  % (human_bytes(b["input"]), b["zip"] or 0))
            if b["upload"] is not None and b.get("curl"):
                mine, ref = b["archive"] / b["upload"], b["archive"] / b["curl"]
                w("| upload of the archive on loopback | %.2f s (%.0f MiB/s) | curl -T: %.2f s (%.0f MiB/s) | "
                  "%.0f%% |" % (b["upload"], mine / 2 ** 20, b["curl"], ref / 2 ** 20, 100 * mine / ref))
            else:
                w("| upload on loopback | not seen | curl -T: %s | — |"
                  % ("%.2f s" % b["curl"] if b.get("curl") else "no archive to send"))
            w("")
    w("### Goals")
    w("")
    w("| scenario | goal | measured | row-by-row | met |")
    w("|---|---|---|---|---|")
    by = {r["key"]: r for r in bench.results}

    def met(ok, seen=True):
        return ("yes" if ok else "**no**") if seen else "n/a (phase did no cloud work)"

    if "idle" in by:
        r = by["idle"]
        if len(r["cycles"]) > 1:
            c = r["cycles"][1]
            ok = c["total_rt"] <= 12 and c["total_down"] <= 65536 and r["rc"] == 0
            w("| idle cycle (the second cycle of one process) | ≤ 12 round trips, ≤ 64 KiB received | %d round "
              "trips, %s | %d | %s |"
              % (c["total_rt"], human_bytes(c["total_down"]), sum(c["model"].values()), met(ok)))
        else:
            w("| idle cycle (the second cycle of one process) | ≤ 12 round trips, ≤ 64 KiB received | not seen "
              "| — | n/a (the run ended after its first cycle) |")
        c = r["cycles"][0]
        p2 = c["buckets"]["2"]
        w("| first cycle: full upload of %s products | ≤ 50 round trips, < 20 s (whole cycle) | %d round trips, "
          "%.1f s (stock upload alone: %d, %.1f s) | %d | %s |"
          % (num(a.products), c["total_rt"], c["wall"], p2["rt"], p2["wall"], sum(c["model"].values()),
             met(c["total_rt"] <= 50 and c["wall"] < 20, p2["statements"] > 0)))
    if "pending" in by:
        c = by["pending"]["cycles"][0]
        m = c["buckets"]["3"]
        w("| %s pending sales | phase 3 ≤ 20 round trips | %d round trips, %.1f s | %d | %s |"
          % (num(a.pending), m["rt"], m["wall"], c["model"]["3"], met(m["rt"] <= 20, m["statements"] > 0)))
    if "endofday" in by:
        c = by["endofday"]["cycles"][0]
        m = c["buckets"]["4"]
        w("| end of day, %s sales today in the cloud | phase 4 ≤ 10 round trips | %d round trips, %.1f s | %d | %s |"
          % (num(a.today), m["rt"], m["wall"], c["model"]["4"], met(m["rt"] <= 10, m["statements"] > 0)))
    if "backup" in by and by["backup"].get("backup"):
        b = by["backup"]["backup"]
        if b["build"] is not None and b.get("zip"):
            w("| backup of %s: archive | build ≤ zip -6 (ratio ≤ 1.0) | %.2f | — | %s |"
              % (human_bytes(b["input"]), b["build"] / b["zip"], met(b["build"] <= b["zip"])))
        else:
            w("| backup of %s: archive | build ≤ zip -6 | not seen | — | n/a (no backup status lines) |"
              % human_bytes(b["input"]))
        if b["upload"] is not None and b.get("curl"):
            pct = 100 * b["curl"] / b["upload"]
            w("| backup: upload | ≥ 90%% of curl -T throughput | %.0f%% | — | %s |" % (pct, met(pct >= 90)))
        else:
            w("| backup: upload | ≥ 90% of curl -T throughput | not seen | — | n/a |")
    worst = max(bench.results, key=lambda r: r["maxrss"]) if bench.results else None
    if worst:
        w("| every scenario | peak RSS < 150 MiB | highest %.1f MiB (%s) | — | %s |"
          % (worst["maxrss"] / 1024, worst["key"], met(all(r["maxrss"] < 150 * 1024 for r in bench.results))))
    w("")
    return "\n".join(lines)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--small", action="store_true",
                    help="a quick run: 500 products, 2,000 sales, 20 pending, 80 today, 64 MiB backup")
    ap.add_argument("--products", type=int)
    ap.add_argument("--sales", type=int, help="sales in the history (3 items and 1 payment each)")
    ap.add_argument("--orders-ratio", type=float, default=0.1, help="share of past sales with an order (0.1)")
    ap.add_argument("--cash-entries", type=int, help="cash entries in the history")
    ap.add_argument("--control-rows", type=int, help="control rows of earlier cycles (default: two years' worth)")
    ap.add_argument("--pending", type=int, help="pending sales of the pending scenario (200)")
    ap.add_argument("--today", type=int, help="sales today of the end-of-day scenario (800)")
    ap.add_argument("--backup-mib", type=int, help="size of the backup scenario's data folder in MiB (1024)")
    ap.add_argument("--xml-files", type=int, help="fiscal receipt XML files of the backup scenario (3000)")
    ap.add_argument("--delay-ms", type=float, default=20.0, help="one-way delay to the cloud (20)")
    ap.add_argument("--scenarios", default="idle,pending,endofday,backup",
                    help="comma-separated subset of idle,pending,endofday,backup")
    ap.add_argument("--binary", default=os.environ.get("REPOSICAO_BIN",
                                                       os.path.join(PROJECT, "build-bench", "app", "reposicao")))
    ap.add_argument("--out", default=os.path.join(HERE, "out"), help="where logs and the report go (bench/out)")
    ap.add_argument("--work-dir", help="folder for the throwaway shop, cloud and FTP data (default: under /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args(argv)
    a.argv = argv
    small = a.small
    defaults = dict(products=(500, 20000), sales=(2000, 200000), cash_entries=(100, 3000), pending=(20, 200),
                    today=(80, 800), backup_mib=(64, 1024), xml_files=(300, 3000))
    for k, (s, full) in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, s if small else full)
    a.scenarios = [s.strip() for s in a.scenarios.split(",") if s.strip()]
    for s in a.scenarios:
        if s not in ("idle", "pending", "endofday", "backup"):
            ap.error("unknown scenario %s" % s)
    if not os.access(a.binary, os.X_OK):
        ap.error("no reposicao at %s: build it or give --binary" % a.binary)

    bench = Bench(a)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        bench.start()
        bench.build_base()
        for key, sc in scenarios(a):
            bench.run(key, sc)
    finally:
        bench.stop()
    text = report(bench)
    with open(bench.prefix + "-report.md", "w") as f:
        f.write(text + "\n")
    print(text)
    print("\n(report written to %s)" % os.path.relpath(bench.prefix + "-report.md"), file=sys.stderr)
    return 0 if all(r["rc"] == 0 for r in bench.results) else 1


if __name__ == "__main__":
    sys.exit(main())
