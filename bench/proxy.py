#!/usr/bin/python3
"""Runs a command with its PostgreSQL traffic going through a delaying, counting TCP proxy.

Every chunk is held for a one-way delay in each direction, so a round trip costs twice the
delay, as on a shop's DSL or 4G line. A round trip is counted each time the client speaks again
after the server answered. The command's standard error is read in the same event loop as the
sockets, so a status line printed before a statement is always logged before that statement's
round trip: the runner can attribute round trips to the phases the status lines announce.

Standard library only (Debian's /usr/bin/python3).

Stand-alone use:
    proxy.py --target 127.0.0.1:5432 [--listen-port 0] [--delay-ms 20] [--log FILE] -- CMD...
The command finds the proxy's port in $BENCH_PROXY_PORT.
"""

import argparse
import collections
import json
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import time

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104
CANCEL_REQUEST = 80877102
KEYWORDS = ("transfprod", "ctrlatualizacao", "crm_")
MAX_HINTS = 8
TERMINATE = b"X\0\0\0\x04"


class Stream:
    """Splits one direction of the PostgreSQL protocol into messages."""

    def __init__(self, untyped_first):
        self.buf = bytearray()
        self.untyped = untyped_first  # startup-phase messages carry no type byte
        self.single_byte_reply = 0  # SSL/GSS answers are one bare byte
        self.opaque = False  # TLS was accepted: nothing more can be read

    def feed(self, data):
        if self.opaque:
            return []
        self.buf += data
        out = []
        while True:
            if self.single_byte_reply:
                if not self.buf:
                    break
                b = bytes(self.buf[:1])
                del self.buf[:1]
                self.single_byte_reply -= 1
                out.append(("reply", b))
                if b == b"S" or b == b"G":
                    self.opaque = True
                    break
                continue
            if self.untyped:
                if len(self.buf) < 8:
                    break
                n, code = struct.unpack("!ii", self.buf[:8])
                if len(self.buf) < n:
                    break
                body = bytes(self.buf[:n])
                del self.buf[:n]
                out.append(("untyped", code, body))
                continue
            if len(self.buf) < 5:
                break
            t = chr(self.buf[0])
            (n,) = struct.unpack("!i", self.buf[1:5])
            if len(self.buf) < 1 + n:
                break
            body = bytes(self.buf[5 : 1 + n])
            del self.buf[: 1 + n]
            out.append((t, body))
        return out


def _cstr(body, start=0):
    end = body.find(b"\0", start)
    if end < 0:
        return body[start:].decode("utf-8", "replace"), len(body)
    return body[start:end].decode("utf-8", "replace"), end + 1


def _head(sql):
    return re.sub(r"\s+", " ", sql).strip()[:120]


class RoundTrip:
    __slots__ = ("seq", "conn", "t_start", "t_end", "handshake", "up", "down", "statements", "hints", "flags")

    def __init__(self, seq, conn, t, handshake):
        self.seq, self.conn, self.t_start, self.t_end = seq, conn, t, t
        self.handshake = handshake
        self.up = self.down = self.statements = 0
        self.hints = []
        self.flags = set()

    def as_dict(self):
        d = {k: getattr(self, k) for k in self.__slots__}
        d["flags"] = sorted(self.flags)
        return d


class Conn:
    def __init__(self, cid, client, server):
        self.id = cid
        self.client, self.server = client, server
        self.to_server = collections.deque()  # [due, bytearray]
        self.to_client = collections.deque()
        self.client_eof = self.server_eof = False
        self.answered = True  # the first word of the client opens a round trip
        self.ready = False  # first ReadyForQuery seen: the handshake is over
        self.rt = None
        self.up_parser = Stream(untyped_first=True)
        self.down_parser = Stream(untyped_first=False)
        self.statements = {}  # prepared statement name -> text


