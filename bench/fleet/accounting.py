"""The fleet bench's arithmetic: per shop-cycle figures from the waves' totals, the check of the
statements the server saw, and the report."""

import re

FIGURES = ("statements", "server_ms", "cpu", "wal", "rows")
# Statements that read or write no store's rows: the description of a table's columns, and the
# definitions of the upload's transaction-local table.
NOT_ROW_ACCESS = re.compile(r"^\s*(CREATE|ALTER|COPY|BEGIN|COMMIT|ROLLBACK|SET|SHOW|DEALLOCATE|DISCARD)\b|"
                            r"^\s*SELECT \* FROM \S+ LIMIT (0|\$\d+)\s*$", re.I)
STORE_TABLE = re.compile(r"\bloja_\w+", re.I)


def per_shop_cycle(wave):
    """A wave's totals divided by its shop-cycles."""
    n = wave["shops"] * wave["cycles"]
    return {k: wave[k] / n for k in FIGURES} if n else {k: 0.0 for k in FIGURES}


def everyday(first, many):
    """The cycles after the first, per shop-cycle: a wave of K cycles per shop less the one-cycle wave
    of the same shops, spread over the K - 1 later cycles. Never below zero (noise of CPU time)."""
    extra = many["cycles"] - first["cycles"]
    n = many["shops"] * extra
    if n <= 0:
        return {k: 0.0 for k in FIGURES}
    out = {k: max(0.0, (many[k] - first[k]) / n) for k in FIGURES}
    if "per_query" in first and "per_query" in many:
        out["server_ms"] = everyday_server_ms(first, many)
    return out


def everyday_server_ms(first, many):
    """Server time of a later cycle, from the statements that every cycle sends: those the long
    wave ran at least once per later cycle of each shop, less what the one-cycle wave spent on
    them, spread over the later cycles. Statements of the first cycle alone (the full upload)
    drop out, with their noise."""
    later = many["shops"] * (many["cycles"] - first["cycles"])
    if later <= 0:
        return 0.0
    total = 0.0
    for q, (calls, ms) in many["per_query"].items():
        once_calls, once_ms = first["per_query"].get(q, (0, 0.0))
        if calls - once_calls >= later:
            total += ms - once_ms
    return max(0.0, total / later)


def everyday_top(first, many, limit=6):
    later = many["shops"] * (many["cycles"] - first["cycles"])
    rows = []
    for q, (calls, ms) in many.get("per_query", {}).items():
        once_calls, once_ms = first.get("per_query", {}).get(q, (0, 0.0))
        if later > 0 and calls - once_calls >= later and ms > once_ms:
            rows.append(((ms - once_ms) / later, q))
    return sorted(rows, reverse=True)[:limit]


def audit(queries):
    """Statements on store-keyed tables that do not name the CNPJ, and statements by ctid."""
    bad = []
    for q in queries:
        if "ctid" in q.lower():
            bad.append(("ctid", q))
        elif STORE_TABLE.search(q) and not NOT_ROW_ACCESS.search(q) and "cnpj" not in q.lower():
            bad.append(("no cnpj", q))
    return bad


def shops_per_core(cpu_per_cycle, interval_s=600.0, utilisation=0.5):
    """Shops one core carries when each runs a cycle every interval_s, at the given utilisation."""
    if cpu_per_cycle <= 0:
        return float("inf")
    return utilisation * interval_s / cpu_per_cycle


