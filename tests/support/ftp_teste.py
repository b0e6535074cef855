#!/usr/bin/python3
"""An FTP server for the tests, on a free loopback port.

Usage: ftp_teste.py ROOT LOG PERM TRUNCATE RENAME_ONTO_FREE_ONLY
The account is $FTP_TESTE_USUARIO with password $FTP_TESTE_SENHA. Every command received is
appended to LOG (passwords masked). TRUNCATE >= 0 keeps only that many bytes of each upload
while reporting success, as a faulty server would; RENAME_ONTO_FREE_ONLY=1 refuses a rename
onto an existing name, as some servers do. With $FTP_TESTE_CERT (a PEM file holding the
certificate and its key) the server also speaks TLS (AUTH TLS), without requiring it. With
$FTP_TESTE_RITMO (bytes a second) it takes uploads no faster than that, a few bytes at a time,
as a host at the end of a useless link does.
The port is printed once the server listens.
"""
import errno
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ftp_falhas import Falhas  # noqa: E402

root, log, perm, truncate, free_only = sys.argv[1:6]
truncate = int(truncate)
free_only = free_only == "1"


class Truncated:
    def __init__(self, f, limit):
        self._f, self._limit, self._n = f, limit, 0

    def write(self, data):
        keep = max(0, self._limit - self._n)
        self._f.write(data[:keep])
        self._n += len(data)
        return len(data)

    def __getattr__(self, name):
        return getattr(self._f, name)


class Fs(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        if truncate >= 0 and "w" in mode:
            return Truncated(f, truncate)
        return f

    def rename(self, src, dst):
        if free_only and os.path.exists(dst):
            raise OSError(errno.EEXIST, "File exists")
        super().rename(src, dst)


Base = FTPHandler
if os.environ.get("FTP_TESTE_CERT"):
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

    class Dtp(TLS_DTPHandler):
        # pyftpdlib 1.5.7 closes a protected data connection whose client starts the TLS
        # handshake before the transfer command arrives, as libcurl does.
        def readable(self):
            if self._ssl_requested and not self._ssl_established:
                return True
            return super().readable()

    Base = TLS_FTPHandler
    Base.certfile = os.environ["FTP_TESTE_CERT"]
    Base.dtp_handler = Dtp


ritmo = int(os.environ.get("FTP_TESTE_RITMO", "0") or 0)
if ritmo > 0:
    import socket

    from pyftpdlib.handlers import ThrottledDTPHandler

    class Lento(ThrottledDTPHandler):
        read_limit = ritmo

        def __init__(self, sock, cmd_channel):
            # A small window: the client's bytes cannot pile up in this side's buffers.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            super().__init__(sock, cmd_channel)

    Base.dtp_handler = Lento


class Handler(Falhas, Base):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a", encoding="utf-8", errors="replace") as f:
            f.write(("PASS ****" if cmd == "PASS" else line) + "\n")
        super().pre_process_command(line, cmd, arg)


auth = DummyAuthorizer()
auth.add_user(os.environ["FTP_TESTE_USUARIO"], os.environ["FTP_TESTE_SENHA"], root, perm=perm)
Handler.authorizer = auth
Handler.abstracted_fs = Fs
Handler.auth_failed_timeout = 0
logging.basicConfig(level=logging.WARNING)
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(handle_exit=True)
