#!/usr/bin/env python3
"""Holds descriptors as a busy desktop's programs do, for
bench/api_cost_bench.sh: TCP connections on loopback (both ends held here),
Unix socket pairs and open files, as many as asked in all. Prints "ready"
once they are open, then waits to be killed.

Usage: hold_descriptors.py <descriptors> <tcp connections>
"""
import os
import resource
import signal
import socket
import sys


def main():
    total, connections = int(sys.argv[1]), int(sys.argv[2])
    limit = total + 64
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    held = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(max(connections, 1))
    held.append(listener)
    for _ in range(connections):
        held.append(socket.create_connection(listener.getsockname()))
        held.append(listener.accept()[0])
    # The rest half Unix sockets (as a browser's processes talk), half files.
    while len(held) < total // 2:
        held.extend(socket.socketpair())
    while len(held) < total:
        held.append(open(os.devnull, "rb"))
    print("ready", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
