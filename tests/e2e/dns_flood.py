#!/usr/bin/env python3
"""Asks a DNS server for many distinct names, as fast as it answers, for the
fake-IP pool's end-to-end test.

    dns_flood.py <server> <port> <count> <suffix> [<watched address> ...]

Sends A queries for "n<i>.<suffix>", i = 0 .. count-1, with at most 256 of
them unanswered at a time; a name not answered within 2 s is asked again, 5
times at most. Prints "answered <n> failed <f> distinct <d> watched <w>": the
names answered with an address, the names given up or refused, the distinct
addresses among the answers, and how many answers were a watched address.
"""
import select
import socket
import struct
import sys
import time

WINDOW = 256
RETRY_AFTER = 2.0
TRIES = 5


def query(i, suffix):
    labels = f"n{i}.{suffix}".split(".")
    name = b"".join(bytes([len(label)]) + label.encode() for label in labels) + b"\0"
    return struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)


def read_reply(data):
    """(number of the name, address or None), or None for what is no reply."""
    if len(data) < 13 or not data[2] & 0x80:
        return None
    n = data[12]
    label = data[13:13 + n].decode("ascii", "replace")
    if not label.startswith("n") or not label[1:].isdigit():
        return None
    i = int(label[1:])
    answers = struct.unpack(">H", data[6:8])[0]
    rcode = data[3] & 0x0F
    if rcode != 0 or answers != 1 or len(data) < 16:
        return i, None
    return i, socket.inet_ntoa(data[-4:])


def main():
    server, port, count, suffix = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    watched = set(sys.argv[5:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.connect((server, port))
    sock.setblocking(False)

    pending = {}  # number -> (sent at, tries)
    answered = {}
    failed = 0
    next_i = 0
    while next_i < count or pending:
        while len(pending) < WINDOW and next_i < count:
            sock.send(query(next_i, suffix))
            pending[next_i] = (time.monotonic(), 1)
            next_i += 1
        readable, _, _ = select.select([sock], [], [], 0.2)
        while readable:
            try:
                data = sock.recv(4096)
            except (BlockingIOError, ConnectionRefusedError):
                break
            reply = read_reply(data)
            if reply is None or reply[0] not in pending:
                continue
            i, address = reply
            del pending[i]
            if address is None:
                failed += 1
            else:
                answered[i] = address
        now = time.monotonic()
        for i, (sent, tries) in list(pending.items()):
            if now - sent < RETRY_AFTER:
                continue
            if tries >= TRIES:
                del pending[i]
                failed += 1
                continue
            sock.send(query(i, suffix))
            pending[i] = (now, tries + 1)

    addresses = list(answered.values())
    watched_count = sum(1 for a in addresses if a in watched)
    print(f"answered {len(addresses)} failed {failed} distinct {len(set(addresses))} watched {watched_count}")


if __name__ == "__main__":
    main()
