#!/usr/bin/env python3
"""Concurrent tunnels for bench/soak.sh: opens COUNT local connections spread
over the given velnor-client forward ports (each forward leads through the
server to this script's own echo peer), keeps them all open at once, sends
BYTES random bytes both ways on each (the echo peer sends them back) and
checks every byte. Loopback only; bounded by TIMEOUT seconds.

Usage: soak_tunnels.py ECHO_PORT COUNT BYTES TIMEOUT FORWARD_PORT...
The echo peer listens on 127.0.0.1:ECHO_PORT. Prints
"tunnels opened=N verified=N failed=N peak_open=N seconds=X".
"""
import asyncio
import os
import sys
import time


async def echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    echo_port, count, size, timeout = (int(a) for a in sys.argv[1:5])
    ports = [int(p) for p in sys.argv[5:]]
    server = await asyncio.start_server(echo, "127.0.0.1", echo_port, backlog=4096)
    opened = 0
    all_open = asyncio.Event()
    state = {"open": 0, "peak": 0}

    async def one(i):
        nonlocal opened
        port = ports[i % len(ports)]
        payload = os.urandom(size)
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return False
        opened += 1
        state["open"] += 1
        state["peak"] = max(state["peak"], state["open"])
        if opened == count:
            all_open.set()
        try:
            # Every tunnel is open before any carries data: the server holds
            # all of them at once.
            await asyncio.wait_for(all_open.wait(), timeout)
            for at in range(0, size, 4096):
                writer.write(payload[at:at + 4096])
                await writer.drain()
            got = await asyncio.wait_for(reader.readexactly(size), timeout)
            return got == payload
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return False
        finally:
            state["open"] -= 1
            writer.close()

    start = time.monotonic()
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(one(i)))
        if i % 200 == 199:
            await asyncio.sleep(0.05)  # let the accept queues drain
    results = await asyncio.wait_for(asyncio.gather(*tasks), timeout)
    server.close()
    verified = sum(1 for r in results if r)
    print(f"tunnels opened={opened} verified={verified} failed={count - verified} "
          f"peak_open={state['peak']} seconds={time.monotonic() - start:.1f}")
    return 0 if verified == count else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
