#!/usr/bin/env python3
"""Simulated HLS players: each keeps one keep-alive connection and fetches
the playlist and one segment every period. A player is starved when one of
its cycles fails or does not finish within the period. Prints the counts and
the 99th percentile of single fetches."""
import asyncio
import sys
import time


async def fetch(reader, writer, host, path):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    await writer.drain()
    status = await reader.readline()
    if not status:
        raise ConnectionError("closed")
    code = int(status.split()[1])
    length = 0
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    await reader.readexactly(length)
    return code


async def player(host, port, playlist, segment, period, until, stats):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        stats["connect_errors"] += 1
        stats["starved"] += 1
        return
    starved = False
    while time.monotonic() < until:
        start = time.monotonic()
        try:
            ok = True
            for path in (playlist, segment):
                began = time.monotonic()
                ok = ok and await fetch(reader, writer, host, path) == 200
                stats["latencies"].append(time.monotonic() - began)
        except (OSError, ConnectionError, asyncio.IncompleteReadError, ValueError):
            ok = False
        took = time.monotonic() - start
        stats["cycles"] += 1
        stats["worst"] = max(stats["worst"], took)
        if not ok or took > period:
            starved = True
            if not ok:
                stats["errors"] += 1
                break
        await asyncio.sleep(max(0.0, period - took))
    stats["starved"] += int(starved)
    writer.close()


async def main():
    host, port, playlist, segment, players, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(
        sys.argv[5]), float(sys.argv[6])
    period = 4.0
    stats = {"cycles": 0, "errors": 0, "starved": 0, "connect_errors": 0, "worst": 0.0, "latencies": []}
    until = time.monotonic() + seconds
    tasks = []
    for i in range(players):
        tasks.append(asyncio.create_task(player(host, port, playlist, segment, period, until, stats)))
        if i % 50 == 49:
            await asyncio.sleep(period / (players / 50))  # spread the starts over one period
    await asyncio.gather(*tasks)
    lat = sorted(stats["latencies"])
    p99 = lat[int(len(lat) * 0.99)] * 1000 if lat else float("nan")
    print(f"players={players} cycles={stats['cycles']} starved={stats['starved']} errors={stats['errors']} "
          f"connect_errors={stats['connect_errors']} p99={p99:.2f}ms worst_cycle={stats['worst']:.2f}s")


asyncio.run(main())
