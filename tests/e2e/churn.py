#!/usr/bin/env python3
"""Servers and a client for the fault end-to-end test.

    churn.py serve <address> <port>     answers "ok" to each connection and closes
    churn.py silent <address> <port>    accepts and holds connections, never sends
    churn.py client <address> <port> <count> <parallel>
                                        <count> short connections, <parallel> at a
                                        time; prints "ok <n> failed <m>", and the
                                        first few failures on standard error
"""
import asyncio
import sys


async def serve(address, port):
    async def handle(reader, writer):
        try:
            await reader.readexactly(4)
            writer.write(b"ok")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        writer.close()

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def silent(address, port):
    held = []

    async def handle(reader, writer):
        held.append(writer)

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def client(address, port, count, parallel):
    sem = asyncio.Semaphore(parallel)
    failures = []

    async def one():
        async with sem:
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(address, port), 20)
                writer.write(b"ping")
                reply = await asyncio.wait_for(reader.read(), 20)
                writer.close()
                if reply != b"ok":
                    failures.append(f"reply {reply!r}")
            except (OSError, asyncio.TimeoutError) as e:
                failures.append(repr(e))

    await asyncio.gather(*(one() for _ in range(count)))
    print(f"ok {count - len(failures)} failed {len(failures)}")
    for f in failures[:5]:
        print(f, file=sys.stderr)


if __name__ == "__main__":
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        asyncio.run(serve(address, port))
    elif mode == "silent":
        asyncio.run(silent(address, port))
    else:
        asyncio.run(client(address, port, int(sys.argv[4]), int(sys.argv[5])))
