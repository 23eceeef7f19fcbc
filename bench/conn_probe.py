#!/usr/bin/env python3
"""Connection probes for the capture benchmark.

    conn_probe.py serve <addr> <port>            accept and hold/close connections
    conn_probe.py rate <addr> <port> <count>     connections per second (open, read EOF)
    conn_probe.py idle <addr> <port> <count> <pidfile-of-engine>
                                                 engine memory per idle connection
"""
import asyncio
import sys
import time


async def serve(addr, port):
    async def handle(reader, writer):
        # "hold" keeps the connection open until the client closes it.
        first = await reader.read(4)
        if first != b"hold":
            writer.close()
            return
        await reader.read()
        writer.close()

    server = await asyncio.start_server(handle, addr, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def one(addr, port, sem):
    async with sem:
        reader, writer = await asyncio.open_connection(addr, port)
        writer.write(b"quit")
        await reader.read()
        writer.close()


async def rate(addr, port, count):
    sem = asyncio.Semaphore(64)
    start = time.monotonic()
    await asyncio.gather(*(one(addr, port, sem) for _ in range(count)))
    print(int(count / (time.monotonic() - start)))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def idle(addr, port, count, pid):
    before = rss_kib(pid)
    conns = []
    for _ in range(count):
        reader, writer = await asyncio.open_connection(addr, port)
        writer.write(b"hold")
        conns.append(writer)
    await asyncio.sleep(1.0)
    after = rss_kib(pid)
    print(int((after - before) * 1024 / count))
    for w in conns:
        w.close()


if __name__ == "__main__":
    mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        asyncio.run(serve(addr, port))
    elif mode == "rate":
        asyncio.run(rate(addr, port, int(sys.argv[4])))
    else:
        asyncio.run(idle(addr, port, int(sys.argv[4]), int(sys.argv[5])))
