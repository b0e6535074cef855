#!/usr/bin/python3
"""A throwaway FTP server on loopback for the demo and the bench.

Usage: ftp-server.py ROOT PORTFILE
The login is $REPOSICAO_FTP_USER (default tarvimtec) with password $REPOSICAO_FTP_PASSWORD;
the password is never taken from the command line, where other users could read it.
The chosen port is written to PORTFILE once the server listens.
"""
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
    auth.add_user(os.environ.get("REPOSICAO_FTP_USER", "tarvimtec"), password, root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    handler.auth_failed_timeout = 0
    handler.passive_ports = None
    server = FTPServer(("127.0.0.1", 0), handler)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.address[1]))
    os.replace(portfile + ".tmp", portfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
