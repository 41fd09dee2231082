#!/usr/bin/env python3
"""Drives one on-demand run against a running service (started by
../capacity/run with DRIVER pointing here).

Creates CHANNELS transcode channels that run on demand, starts them all
(they fall asleep), then in each of ROUNDS rounds two viewers tune into two
sleeping channels at once and watch them HOLD seconds as a player would
(the playlist every half second, every new segment fetched), then leave
and the channels fall asleep again.

  ondemand.py BASE_URL DATA_DIR SERVICE_PID PASSWORD MEDIA_FILE...
"""
import os
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "capacity"))
from capacity import Api, children, note  # noqa: E402

POLL = 0.5  # a player's playlist reloads, faster than any real one


def entries_of(text):
    """[(segment name, seconds)] of a media playlist's text."""
    out, pending = [], None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("#EXTINF:"):
            pending = float(line[8:].split(",")[0])
        elif line and not line.startswith("#") and pending is not None:
            out.append((line, pending))
            pending = None
    return out


class Viewer(threading.Thread):
    """A player on one channel for `hold` seconds."""

    def __init__(self, base, cid, hold):
        super().__init__(daemon=True)
        self.url = f"{base}/streams/{cid}/"
        self.cid = cid
        self.hold = hold
        self.wake = None       # seconds from the first request to a playable playlist
        self.first = None      # (time, name) of the first segment seen
        self.last = None       # time the newest segment was first seen
        self.media = 0.0       # seconds of the segments seen after the first
        self.errors = []

    def get(self, name, timeout=30):
        with urllib.request.urlopen(self.url + name, timeout=timeout) as r:
            return r.read()

    def run(self):
        seen = set()
        asked = time.monotonic()
        end = asked + self.hold
        while time.monotonic() < end:
            try:
                text = self.get("index.m3u8").decode()
            except (OSError, urllib.error.HTTPError) as e:
                self.errors.append(str(e))
                time.sleep(POLL)
                continue
            now = time.monotonic()
            entries = entries_of(text)
            if entries and self.wake is None:
                self.wake = now - asked
            for name, seconds in entries:
                if name in seen:
                    continue
                seen.add(name)
                if self.first is None:
                    self.first = (now, name)
                else:
                    self.media += seconds
                    self.last = now
                try:
                    self.get(name)
                except (OSError, urllib.error.HTTPError) as e:
                    self.errors.append(f"{name}: {e}")
            time.sleep(POLL)

    def pace(self):
        if self.first is None or self.last is None or self.last <= self.first[0]:
            return float("nan")
        return self.media / (self.last - self.first[0])


def encoders(pid):
    return sum(1 for _, comm in children(pid).values() if comm == "ffmpeg")


def main():
    base, data, pid, password = sys.argv[1:5]
    media = sys.argv[5:]
    pid = int(pid)
    count = int(os.environ.get("CHANNELS", "20"))
    rounds = int(os.environ.get("ROUNDS", "4"))
    hold = float(os.environ.get("HOLD", "120"))
    idle = int(os.environ.get("IDLE", "10"))
    api = Api(base, password)
    settings = api.call("GET", "/api/settings")
    settings.update({"idle_stop_seconds": idle})
    api.call("PUT", "/api/settings", settings)

    ids = []
    for i in range(count):
        order = media[i % len(media):] + media[:i % len(media)]
        c = api.call("POST", "/api/channels", {
            "name": f"A demanda {i + 1}", "mode": "transcode", "playout": "on_demand",
            "videos": [{"path": p} for p in order]})
        api.call("POST", f"/api/channels/{c['id']}/start")
        ids.append(c["id"])

    def states():
        by_id = {c["id"]: c["runtime"]["state"] for c in api.call("GET", "/api/channels")}
        return [by_id.get(cid, "") for cid in ids]

    def wait_asleep(limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if all(s == "SLEEPING" for s in states()) and encoders(pid) == 0:
                return True
            time.sleep(0.5)
        return False

    if not wait_asleep(60):
        note(f"not every channel fell asleep: {states()}")
        return 1
    note(f"{count} on-demand transcode channels started and asleep, holding {encoders(pid)} encoders")

    print(f"{'round':>5} {'channel':>7} {'wake s':>7} {'m/w':>6} {'encoders':>8} {'asleep':>6}  errors")
    wakes, paces = [], []
    for r in range(rounds):
        pair = [ids[(2 * r) % count], ids[(2 * r + 1) % count]]
        viewers = [Viewer(base, cid, hold) for cid in pair]
        for v in viewers:
            v.start()
        most, asleep = 0, count
        while any(v.is_alive() for v in viewers):
            most = max(most, encoders(pid))
            asleep = min(asleep, sum(1 for s in states() if s == "SLEEPING"))
            time.sleep(1)
        for v in viewers:
            wakes.append(v.wake if v.wake is not None else float("inf"))
            paces.append(v.pace())
            print(f"{r + 1:>5} {v.cid:>7} {v.wake if v.wake is not None else float('nan'):>7.2f} {v.pace():>6.3f}"
                  f" {most:>8} {asleep:>6}  {len(v.errors)} {'; '.join(v.errors[:2])}", flush=True)
        if not wait_asleep(idle + 30):
            note(f"round {r + 1}: the channels did not fall asleep again: {states()}")
    print(f"wake: median {statistics.median(wakes):.2f} s, longest {max(wakes):.2f} s over {len(wakes)} wakes;"
          f" m/w: slowest {min(paces):.3f}, median {statistics.median(paces):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
