#!/usr/bin/env python3
"""A server that sends, and clients that do not read, for the memory bounds.

    slow_reader.py serve <address> <port> <octets>
        sends each connection <octets> of a fixed pattern (0: without end),
        then closes it
    slow_reader.py linger <address> <port>
        sends each connection one octet and never closes it, whatever the
        client does (reads what comes and drops it); prints "ended" for
        each connection whose client's side ends (end of stream or reset)
    slow_reader.py hold <address> <port> <count> <octets>
        opens <count> connections and reads nothing; prints "held <count>";
        once standard input has a line or ends, reads each connection to its
        end and checks it got <octets> of the pattern in order (0: closes
        them instead); prints "ok <n> bad <m>"
    slow_reader.py probe <address> <port> <count> [<socks host>:<port>]
        opens <count> connections to a server that sends at once (serve),
        through a SOCKS5 proxy when one is given, and tells the ones that
        get its first octet (held) from those that are reset or closed
        before it (refused); prints "held <h> refused <r>", keeps the held
        ones without reading more until standard input has a line or ends,
        then closes them
"""
import asyncio
import sys

PERIOD = 251
CHUNK = 65536
PATTERN = bytes(i % PERIOD for i in range(CHUNK + PERIOD))


def piece(offset, n):
    start = offset % PERIOD
    return PATTERN[start:start + n]


async def serve(address, port, octets):
    async def handle(reader, writer):
        sent = 0
        try:
            while octets == 0 or sent < octets:
                n = CHUNK if octets == 0 else min(CHUNK, octets - sent)
                writer.write(piece(sent, n))
                await writer.drain()
                sent += n
        except ConnectionError:
            pass
        writer.close()

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def linger(address, port):
    async def handle(reader, writer):
        try:
            writer.write(b"\0")
            await writer.drain()
            while await reader.read(CHUNK):
                pass
        except ConnectionError:
            pass
        print("ended", flush=True)
        # The connection stays open: the writer is kept, and never closed.
        await asyncio.Event().wait()
        writer.close()

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def check(reader, octets):
    got = 0
    while True:
        data = await reader.read(CHUNK)
        if not data:
            return got == octets
        if data != piece(got, len(data)):
            return False
        got += len(data)


async def hold(address, port, count, octets):
    conns = [await asyncio.open_connection(address, port) for _ in range(count)]
    print("held %d" % count, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    if octets == 0:
        for _, w in conns:
            w.close()
        print("ok %d bad 0" % count, flush=True)
        return
    results = await asyncio.gather(*(check(r, octets) for r, _ in conns), return_exceptions=True)
    ok = sum(1 for r in results if r is True)
    print("ok %d bad %d" % (ok, count - ok), flush=True)


async def socks_connect(socks, address, port):
    """A connection through the SOCKS5 proxy `socks` (host:port, no
    authentication) to an IPv4 address; raises OSError when refused."""
    host, socks_port = socks.rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(socks_port))
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise OSError("the proxy wants authentication")
    writer.write(b"\x05\x01\x00\x01" + bytes(int(o) for o in address.split(".")) + port.to_bytes(2, "big"))
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise OSError("the proxy refused the target")
    return reader, writer


async def first_octet(address, port, socks=None):
    """The connection when the server's first octet arrives; None when it
    was refused (reset or closed first)."""
    try:
        if socks:
            reader, writer = await socks_connect(socks, address, port)
        else:
            reader, writer = await asyncio.open_connection(address, port)
    except (OSError, asyncio.IncompleteReadError):
        return None
    try:
        if await reader.read(1):
            return writer
    except OSError:
        pass
    writer.close()
    return None


async def probe(address, port, count, socks=None):
    conns = [await first_octet(address, port, socks) for _ in range(count)]
    held = [w for w in conns if w is not None]
    print("held %d refused %d" % (len(held), count - len(held)), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for w in held:
        w.close()


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        asyncio.run(serve(address, port, int(sys.argv[4])))
    elif mode == "linger":
        asyncio.run(linger(address, port))
    elif mode == "hold":
        asyncio.run(hold(address, port, int(sys.argv[4]), int(sys.argv[5])))
    elif mode == "probe":
        asyncio.run(probe(address, port, int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
