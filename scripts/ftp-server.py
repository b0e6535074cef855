#!/usr/bin/python3
"""A throwaway FTP server on loopback for the demo and the bench (Debian's python3-pyftpdlib).

Usage: ftp-server.py ROOT PORTFILE
The login is $REPOSICAO_FTP_USER (default tarvimtec) with password $REPOSICAO_FTP_PASSWORD;
the password is never taken from the command line, where other users could read it.
The chosen port is written to PORTFILE once the server listens on 127.0.0.1.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, portfile = sys.argv[1], sys.argv[2]
    password = os.environ.get("REPOSICAO_FTP_PASSWORD")
    if not password:
        sys.exit("ftp-server.py: REPOSICAO_FTP_PASSWORD is not set")
    auth = DummyAuthorizer()
    auth.add_user(os.environ.get("REPOSICAO_FTP_USER", "tarvimtec"), password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = auth
    handler.auth_failed_timeout = 0
    handler.passive_ports = None
    # Bigger reads than the default, so the server is not what limits a loopback upload.
    handler.dtp_handler.ac_in_buffer_size = 1 << 20
    # $REPOSICAO_FTP_RATE (bytes a second): a host at the end of a thin uplink (the bench).
    rate = int(os.environ.get("REPOSICAO_FTP_RATE", "0") or 0)
    if rate > 0:
        from pyftpdlib.handlers import ThrottledDTPHandler

        class Thin(ThrottledDTPHandler):
            read_limit = rate
            ac_in_buffer_size = 64 << 10

        handler.dtp_handler = Thin
    server = FTPServer(("127.0.0.1", 0), handler)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.address[1]))
    os.replace(portfile + ".tmp", portfile)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING)
    main()