class Proxy:
    def __init__(self, target, delay, listen_port=0):
        self.target = target
        self.delay = delay
        self.sel = selectors.DefaultSelector()
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", listen_port))
        self.lsock.listen(64)
        self.lsock.setblocking(False)
        self.port = self.lsock.getsockname()[1]
        self.sel.register(self.lsock, selectors.EVENT_READ, ("listen", None))
        self.conns = []
        self.seq = 0
        self.round_trips = []
        self.status = []  # (seq, t, text)
        self.rss = []  # (t, kib)
        self.cpu = None  # user + system seconds of the program, once it ended
        self.bytes_down = self.bytes_up = 0
        self.masks = {}
        self.err_fd = None
        self.err_file = None
        self.err_buf = b""
        self.err_sink = None

    # --- events -------------------------------------------------------------------------------

    def _next_seq(self):
        self.seq += 1
        return self.seq

    def _status_line(self, raw, t):
        text = raw.decode("utf-8", "replace").rstrip("\r")
        self.status.append((self._next_seq(), t, text))
        if self.err_sink:
            self.err_sink.write("%.6f %s\n" % (t, text))

    def drain_stderr(self):
        if self.err_fd is None:
            return
        t = time.monotonic()
        eof = False
        while True:
            try:
                chunk = os.read(self.err_fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                eof = True
                break
            self.err_buf += chunk
        *lines, self.err_buf = self.err_buf.split(b"\n")
        if eof:
            self.sel.unregister(self.err_fd)
            self.err_file.close()
            self.err_fd = None
            if self.err_buf:
                lines.append(self.err_buf)
                self.err_buf = b""
        for line in lines:
            self._status_line(line, t)

    # --- sockets ------------------------------------------------------------------------------

    def _set_mask(self, sock, conn, want_write):
        mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if want_write else 0)
        if self.masks.get(sock) != mask:
            self.sel.modify(sock, mask, ("sock", conn))
            self.masks[sock] = mask

    def _accept(self):
        client, _ = self.lsock.accept()
        server = socket.create_connection(self.target)
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Conn(len(self.conns) + 1, client, server)
        self.conns.append(conn)
        for s in (client, server):
            self.sel.register(s, selectors.EVENT_READ, ("sock", conn))
            self.masks[s] = selectors.EVENT_READ

    def _from_client(self, conn, data, t):
        if conn.answered and data == TERMINATE:
            return  # goodbye waits for no answer: not a round trip
        if conn.answered:
            conn.answered = False
            conn.rt = RoundTrip(self._next_seq(), conn.id, t, not conn.ready)
            self.round_trips.append(conn.rt)
        rt = conn.rt
        rt.up += len(data)
        self.bytes_up += len(data)
        for m in conn.up_parser.feed(data):
            if m[0] == "untyped":
                if m[1] in (SSL_REQUEST, GSSENC_REQUEST):
                    conn.down_parser.single_byte_reply += 1
                elif m[1] != CANCEL_REQUEST:
                    conn.up_parser.untyped = False
                continue
            kind, body = m
            sql = None
            if kind == "Q":
                sql, _ = _cstr(body)
                rt.statements += 1
            elif kind == "P":
                name, i = _cstr(body)
                sql, _ = _cstr(body, i)
                conn.statements[name] = sql
            elif kind == "B":
                _, i = _cstr(body)
                name, _ = _cstr(body, i)
                sql = conn.statements.get(name)
            elif kind == "E":
                rt.statements += 1
            if sql:
                low = sql.lower()
                for k in KEYWORDS:
                    if k in low:
                        rt.flags.add(k)
                if len(rt.hints) < MAX_HINTS:
                    h = _head(sql)
                    if h not in rt.hints:
                        rt.hints.append(h)

    def _to_client_sent(self, conn, data, t):
        conn.answered = True
        self.bytes_down += len(data)
        if conn.rt:
            conn.rt.down += len(data)
            conn.rt.t_end = t
        for m in conn.down_parser.feed(data):
            if m[0] == "Z":
                conn.ready = True

    def _read(self, sock, conn):
        try:
            data = sock.recv(262144)
        except BlockingIOError:
            return
        except ConnectionResetError:
            data = b""
        if sock is conn.client:
            # Lines already in the pipe were written before this data was sent.
            self.drain_stderr()
        t = time.monotonic()
        if not data:
            if sock is conn.client:
                conn.client_eof = True
            else:
                conn.server_eof = True
            self.sel.unregister(sock)
            del self.masks[sock]
            return
        if sock is conn.client:
            self._from_client(conn, data, t)
            conn.to_server.append([t + self.delay, bytearray(data)])
        else:
            conn.to_client.append([t + self.delay, bytearray(data)])

    def _flush(self, conn, now):
        if conn.client.fileno() < 0:
            return
        for queue, dst, is_client in ((conn.to_server, conn.server, False), (conn.to_client, conn.client, True)):
            blocked = False
            while queue and queue[0][0] <= now:
                buf = queue[0][1]
                try:
                    n = dst.send(buf)
                except BlockingIOError:
                    n = 0
                except (BrokenPipeError, ConnectionResetError):
                    queue.clear()
                    break
                if n and is_client:
                    self._to_client_sent(conn, bytes(buf[:n]), now)
                del buf[:n]
                if buf:
                    blocked = True
                    break
                queue.popleft()
            if dst in self.masks:
                self._set_mask(dst, conn, blocked)
        # A side that closed is closed on the other side once its data has gone through.
        if (conn.client_eof and not conn.to_server) or (conn.server_eof and not conn.to_client):
            self._close(conn)

    def _close(self, conn):
        for s in (conn.client, conn.server):
            if s in self.masks:
                self.sel.unregister(s)
                del self.masks[s]
            s.close()

    def _next_due(self):
        due = None
        for c in self.conns:
            for q in (c.to_server, c.to_client):
                if q and (due is None or q[0][0] < due):
                    due = q[0][0]
        return due

    # --- loop ---------------------------------------------------------------------------------

    def run(self, cmd, env=None, stdout=None, err_sink=None, sample_every=0.01):
        """Runs cmd to its end; returns (exit code, peak RSS in KiB, wall seconds). The peak is the
        program's high-water mark as last sampled (every sample_every seconds)."""
        self.err_sink = err_sink
        env = dict(os.environ if env is None else env)
        env["BENCH_PROXY_PORT"] = str(self.port)
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdout=stdout, stderr=subprocess.PIPE)
        self.err_file = proc.stderr
        self.err_fd = proc.stderr.fileno()
        os.set_blocking(self.err_fd, False)
        self.sel.register(self.err_fd, selectors.EVENT_READ, ("stderr", None))
        try:
            return self._loop(proc, t0, sample_every)
        finally:
            if proc.returncode is None:
                # Interrupted: the program must not outlive the bench.
                proc.kill()
                proc.wait()

    def _loop(self, proc, t0, sample_every):
        status_path = "/proc/%d/status" % proc.pid
        name = os.path.basename(proc.args[0])[:15]  # as the kernel keeps it
        rusage = None
        last_sample = 0.0
        while True:
            now = time.monotonic()
            if rusage is None and now - last_sample >= sample_every:
                last_sample = now
                self._sample_rss(status_path, now, name)
            due = self._next_due()
            timeout = sample_every if rusage is None else 0.05
            if due is not None:
                timeout = max(0.0, min(timeout, due - now))
            events = self.sel.select(timeout)
            self.drain_stderr()
            for key, mask in events:
                kind, conn = key.data
                if kind == "listen":
                    self._accept()
                elif kind == "sock" and mask & selectors.EVENT_READ and key.fileobj in self.masks:
                    self._read(key.fileobj, conn)
            now = time.monotonic()
            for c in self.conns:
                self._flush(c, now)
            if rusage is None:
                pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    self.cpu = ru.ru_utime + ru.ru_stime
                    peak = max((h for _, _, h in self.rss), default=0)
                    rusage = (os.waitstatus_to_exitcode(status), peak, now - t0)
                    proc.returncode = rusage[0]
                    end = now
            if rusage is not None:
                self.drain_stderr()
                pending = any(c.to_server or c.to_client for c in self.conns)
                if (self.err_fd is None and not pending) or time.monotonic() - end > 2.0:
                    break
        return rusage

    def _sample_rss(self, path, t, name):
        # The kernel's peak for the process (ru_maxrss) survives exec and so would report the
        # bench's own memory at fork: sample the program's own high-water mark instead.
        rss = hwm = None
        try:
            with open(path, "rb") as f:
                for line in f:
                    if line.startswith(b"Name:") and line.split()[1].decode() != name:
                        return
                    if line.startswith(b"VmHWM:"):
                        hwm = int(line.split()[1])
                    elif line.startswith(b"VmRSS:"):
                        rss = int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            return
        if rss is not None and hwm is not None:
            self.rss.append((t, rss, hwm))

    def close(self):
        for c in self.conns:
            self._close(c)
        self.sel.close()
        self.lsock.close()

    def log(self):
        return {
            "round_trips": [r.as_dict() for r in self.round_trips],
            "status": [{"seq": s, "t": t, "text": x} for s, t, x in self.status],
            "rss": self.rss,
            "connections": len(self.conns),
            "bytes_down": self.bytes_down,
            "bytes_up": self.bytes_up,
        }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target", required=True, help="HOST:PORT of the PostgreSQL server")
    ap.add_argument("--listen-port", type=int, default=0)
    ap.add_argument("--delay-ms", type=float, default=20.0, help="one-way delay (default 20)")
    ap.add_argument("--log", help="write the round trips and status lines as JSON to this file")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    if not cmd:
        ap.error("no command given")
    host, port = a.target.rsplit(":", 1)
    p = Proxy((host, int(port)), a.delay_ms / 1000.0, a.listen_port)
    print("proxy listening on 127.0.0.1:%d" % p.port, file=sys.stderr)
    rc, maxrss, wall = p.run(cmd, err_sink=sys.stderr)
    log = p.log()
    p.close()
    print(
        "exit %d, %.2f s, %d round trips (%d in connection set-up), %d bytes received, peak RSS %.1f MiB"
        % (rc, wall, len(log["round_trips"]), sum(r["handshake"] for r in log["round_trips"]),
           log["bytes_down"], maxrss / 1024.0),
        file=sys.stderr,
    )
    if a.log:
        with open(a.log, "w") as f:
            json.dump(log, f, indent=1)
    sys.exit(rc)


if __name__ == "__main__":
    main()
