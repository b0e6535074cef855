#!/usr/bin/python3
# A healthchecks-style ping receiver for the tests, on loopback: records every request (method,
# path, body) as one JSON line in a file, and answers 200 OK. With --mudo it accepts connections
# and never answers; with --cert/--key it speaks HTTPS. Prints its port on the first line.
import argparse
import http.server
import json
import socket
import ssl
import threading

ap = argparse.ArgumentParser()
ap.add_argument("--registro", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--mudo", action="store_true")
a = ap.parse_args()
trava = threading.Lock()


def anota(metodo, caminho, corpo):
    with trava, open(a.registro, "a", encoding="utf-8") as f:
        f.write(json.dumps({"metodo": metodo, "caminho": caminho, "corpo": corpo}) + "\n")


class Recebe(http.server.BaseHTTPRequestHandler):
    def responde(self, metodo, corpo):
        anota(metodo, self.path, corpo)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.responde("POST", self.rfile.read(n).decode("utf-8", "replace"))

    def do_GET(self):
        self.responde("GET", "")

    def log_message(self, *args):
        pass


if a.mudo:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    presos = []
    while True:
        c, _ = s.accept()
        anota("ACCEPT", "", "")
        presos.append(c)  # held open, never read nor answered
else:
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recebe)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()
