#!/usr/bin/env python3
"""Holds idle and slow connections against a service from a few loopback
addresses, probes it with fresh clients meanwhile, then lets go and watches
the service's descriptors and memory come back.

  hold.py PORT PID [--connections N] [--addresses K] [--probes P] [--settle S]

Half the held connections are keep-alive connections that were answered once
and then stay idle (a request every 30 s keeps them from timing out); the
other half are slow: they send a header a byte at a time and start again
when the service closes them. A probe is a new connection from another
address asking for the playlist; it counts when the answer is 200 within
one second. Prints one line of key=value figures.
"""
import argparse
import asyncio
import os
import socket
import time

PLAYLIST = b"GET /streams/1/index.m3u8 HTTP/1.1\r\nHost: bench\r\n\r\n"


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


# The service's own memory: resident pages that are not a file's. Pages of
# the program and its libraries that the burst touched for the first time
# stay resident as the page cache allows, but they are no memory the
# service holds, so memory "back to baseline" is judged by this one.
def anon_kb(pid):
    return status_kb(pid, "RssAnon")


async def read_answer(reader, timeout):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if length:
        await asyncio.wait_for(reader.readexactly(length), timeout)
    return status


async def idle_client(port, source, stop, held):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(1)
            continue
        held[0] += 1
        try:
            while not stop.is_set():
                writer.write(PLAYLIST)
                await writer.drain()
                await read_answer(reader, 30)
                try:
                    await asyncio.wait_for(stop.wait(), 30)
                except asyncio.TimeoutError:
                    pass
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
            pass
        finally:
            held[0] -= 1
            writer.close()
        await asyncio.sleep(0.5)


async def slow_client(port, source, stop, held):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(1)
            continue
        held[0] += 1
        try:
            for byte in PLAYLIST[:-4]:
                if stop.is_set() or reader.at_eof():
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    await asyncio.wait_for(stop.wait(), 1)
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        finally:
            held[0] -= 1
            writer.close()
        await asyncio.sleep(0.2)


def probe(port):
    """One fresh client on a thread of its own, so that the holders' event
    loop does not add its own lag to the figure."""
    start = time.monotonic()
    ok = False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1, source_address=("127.0.0.200", 0)) as s:
            s.sendall(PLAYLIST)
            data = b""
            while b"\r\n\r\n" not in data:
                s.settimeout(max(0.001, 1 - (time.monotonic() - start)))
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            ok = data.startswith(b"HTTP/1.1 200 ")
    except OSError:
        ok = False
    took = time.monotonic() - start
    return ok and took <= 1, took


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("pid", type=int)
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--addresses", type=int, default=8)
    ap.add_argument("--probes", type=int, default=100)
    ap.add_argument("--settle", type=float, default=60)
    a = ap.parse_args()
    base_fds, base_rss, base_anon = fds(a.pid), rss_kb(a.pid), anon_kb(a.pid)
    stop = asyncio.Event()
    held = [0]
    tasks = []
    for i in range(a.connections):
        source = f"127.0.0.{2 + i % a.addresses}"
        body = idle_client if i % 2 == 0 else slow_client
        tasks.append(asyncio.create_task(body(a.port, source, stop, held)))
        if i % 500 == 499:
            await asyncio.sleep(0.05)
    await asyncio.sleep(5)  # every client is connected or refused by now
    peak_fds, peak_rss, peak_held = fds(a.pid), rss_kb(a.pid), held[0]
    peak_anon = anon_kb(a.pid)
    ok, worst = 0, 0.0
    for _ in range(a.probes):
        good, took = await asyncio.to_thread(probe, a.port)
        ok += good
        worst = max(worst, took)
        peak_fds, peak_rss = max(peak_fds, fds(a.pid)), max(peak_rss, rss_kb(a.pid))
        peak_anon = max(peak_anon, anon_kb(a.pid))
        await asyncio.sleep(0.2)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    # Back to where it started: descriptors within a few, the service's own
    # memory within 25 %.
    settled = None
    start = time.monotonic()
    while time.monotonic() - start < a.settle:
        if fds(a.pid) <= base_fds + 4 and anon_kb(a.pid) <= base_anon * 1.25 + 4096:
            settled = time.monotonic() - start
            break
        await asyncio.sleep(1)
    print(f"held={peak_held} probes_ok={ok}/{a.probes} worst_probe_s={worst:.3f} "
          f"fds={base_fds}->{peak_fds}->{fds(a.pid)} rss_kb={base_rss}->{peak_rss}->{rss_kb(a.pid)} "
          f"anon_kb={base_anon}->{peak_anon}->{anon_kb(a.pid)} "
          f"settled_s={'never' if settled is None else f'{settled:.0f}'}")


asyncio.run(main())
