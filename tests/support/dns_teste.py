#!/usr/bin/python3
"""A name server for the tests that can go silent, on UDP port 53 of a loopback address.

Usage: dns_teste.py ADDRESS SUFFIX
Starts silent: every query is read and never answered, as a router whose uplink is down
does. Commands on standard input, one a line: "responde" answers from now on (every name
ending in SUFFIX is 127.0.0.1, with no IPv6 address, except that a name beginning "dois." is
127.0.0.2 and then 127.0.0.1; other names do not exist), "cala" goes
silent again. Prints "pronto" once it listens, then one line "consulta NAME" for every query
received.
"""
import select
import socket
import struct
import sys

address, suffix = sys.argv[1], sys.argv[2].lower().rstrip(".")

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((address, 53))
print("pronto", flush=True)


def question(packet):
    """The query's name, type, and the bytes of its question section."""
    i, labels = 12, []
    while packet[i]:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    end = i + 5
    qtype = struct.unpack(">H", packet[i + 1:i + 3])[0]
    return ".".join(labels).lower(), qtype, packet[12:end]


def answer(packet):
    name, qtype, q = question(packet)
    ident = packet[:2]
    ours = name == suffix or name.endswith("." + suffix)
    if not ours:  # NXDOMAIN
        return ident + struct.pack(">HHHHH", 0x8183, 1, 0, 0, 0) + q
    if qtype != 1:  # the name exists, without an address of that type
        return ident + struct.pack(">HHHHH", 0x8180, 1, 0, 0, 0) + q
    addresses = ["127.0.0.2", "127.0.0.1"] if name.startswith("dois.") else ["127.0.0.1"]
    rr = b"".join(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 5, 4) + socket.inet_aton(a) for a in addresses)
    return ident + struct.pack(">HHHHH", 0x8180, 1, len(addresses), 0, 0) + q + rr


silent = True
while True:
    ready, _, _ = select.select([s, sys.stdin], [], [])
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line:
            break
        silent = line.strip() != "responde"
    if s in ready:
        packet, peer = s.recvfrom(4096)
        try:
            name = question(packet)[0]
        except (IndexError, struct.error):
            continue
        print("consulta", name, flush=True)
        if not silent:
            s.sendto(answer(packet), peer)
