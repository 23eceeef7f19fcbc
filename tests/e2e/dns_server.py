#!/usr/bin/env python3
"""A tiny authoritative DNS server for the end-to-end tests.

Answers A queries for the names given as NAME=ADDRESS arguments (a leading
"*." matches every sub-domain); everything else gets NXDOMAIN.

    dns_server.py 198.51.100.53 53 example.test=203.0.113.10 '*.example.test=203.0.113.10'
"""
import socket
import struct
import sys


def parse_name(msg, pos):
    labels = []
    while True:
        n = msg[pos]
        pos += 1
        if n == 0:
            return ".".join(labels), pos
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n


def lookup(table, name):
    name = name.lower().rstrip(".")
    if name in table:
        return table[name]
    for pattern, addr in table.items():
        if pattern.startswith("*.") and name.endswith(pattern[1:]):
            return addr
    return None


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    table = dict(arg.split("=", 1) for arg in sys.argv[3:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    while True:
        msg, peer = sock.recvfrom(4096)
        if len(msg) < 12:
            continue
        qid = msg[:2]
        name, end = parse_name(msg, 12)
        qtype = struct.unpack("!H", msg[end:end + 2])[0]
        question = msg[12:end + 4]
        addr = lookup(table, name)
        if addr is None:
            reply = qid + struct.pack("!HHHHH", 0x8183, 1, 0, 0, 0) + question
        elif qtype == 1:
            answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(addr)
            reply = qid + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + question + answer
        else:
            reply = qid + struct.pack("!HHHHH", 0x8180, 1, 0, 0, 0) + question
        sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