def human_bytes(n):
    for unit, size in (("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return "%.2f %s" % (n / size, unit)
    return "%d B" % n


def report(results, a):
    lines = []
    w = lines.append
    w("## Fleet (bench/fleet)")
    w("")
    w("%d shops at once: %d cloud databases on one PostgreSQL 15 server, each with the four stores of the "
      "program's allow-list (the same four CNPJs in every database: the program synchronises no other store). "
      "Each shop: %s products, %s past sales, %s sales today, all already in the cloud. *8 am*: every shop "
      "starts (`reposicao --once`), its products unchanged since yesterday's run. *Everyday*: `--once --cycles "
      "%d`, less the 8 am wave, per later cycle. Server CPU is the CPU time of the server processes that serve the "
      "shops (/proc, ended backends included: connection set-up and authentication count); server time is "
      "pg_stat_statements' planning and execution time (for the everyday cycle, of the statements every cycle "
      "sends); WAL is the server's "
      "WAL position difference (full-page writes on); rows are rows inserted, updated or deleted in the store "
      "tables. Per shop-cycle unless said otherwise."
      % (a.shops or 4 * a.databases, a.databases, "{:,}".format(a.products), "{:,}".format(a.history), a.today, a.cycles))
    w("")
    w("| mode | wave | complete | statements | server time | server CPU | WAL | rows written | connections "
      "held (peak) | wall |")
    w("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for mode, r in results.items():
        f = per_shop_cycle(r["first"])
        e = r["everyday"]
        w("| %s | 8 am first cycle | %d/%d | %.0f | %.1f ms | %.3f s | %s | %.0f | %d | %.1f s |"
          % (mode, r["first"]["complete"], r["first"]["shops"], f["statements"], f["server_ms"], f["cpu"],
             human_bytes(f["wal"]), f["rows"], r["first"]["connections"], r["first"]["wall"]))
        w("| %s | everyday cycle | %d/%d | %.1f | %.2f ms | %.4f s | %s | %.1f | %d | %.1f s |"
          % (mode, r["many"]["complete"], r["many"]["shops"], e["statements"], e["server_ms"], e["cpu"],
             human_bytes(e["wal"]), e["rows"], r["many"]["connections"], r["many"]["wall"]))
        if mode == "pgbouncer":
            w("| pgbouncer's own CPU | both waves | | | | %.3f s (whole waves) | | | | |"
              % (r["first"]["pooler_cpu"] + r["many"]["pooler_cpu"]))
    w("")
    for mode, r in results.items():
        errs = r["first"]["errors"] + r["many"]["errors"]
        if errs:
            w("Errors (%s), first of %d: %s" % (mode, len(errs), "; ".join(errs[:3])))
            w("")
    src = results.get("direct") or next(iter(results.values()), None)
    if src:
        w("Where the server's time goes, 8 am wave (all shops):")
        w("")
        w("| calls | time (ms) | rows | statement |")
        w("|---:|---:|---:|---|")
        for calls, ms, rows, q in src["first"]["top"]:
            w("| %s | %s | %s | `%s` |" % (calls, ms, rows, q.replace("|", "\\|")))
        w("")
        w("Where it goes in an everyday cycle (statements every cycle sends, per shop-cycle):")
        w("")
        w("| time (ms) | statement |")
        w("|---:|---|")
        for ms, q in everyday_top(src["first"], src["many"]):
            w("| %.3f | `%s` |" % (ms, q[:110].replace("|", "\\|")))
        w("")
    w(goals(results, a.today))
    return "\n".join(lines)


def goals(results, today=200):
    lines = []
    w = lines.append
    w("### Goals")
    w("")
    w("| figure | now | goal | measured |")
    w("|---|---|---|---|")
    pb = results.get("pgbouncer")
    d = results.get("direct")
    if pb:
        whole = all(r[k]["complete"] == r[k]["shops"] for r in (pb, d) if r for k in ("first", "many"))
        same = whole and d is not None and pb["fingerprint"] == d["fingerprint"]
        w("| shops through pgbouncer transaction mode, pool of %s, %d at once | 0 of 20 complete | 20 of 20, "
          "identical end state | %d of %d (8 am), %d of %d (everyday); end state %s |"
          % (pb.get("pool", 4), pb["first"]["shops"], pb["first"]["complete"], pb["first"]["shops"],
             pb["many"]["complete"], pb["many"]["shops"],
             "identical to the direct run" if same else ("not compared" if d is None or not whole else "**differs**")))
    src = d or pb
    if src:
        e, f = src["everyday"], per_shop_cycle(src["first"])
        w("| everyday cycle, 20,000 products, %d sales today: server time | ~12 ms | ≤ 2 ms | %.2f ms |"
          % (today, e["server_ms"]))
        w("| first cycle after a quiet night, 20,000 products unchanged: WAL | 6.4 MB | ≤ 0.1 MB | %s |"
          % human_bytes(f["wal"]))
        w("| first cycle after a quiet night: server CPU | ~0.4 s | ≤ 0.05 s | %.3f s (server time %.1f ms) |"
          % (f["cpu"], f["server_ms"]))
        bad = src.get("audit", [])
        w("| statements on store-keyed tables without the CNPJ, or by ctid | several | none | %s |"
          % ("none" if not bad else "%d: %s" % (len(bad), "; ".join("%s `%s`" % (k, q[:80]) for k, q in bad[:3]))))
    w("")
    return "\n".join(lines)


# One shop's first cycle against a cloud without its products, before the loaded lines had
# statistics (the merge ran as nested loops): wall, server CPU, the merge statement's time and
# the blocks it touched, by number of products.
FIRST_CYCLE_BEFORE = {5000: (0.33, 0.24, 202.0, 282068), 20000: (3.8, 3.3, 3135.0, 4128211),
                      40000: (12.7, 12.0, 11900.0, 16264757)}


def first_cycle_report(rows, a):
    """rows: (products, case, the median run, all runs) per size and case."""
    lines = []
    w = lines.append
    w("## One shop's first cycle (bench/fleet --first-cycle)")
    w("")
    w("One shop alone on the server, its first cycle after a start (`reposicao --once`), %s past sales and %d of "
      "today; median of %d runs by server CPU. Server CPU: CPU time of the server process that served it, "
      "connection start included (/proc); server time: pg_stat_statements' planning and execution time of all its "
      "statements; the merge: the statement that merges the loaded lines into the store's rows; blocks: shared, "
      "local and temporary blocks it read, hit or wrote. *Before*: the same cycle before the loaded lines had "
      "statistics." % ("{:,}".format(a.history), a.today, a.repeat))
    w("")
    w("| products | case | wall | server CPU | server time | the merge | its blocks | before: wall | before: CPU "
      "| before: the merge | before: its blocks |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n, case, r, _ in rows:
        old = FIRST_CYCLE_BEFORE.get(n) if case == "empty cloud" else None
        w("| %s | %s | %.2f s | %.3f s | %.0f ms | %.0f ms | %s | %s |"
          % ("{:,}".format(n), case, r["wall"], r["cpu"], r["server_ms"], r["diff_ms"], "{:,}".format(r["diff_blocks"]),
             " | ".join(("%.2f s" % old[0], "%.2f s" % old[1], "%.0f ms" % old[2], "{:,}".format(old[3])))
             if old else "— | — | — | —"))
    w("")
    if rows:
        big = max(n for n, _, _, _ in rows)
        for n, case, r, _ in rows:
            if n != big:
                continue
            w("Where the server's time goes, %s products, %s (median run):" % ("{:,}".format(n), case))
            w("")
            w("| calls | time (ms) | rows | statement |")
            w("|---:|---:|---:|---|")
            for calls, ms, nrows, q in r.get("top", [])[:6]:
                w("| %s | %s | %s | `%s` |" % (calls, ms, nrows, q.replace("|", "\\|")))
            w("")
    w("Runs: " + "; ".join("%s %s: %s" % ("{:,}".format(n), case, ", ".join("%.3f s" % s["cpu"] for s in samples))
                           for n, case, _, samples in rows))
    return "\n".join(lines)
