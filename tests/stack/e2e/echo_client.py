#!/usr/bin/env python3
"""Client side of the stack echo test, run inside the test's namespace.

  echo_client.py bulk HOST PORT MEGABYTES
  echo_client.py parallel HOST PORT CONNECTIONS OCTETS
  echo_client.py short HOST PORT CONNECTIONS

Every mode compares what comes back with what was sent (SHA-256 for bulk)
and exits non-zero on the first mismatch or time-out. Prints one summary line.
"""
import hashlib
import os
import socket
import sys
import threading
import time

TIMEOUT = 60.0


def connect(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(TIMEOUT)
    s.connect((host, port))
    return s


def recv_exactly(s, n):
    chunks = []
    while n > 0:
        b = s.recv(min(n, 1 << 20))
        if not b:
            raise RuntimeError("connection closed with %d octets missing" % n)
        chunks.append(b)
        n -= len(b)
    return b"".join(chunks)


def bulk(host, port, megabytes):
    total = megabytes * 1024 * 1024
    block = os.urandom(1 << 20)
    sent_hash = hashlib.sha256()
    got_hash = hashlib.sha256()
    s = connect(host, port)
    errors = []

    def reader():
        try:
            left = total
            while left > 0:
                b = s.recv(min(left, 1 << 20))
                if not b:
                    raise RuntimeError("echo ended with %d octets missing" % left)
                got_hash.update(b)
                left -= len(b)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    t = threading.Thread(target=reader)
    start = time.monotonic()
    t.start()
    left = total
    i = 0
    while left > 0:
        # Vary the blocks so that a misplaced segment changes the hash.
        chunk = block[i % 97:][: min(left, len(block) - 97)]
        sent_hash.update(chunk)
        s.sendall(chunk)
        left -= len(chunk)
        i += 1
    s.shutdown(socket.SHUT_WR)
    t.join(TIMEOUT * 4)
    if t.is_alive():
        raise RuntimeError("reader did not finish")
    if errors:
        raise errors[0]
    if s.recv(1) != b"":
        raise RuntimeError("no end of stream after the echo")
    s.close()
    elapsed = time.monotonic() - start
    if sent_hash.hexdigest() != got_hash.hexdigest():
        raise RuntimeError("SHA-256 differs: sent %s got %s" % (sent_hash.hexdigest(), got_hash.hexdigest()))
    print("bulk ok %s %d MB in %.2f s (%.1f MB/s) sha256=%s" % (host, megabytes, elapsed, megabytes / elapsed,
                                                                got_hash.hexdigest()))
    return megabytes / elapsed


def parallel(host, port, count, octets):
    errors = []
    barrier = threading.Barrier(count, timeout=TIMEOUT)

    def one(k):
        try:
            s = connect(host, port)
            barrier.wait()  # all connections open at once
            data = os.urandom(octets)
            s.sendall(data)
            back = recv_exactly(s, octets)
            if back != data:
                raise RuntimeError("connection %d: echo differs" % k)
            s.close()
        except Exception as e:  # noqa: BLE001
            errors.append(e)
            try:
                barrier.abort()
            except Exception:  # noqa: BLE001
                pass

    threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 2)
    if errors:
        raise errors[0]
    print("parallel ok %s %d connections x %d octets" % (host, count, octets))


def short(host, port, count):
    for k in range(count):
        s = connect(host, port)
        data = b"short %d\n" % k
        s.sendall(data)
        if recv_exactly(s, len(data)) != data:
            raise RuntimeError("short connection %d: echo differs" % k)
        s.close()
    print("short ok %s %d connections" % (host, count))


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "bulk":
        bulk(host, port, int(sys.argv[4]))
    elif mode == "parallel":
        parallel(host, port, int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "short":
        short(host, port, int(sys.argv[4]))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # noqa: BLE001
        print("FAIL: %s" % e)
        sys.exit(1)
