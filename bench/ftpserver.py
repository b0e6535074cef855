#!/usr/bin/python3
"""A throwaway FTP server for the backup upload: pyftpdlib from Debian's python3-pyftpdlib.

    ftpserver.py ROOT PORT_FILE
The account is $BENCH_FTP_USER with the password in $REPOSICAO_FTP_PASSWORD; the chosen port is
written to PORT_FILE once the server listens on 127.0.0.1."""

import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    auth = DummyAuthorizer()
    auth.add_user(os.environ.get("BENCH_FTP_USER", "tarvimtec"), os.environ["REPOSICAO_FTP_PASSWORD"], root,
                  perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = auth
    handler.auth_failed_timeout = 0
    handler.passive_ports = None
    handler.masquerade_address = None
    # Bigger reads than the default so the server is not what limits a loopback upload.
    handler.dtp_handler.ac_in_buffer_size = 1 << 20
    server = FTPServer(("127.0.0.1", 0), handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.address[1]))
    os.rename(tmp, port_file)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    import logging

    logging.basicConfig(level=logging.WARNING)
    main()
