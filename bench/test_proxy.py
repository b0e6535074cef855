#!/usr/bin/python3
"""Round-trip counting of the proxy, against a small server that speaks enough of the
PostgreSQL protocol. Run: /usr/bin/python3 -m unittest discover -s bench -p 'test_*.py'"""

import os
import socket
import struct
import sys
import textwrap
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy  # noqa: E402


def msg(t, body):
    return t + struct.pack("!i", len(body) + 4) + body


class FakeServer(threading.Thread):
    """Answers the startup with AuthenticationOk + ReadyForQuery, and each Sync or simple
    Query with CommandComplete + ReadyForQuery."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        buf = b""
        started = False

        def need(n):
            nonlocal buf
            while len(buf) < n:
                d = c.recv(65536)
                if not d:
                    raise EOFError
                buf += d

        try:
            while True:
                if not started:
                    need(8)
                    n, code = struct.unpack("!ii", buf[:8])
                    need(n)
                    buf = buf[n:]
                    if code == proxy.SSL_REQUEST:
                        c.sendall(b"N")
                        continue
                    c.sendall(msg(b"R", struct.pack("!i", 0)) + msg(b"Z", b"I"))
                    started = True
                    continue
                need(5)
                t = buf[:1]
                (n,) = struct.unpack("!i", buf[1:5])
                need(1 + n)
                buf = buf[1 + n :]
                if t == b"X":
                    break
                if t in (b"Q", b"S"):
                    c.sendall(msg(b"C", b"SELECT 1\0") + msg(b"Z", b"I"))
        except EOFError:
            pass
        c.close()


CLIENT = textwrap.dedent(
    r"""
    import os, socket, struct, sys, time
    def msg(t, body): return t + struct.pack("!i", len(body) + 4) + body
    def q(sql): return msg(b"Q", sql.encode() + b"\0")
    def answers(s, n):
        got = b""
        while got.count(b"Z\0\0\0\5I") < n:
            got += s.recv(65536)
    s = socket.create_connection(("127.0.0.1", int(os.environ["BENCH_PROXY_PORT"])))
    s.sendall(struct.pack("!ii", 8, 80877103)); s.recv(1)
    body = struct.pack("!i", 196608) + b"user\0x\0\0"
    s.sendall(struct.pack("!i", len(body) + 4) + body); answers(s, 1)
    print("phase A", file=sys.stderr, flush=True)
    for i in range(5):
        s.sendall(q("select %d from loja_transfprodloja" % i)); answers(s, 1)
    print("phase B", file=sys.stderr, flush=True)
    # 50 statements in one write, then 50 more while nothing has come back: one round trip
    burst = b"".join(msg(b"P", b"\0insert into t values (%d)\0\0\0" % i) + msg(b"E", b"\0\0\0\0\0") for i in range(50))
    s.sendall(burst); s.sendall(burst + msg(b"S", b"")); answers(s, 1)
    print("phase C", file=sys.stderr, flush=True)
    s.sendall(q("select 1")); answers(s, 1)
    s.sendall(msg(b"X", b"")); s.close()
    """
)


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeServer()
        cls.server.start()

    def run_client(self, delay):
        p = proxy.Proxy(("127.0.0.1", self.server.port), delay)
        rc, maxrss, _ = p.run([sys.executable, "-c", CLIENT])
        log = p.log()
        p.close()
        self.assertEqual(rc, 0)
        self.assertGreater(maxrss, 0)
        return log

    def test_counts_turns_not_messages_and_orders_status_lines(self):
        log = self.run_client(0.005)
        rts = log["round_trips"]
        # SSL request, startup, 5 queries, the burst, the last query
        self.assertEqual(len(rts), 9)
        self.assertEqual([r["handshake"] for r in rts], [True, True] + [False] * 7)
        burst = rts[7]
        self.assertEqual(burst["statements"], 100)
        self.assertEqual(burst["hints"][0], "insert into t values (0)")
        self.assertEqual(len(burst["hints"]), proxy.MAX_HINTS)
        self.assertTrue(all("transfprod" in r["flags"] for r in rts[2:7]))
        self.assertFalse(burst["flags"])
        # Each status line lands before the round trip its phase opens.
        seq = {s["text"]: s["seq"] for s in log["status"]}
        self.assertLess(rts[1]["seq"], seq["phase A"])
        self.assertLess(seq["phase A"], rts[2]["seq"])
        self.assertLess(rts[6]["seq"], seq["phase B"])
        self.assertLess(seq["phase B"], rts[7]["seq"])
        self.assertLess(rts[7]["seq"], seq["phase C"])
        self.assertLess(seq["phase C"], rts[8]["seq"])
        self.assertEqual(log["bytes_down"], sum(r["down"] for r in rts))

    def test_every_round_trip_pays_the_delay_both_ways(self):
        log = self.run_client(0.03)
        self.assertEqual(len(log["round_trips"]), 9)
        for r in log["round_trips"]:
            self.assertGreaterEqual(r["t_end"] - r["t_start"], 0.06, r["hints"])


if __name__ == "__main__":
    unittest.main()
