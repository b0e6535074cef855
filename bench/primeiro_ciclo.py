#!/usr/bin/python3
"""First cycles by size: what `reposicao --once` costs when every run is a first cycle (timer
mode, or the tray program's start) on a shop whose products did not change overnight, and on one
where one product changed. Per run: bytes down and up and round trips (at the proxy), the
program's CPU and peak RSS, and the server's CPU (the postmaster's reaped children: the backend
that served the run). Timer mode's bytes a day are 144 unchanged runs. See bench/README.md."""

import argparse
import datetime
import json
import os
import secrets
import shutil
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench  # noqa: E402
import proxy  # noqa: E402
import shop  # noqa: E402


def server_cpu(cloud):
    """User + system seconds of the server's ended backends so far (clock ticks of cutime, cstime)."""
    with open(os.path.join(cloud.folder, "data", "postmaster.pid")) as f:
        pid = int(f.readline())
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def run_once(b, root, data, delay):
    config = os.path.join(root, "reposicao.ini")
    p = proxy.Proxy(("127.0.0.1", b.cloud.port), delay / 1000.0)
    bench.write_config(config, data, root, p.port, b.ftp_port)
    env = dict(os.environ)
    env.pop("PGPASSWORD", None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    time.sleep(1.0)  # whatever the bench itself ran on the server has been reaped
    before = server_cpu(b.cloud)
    with open(os.path.join(root, "run.stderr"), "a") as err, open(os.devnull, "w") as out:
        rc, peak, wall = p.run([b.args.binary, "--once", "--config", config], env=env, stdout=out, err_sink=err)
    log = p.log()
    p.close()
    with open(os.path.join(b.args.out, "primeiro-ciclo-%s.json" % os.path.basename(root)), "w") as f:
        json.dump(log, f)
    time.sleep(0.5)  # the postmaster reaps the backend
    return {"rc": rc, "wall": wall, "rss": peak / 1024, "cpu": p.cpu, "server": server_cpu(b.cloud) - before,
            "rt": len(log["round_trips"]), "down": log["bytes_down"], "up": log["bytes_up"]}


def touch_one_product(data):
    path = next(os.path.join(data, f) for f in os.listdir(data) if f.upper() == "CADPRODUTOS.ADT")
    db = sqlite3.connect(path)
    db.execute("UPDATE CadProdutos SET QtdeAtual = QtdeAtual + 1 WHERE CodProduto = 7")
    db.commit()
    db.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--products", default="20000,100000", help="shop sizes (20000,100000)")
    ap.add_argument("--sales", type=int, default=2000, help="sales in the history (2000)")
    ap.add_argument("--delay-ms", type=float, default=20.0, help="one-way delay to the cloud (20)")
    ap.add_argument("--binary", default=os.environ.get("REPOSICAO_BIN",
                                                       os.path.join(PROJECT, "build-bench", "app", "reposicao")),
                    help="the program; LABEL=FILE,LABEL=FILE compares several builds on the same shops")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    a = ap.parse_args(argv)
    a.work_dir, a.keep = None, False
    results = []
    binaries = [tuple(x.split("=", 1)) if "=" in x else ("", x) for x in a.binary.split(",")]
    for n in [int(x) for x in a.products.split(",")]:
        a.products_n = n
        b = bench.Bench(a)
        b.start()
        try:
            b.sizes = shop.Sizes(n, a.sales, 3, 1, 0.1, 300, 1000)
            base = os.path.join(b.work, "base", "Dados")
            b.log("building a shop of %d products" % n)
            shop.build_base(PROJECT, base, b.cloud, b.sizes)
            for label, binary in binaries:
                b.args.binary = binary
                b.cloud.reset()
                root = os.path.join(b.work, "shop-" + label)
                data = os.path.join(root, "Dados")
                shop.copy_shop(base, data)
                os.makedirs(os.path.join(root, "Backup"))
                b.log("%s: yesterday's cycle" % label)
                run_once(b, root, data, a.delay_ms)
                b.cloud.sql("VACUUM ANALYZE;")
                for case in ("unchanged", "one product changed"):
                    if case != "unchanged":
                        touch_one_product(data)
                    r = run_once(b, root, data, a.delay_ms)
                    r.update(products=n, case=case, label=label)
                    b.log("%s, %d products, %s: %s" % (label, n, case, r))
                    results.append(r)
        finally:
            b.stop()
    lines = ["| build | products | first cycle | exit | round trips | down | up | client CPU | peak RSS | server CPU | wall |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        lines.append("| {} | {:,} | {} | {} | {} | {} | {} | {:.2f} s | {:.1f} MiB | {:.2f} s | {:.1f} s |".format(
            r["label"], r["products"], r["case"], r["rc"], r["rt"], bench.human_bytes(r["down"]), bench.human_bytes(r["up"]),
            r["cpu"], r["rss"], r["server"], r["wall"]))
    lines.append("")
    lines.append("| build | products | timer mode, unchanged shop: bytes a day (144 runs, down + up) |")
    lines.append("|---|---:|---:|")
    for r in results:
        if r["case"] == "unchanged":
            lines.append("| {} | {:,} | {} |".format(r["label"], r["products"], bench.human_bytes(144 * (r["down"] + r["up"]))))
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, datetime.datetime.now().strftime("%Y%m%d-%H%M%S") + "-primeiro-ciclo.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
