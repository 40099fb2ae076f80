#!/usr/bin/env python3
"""A TCP relay that holds every chunk for a fixed time in each direction.

    delay_relay.py --delay-ms D LISTEN=TARGET [LISTEN=TARGET ...]

LISTEN and TARGET are HOST:PORT. Each accepted connection is relayed to its TARGET; bytes going
either way are delivered D ms after they arrived, in order, and an end of stream is passed on
D ms late too. It stands in for a delayed link where the kernel has no netem: every round trip
through the relay costs 2 D (the TCP handshake with the relay itself does not). Prints READY
once every listener is bound.
"""

import argparse
import asyncio
import sys


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
        raise


async def relay(client_reader, client_writer, target, delay):
    try:
        up_reader, up_writer = await asyncio.open_connection(*target)
    except OSError:
        client_writer.close()
        return
    tasks = [
        asyncio.create_task(pump(client_reader, up_writer, delay)),
        asyncio.create_task(pump(up_reader, client_writer, delay)),
    ]
    # One failed direction ends both; a clean end of one waits for the other.
    done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    for t in pending:
        t.cancel()
    for w in (client_writer, up_writer):
        w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("pairs", nargs="+", metavar="LISTEN=TARGET")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    servers = []
    for pair in args.pairs:
        listen, _, target = pair.partition("=")
        host, port = host_port(listen)
        dest = host_port(target)
        servers.append(
            await asyncio.start_server(
                lambda r, w, dest=dest: relay(r, w, dest, delay), host, port, backlog=1024
            )
        )
    print("READY", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
