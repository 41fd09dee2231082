#!/usr/bin/env python3
"""Simulated viewers of one channel for a fixed time, one connection each.

  clients.py HOST PORT ID live N SECONDS   continuous MPEG-TS readers
  clients.py HOST PORT ID hls N SECONDS    HLS players: the playlist every
                                           2 s, each new segment once

Prints one line: viewers, bytes received, segments (HLS) and errors (a
connection refused, dropped or answered with anything but 200)."""
import asyncio
import sys
import time


async def read_head(reader):
    status = await reader.readline()
    if not status:
        raise ConnectionError("closed")
    code = int(status.split()[1])
    headers = {}
    while True:
        line = await reader.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return code, headers


async def live(host, port, cid, until, stats):
    try:
        reader, writer = await asyncio.open_connection(host, port)
        writer.write(f"GET /streams/{cid}/live.ts HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        code, _ = await read_head(reader)
        if code != 200:
            raise ConnectionError(f"status {code}")
        while time.monotonic() < until:
            data = await asyncio.wait_for(reader.read(256 * 1024), max(0.1, until - time.monotonic()))
            if not data:
                raise ConnectionError("ended")
            stats["bytes"] += len(data)
    except asyncio.TimeoutError:
        pass
    except (OSError, ConnectionError, ValueError):
        stats["errors"] += 1
        return
    writer.close()


async def fetch(reader, writer, host, path, stats):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    await writer.drain()
    code, headers = await read_head(reader)
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    if code != 200:
        raise ConnectionError(f"status {code}")
    stats["bytes"] += len(body)
    return body


async def hls(host, port, cid, until, stats):
    seen = set()
    try:
        reader, writer = await asyncio.open_connection(host, port)
        while time.monotonic() < until:
            playlist = (await fetch(reader, writer, host, f"/streams/{cid}/index.m3u8", stats)).decode()
            names = [l for l in playlist.split("\n") if l.endswith(".ts")]
            # A player joining starts three segments from the end.
            fresh = [n for n in (names[-3:] if not seen else names) if n not in seen]
            for name in fresh:
                await fetch(reader, writer, host, f"/streams/{cid}/{name}", stats)
                seen.add(name)
                stats["segments"] += 1
            await asyncio.sleep(2.0)
    except (OSError, ConnectionError, ValueError, asyncio.IncompleteReadError):
        stats["errors"] += 1
        return
    writer.close()


async def main():
    host, port, cid, mode, n, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), float(
        sys.argv[6])
    stats = {"bytes": 0, "segments": 0, "errors": 0}
    until = time.monotonic() + seconds
    run = live if mode == "live" else hls
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(run(host, port, cid, until, stats)))
        if i % 50 == 49:
            await asyncio.sleep(0.2)
    await asyncio.gather(*tasks)
    print(f"viewers={n} bytes={stats['bytes']} segments={stats['segments']} errors={stats['errors']}")


asyncio.run(main())
