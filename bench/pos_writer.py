#!/usr/bin/python3
"""A point-of-sale writer for the backup bench: commits one small sale every INTERVAL ms into a
WAL-mode table with synchronous=FULL, and writes each commit's wall time and latency (ms), one
line each, to OUT until SECONDS have passed or it is stopped.

Usage: pos_writer.py DB SECONDS INTERVAL_MS OUT
"""
import signal
import sqlite3
import sys
import time

db, seconds, interval, out = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]) / 1000.0, sys.argv[4]
stop = False


def halt(*_):
    global stop
    stop = True


signal.signal(signal.SIGTERM, halt)
c = sqlite3.connect(db, isolation_level=None)
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA synchronous=FULL")
c.execute("CREATE TABLE IF NOT EXISTS Caixa (n INTEGER, hora REAL, valor REAL, texto TEXT)")
end = time.monotonic() + seconds
n = 0
with open(out, "w") as f:
    while not stop and time.monotonic() < end:
        n += 1
        t = time.monotonic()
        c.execute("BEGIN")
        c.execute("INSERT INTO Caixa VALUES (?, ?, ?, ?)", (n, time.time(), n * 1.5, "venda %d" % n))
        c.execute("COMMIT")
        d = time.monotonic() - t
        f.write("%.6f %.3f\n" % (time.time(), d * 1000.0))
        f.flush()
        time.sleep(max(0.0, interval - d))
