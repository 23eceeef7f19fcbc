#!/usr/bin/env python3
"""Another user's load on the control API, for the API's limits.

    api_flood.py silent <address> <port>
        listens (backlog 4096), takes every connection and never answers;
        prints "listening" once bound
    api_flood.py checks <api port> <count> <body octets>
        opens <count> connections to 127.0.0.1:<api port>, each a POST
        /api/system/check_update announcing and sending <body octets> of
        body, all at once, and reads what each is answered until the server
        closes it; prints "sent" once every connection is open and its
        request handed over (or refused), then, when every one has ended,
        "status <code>: <n>" per status line seen, "closed without reply:
        <n>", "hanging: <n>" (not ended within 120 s) and every distinct
        reply body, one per line after "body: "
    api_flood.py slow <api port> <count>
        opens <count> connections that send the start of a request head and
        nothing more; prints "opened <n>", then "closed by the server: <n>"
        once the server has closed them all, or after 60 s
"""
import asyncio
import sys

TIMEOUT = 120


async def silent(address, port):
    held = []

    async def handle(reader, writer):
        held.append(writer)
        await reader.read()  # until the client gives up

    server = await asyncio.start_server(handle, address, port, backlog=4096)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


async def one_check(port, body_octets, opened):
    head = ("POST /api/system/check_update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Length: {body_octets}\r\n\r\n").encode()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    except OSError:
        opened.set_result(None)
        return b""

    async def send():
        # A server that answers without reading the body closes with it
        # unread: the rest of the body then fails to go, which is fine.
        try:
            writer.write(head)
            chunk = b"x" * 65536
            left = body_octets
            while left > 0:
                writer.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
                await writer.drain()
        except (ConnectionError, OSError):
            pass

    sender = asyncio.ensure_future(send())
    opened.set_result(None)
    reply = b""
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            reply += data
    except (ConnectionError, OSError):
        pass
    sender.cancel()
    writer.close()
    return reply


async def checks(port, count, body_octets):
    opened = [asyncio.get_running_loop().create_future() for _ in range(count)]
    tasks = [asyncio.ensure_future(asyncio.wait_for(one_check(port, body_octets, o), TIMEOUT))
             for o in opened]
    await asyncio.wait(opened)
    print("sent", flush=True)
    statuses = {}
    bodies = set()
    none = hanging = 0
    for t in tasks:
        try:
            reply = await t
        except asyncio.TimeoutError:
            hanging += 1
            continue
        if not reply:
            none += 1
            continue
        head, _, body = reply.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        statuses[status] = statuses.get(status, 0) + 1
        bodies.add(body.decode(errors="replace"))
    for status, n in sorted(statuses.items()):
        print(f"status {status}: {n}")
    print(f"closed without reply: {none}")
    print(f"hanging: {hanging}")
    for body in sorted(bodies):
        print(f"body: {body}")


async def slow(port, count):
    conns = []
    for _ in range(count):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"GET /api/status HTTP/1.1\r\nHo")
            await writer.drain()
            conns.append((reader, writer))
        except OSError:
            pass
    print(f"opened {len(conns)}", flush=True)

    async def until_closed(reader):
        try:
            await reader.read()
        except (ConnectionError, OSError):
            pass

    await asyncio.wait([asyncio.ensure_future(until_closed(r)) for r, _ in conns], timeout=60)
    closed = sum(1 for r, _ in conns if r.at_eof() or r.exception() is not None)
    print(f"closed by the server: {closed}", flush=True)


def main():
    what = sys.argv[1]
    if what == "silent":
        asyncio.run(silent(sys.argv[2], int(sys.argv[3])))
    elif what == "checks":
        asyncio.run(checks(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
    elif what == "slow":
        asyncio.run(slow(int(sys.argv[2]), int(sys.argv[3])))
    else:
        sys.exit(f"unknown command {what}")


if __name__ == "__main__":
    main()
