#!/usr/bin/env python3
"""Stands in for a long link where netem is not available: a TCP proxy on
127.0.0.1 that delays every byte by DELAY_MS in each direction (so a round
trip gains twice that), holding at most LIMIT_MIB per direction in flight.

    delayproxy.py LISTEN_PORT TARGET_PORT DELAY_MS [LIMIT_MIB]
Prints "ready" once it listens; runs until killed.
"""
import asyncio
import sys
import time

LISTEN, TARGET, DELAY = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
LIMIT = int(sys.argv[4] if len(sys.argv) > 4 else 64) << 20


async def pipe(reader, writer):
    q = asyncio.Queue()
    held = 0
    room = asyncio.Condition()

    async def take():
        nonlocal held
        while True:
            async with room:
                await room.wait_for(lambda: held < LIMIT)
            data = await reader.read(1 << 20)
            held += len(data)
            q.put_nowait((time.monotonic() + DELAY, data))
            if not data:
                return

    async def give():
        nonlocal held
        while True:
            due, data = await q.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()
            held -= len(data)
            async with room:
                room.notify_all()

    try:
        await asyncio.gather(take(), give())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def serve(r, w):
    try:
        tr, tw = await asyncio.open_connection("127.0.0.1", TARGET)
    except OSError:
        w.close()
        return
    await asyncio.gather(pipe(r, tw), pipe(tr, w))


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", LISTEN)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
