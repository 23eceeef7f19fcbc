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
    slow_reader.py paced <address> <port> <stop file>
        sends each connection 4096 octets of the pattern every 50 ms until
        <stop file> exists, whatever the client does, then closes it;
        prints "sent <n>" for each
    slow_reader.py download <address> <port>
        opens one connection, ends its own side at once (half-closed), prints
        "started" at the first octet and reads to the end; prints "got <n>
        pattern ok|bad end eof|reset|error"
    slow_reader.py flood <address> <port> <count>
        opens <count> connections at once, then closes them all; prints
        "opened <o> failed <f>"
    slow_reader.py probe <address> <port> <count>
        opens <count> connections to a server that sends at once (serve),
        and tells the ones that get its first octet (held) from those that
        are reset or closed before it (refused); prints "held <h> refused
        <r>", keeps the held ones without reading more until standard input
        has a line or ends, then closes them
    slow_reader.py probe <address> <port> <count> <proxy address> <proxy port>
    slow_reader.py probe <address> <port> <count> <proxy address>:<proxy port>
        the same through a SOCKS5 proxy (no authentication, CONNECT to the
        address): refused also when the proxy closes or refuses the request
"""
import asyncio
import os
import socket
import sys

PERIOD = 251
CHUNK = 65536
PATTERN = bytes(i % PERIOD for i in range(CHUNK + PERIOD))
PACE = 4096
LINGERING = []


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
        # (Kept where the collector sees it too: a task that waits on
        # nothing anyone holds is collected, and its connection closed.)
        LINGERING.append((writer, asyncio.current_task()))
        await asyncio.Event().wait()

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    async with server:
        await server.serve_forever()


async def paced(address, port, stop):
    async def handle(reader, writer):
        sent = 0
        try:
            while not os.path.exists(stop):
                writer.write(piece(sent, PACE))
                await writer.drain()
                sent += PACE
                await asyncio.sleep(0.05)
        except ConnectionError:
            pass
        print("sent %d" % sent, flush=True)
        writer.close()

    server = await asyncio.start_server(handle, address, port)
    async with server:
        await server.serve_forever()


async def download(address, port):
    reader, writer = await asyncio.open_connection(address, port)
    writer.write_eof()
    got, ok, end = 0, True, "eof"
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            if got == 0:
                print("started", flush=True)
            ok = ok and data == piece(got, len(data))
            got += len(data)
    except ConnectionResetError:
        end = "reset"
    except OSError:
        end = "error"
    print("got %d pattern %s end %s" % (got, "ok" if ok else "bad", end), flush=True)
    writer.close()


async def flood(address, port, count):
    async def one():
        try:
            return (await asyncio.open_connection(address, port))[1]
        except OSError:
            return None

    conns = await asyncio.gather(*(one() for _ in range(count)))
    opened = [w for w in conns if w is not None]
    for w in opened:
        w.close()
    print("opened %d failed %d" % (len(opened), count - len(opened)), flush=True)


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


async def socks_connect(reader, writer, address, port):
    """Asks the SOCKS5 proxy on the connection for address:port; whether
    it succeeded."""
    try:
        writer.write(b"\x05\x01\x00")
        await writer.drain()
        if await reader.readexactly(2) != b"\x05\x00":
            return False
        writer.write(b"\x05\x01\x00\x01" + socket.inet_aton(address) + port.to_bytes(2, "big"))
        await writer.drain()
        return (await reader.readexactly(10))[1] == 0
    except (OSError, asyncio.IncompleteReadError):
        return False


async def first_octet(address, port, proxy=None):
    """The connection when the server's first octet arrives; None when it
    was refused (reset or closed first)."""
    try:
        reader, writer = await asyncio.open_connection(*(proxy or (address, port)))
    except OSError:
        return None
    try:
        if (proxy is None or await socks_connect(reader, writer, address, port)) and await reader.read(1):
            return writer
    except OSError:
        pass
    writer.close()
    return None


async def probe(address, port, count, proxy=None):
    conns = [await first_octet(address, port, proxy) for _ in range(count)]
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
    elif mode == "paced":
        asyncio.run(paced(address, port, sys.argv[4]))
    elif mode == "download":
        asyncio.run(download(address, port))
    elif mode == "flood":
        asyncio.run(flood(address, port, int(sys.argv[4])))
    elif mode == "probe":
        if len(sys.argv) > 6:
            proxy = (sys.argv[5], int(sys.argv[6]))
        elif len(sys.argv) > 5:
            host, proxy_port = sys.argv[5].rsplit(":", 1)
            proxy = (host, int(proxy_port))
        else:
            proxy = None
        asyncio.run(probe(address, port, int(sys.argv[4]), proxy))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
