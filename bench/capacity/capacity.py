#!/usr/bin/env python3
"""Drives one capacity run against a running service (started by ./run).

Adds channels level by level, holds each level, and measures from the
outside: the media each channel writes per second of wall time (new
playlist entries read from the stream folders), the CPU of the service and
of its encoders (/proc), the playlist latency a player sees, and what the
service itself says (watchdog restarts, files marked bad, the overload
verdict, activity events).

  capacity.py BASE_URL DATA_DIR SERVICE_PID PASSWORD MEDIA_FILE... \
      (COPY_LEVELS, TRANSCODE_LEVELS, HOLD, WARMUP from the environment)
"""
import http.client
import http.cookiejar
import json
import os
import random
import statistics
import sys
import threading
import time
import urllib.parse
import urllib.request

HZ = os.sysconf("SC_CLK_TCK")
PLAYLIST_POLL = 2.0   # seconds between reads of every channel's playlist
DASHBOARD_POLL = 5.0  # dashboard (overload verdict) and /metrics
CHANNELS_POLL = 10.0  # channel states and activity events
PROBE_RATE = 20.0     # playlist requests per second from the latency prober
# Events that say nothing about capacity.
ROUTINE_EVENTS = {"start", "stop", "channel_save", "channel_delete"}


def note(msg):
    print(msg, file=sys.stderr, flush=True)


class Api:
    """The service's JSON API with one administrator session."""

    def __init__(self, base, password):
        self.base = base
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.csrf = ""
        self.csrf = self.call("POST", "/api/login", {"username": "admin", "password": password})["csrf"]

    def call(self, method, path, body=None, timeout=60):
        """The decoded answer; a GET that fails is tried twice more, since
        an overloaded host is what this run looks for."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        if self.csrf:
            req.add_header("X-CSRF-Token", self.csrf)
        return retried(method, lambda: json.loads(body_of(self.opener.open(req, timeout=timeout)) or b"null"))

    def metric(self, name):
        """One unlabelled sample of /metrics (public while M3U is on)."""
        text = retried("GET", lambda: body_of(urllib.request.urlopen(self.base + "/metrics", timeout=30)).decode())
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return 0.0


def body_of(response):
    with response:
        return response.read()


def retried(method, fetch):
    for attempt in range(3 if method == "GET" else 1):
        try:
            return fetch()
        except OSError:
            if attempt == 2 or method != "GET":
                raise
            time.sleep(1)


# ---------------------------------------------------------------- /proc


def proc_stat(pid):
    """(ppid, utime+stime, cutime+cstime, comm) in clock ticks, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    rest = text[text.rindex(")") + 2:].split()
    # rest[0] is field 3 (state): field n is rest[n - 3].
    return int(rest[1]), int(rest[11]) + int(rest[12]), int(rest[13]) + int(rest[14]), comm


def children(pid):
    """{child pid: (utime+stime, comm)} of every process whose parent is pid."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        st = proc_stat(name)
        if st and st[0] == pid:
            out[int(name)] = (st[1], st[3])
    return out


def status_field(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class CpuMark:
    """The service's own CPU and its children's at one instant. Encoders are
    the service's children: the reaped ones are in its cutime+cstime, the
    live ones in their own stat, so the difference of two marks counts an
    encoder that ended in between exactly once."""

    def __init__(self, pid):
        st = proc_stat(pid)
        self.at = time.monotonic()
        self.own = st[1]
        self.reaped = st[2]
        self.live = sum(ticks for ticks, _ in children(pid).values())

    def since(self, before):
        wall = self.at - before.at
        service = (self.own - before.own) / HZ / wall * 100
        encoders = ((self.reaped - before.reaped) + (self.live - before.live)) / HZ / wall * 100
        return service, encoders


# ---------------------------------------------------------------- playlists


def playlist_entries(path):
    """[(segment name, seconds)] of an HLS media playlist, [] if unreadable."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    out, pending = [], None
    for line in lines:
        line = line.strip()
        if line.startswith("#EXTINF:"):
            try:
                pending = float(line[8:].split(",")[0])
            except ValueError:
                pending = None
        elif line and not line.startswith("#"):
            if pending is not None:
                out.append((line, pending))
            pending = None
    return out


class MediaClock:
    """Seconds of media each channel published: the durations of playlist
    entries seen for the first time. The playlist is a sliding window of
    eight entries and segment names never repeat, so remembering the names
    of the last read is enough."""

    def __init__(self, data):
        self.data = data
        self.seen = {}   # channel id -> names in its last playlist
        self.media = {}  # channel id -> seconds of new entries since reset()

    def poll(self, ids):
        for cid in ids:
            entries = playlist_entries(os.path.join(self.data, "streams", str(cid), "index.m3u8"))
            if not entries:
                continue
            before = self.seen.get(cid, set())
            self.media[cid] = self.media.get(cid, 0.0) + sum(d for n, d in entries if n not in before)
            self.seen[cid] = {n for n, _ in entries}

    def reset(self, ids):
        self.poll(ids)
        self.media = {cid: 0.0 for cid in ids}

    def forget(self, ids):
        for cid in ids:
            self.seen.pop(cid, None)
            self.media.pop(cid, None)


# ---------------------------------------------------------------- prober


class Prober(threading.Thread):
    """Fetches a random running channel's index.m3u8 PROBE_RATE times a
    second, each on a new connection, as a player's reload would; latencies
    are kept only while recording."""

    def __init__(self, host, port):
        super().__init__(daemon=True)
        self.host, self.port = host, port
        self.ids = []
        self.samples = None
        self.errors = 0
        self.stopping = threading.Event()

    def run(self):
        next_at = time.monotonic()
        while not self.stopping.is_set():
            next_at += 1 / PROBE_RATE
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()  # fell behind: no burst to catch up
            ids = self.ids
            if not ids:
                continue
            cid = random.choice(ids)
            t0 = time.monotonic()
            ok = False
            try:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
                conn.request("GET", f"/streams/{cid}/index.m3u8")
                r = conn.getresponse()
                r.read()
                ok = r.status == 200
                conn.close()
            except OSError:
                pass
            ms = (time.monotonic() - t0) * 1000
            samples = self.samples
            if samples is not None:
                if ok:
                    samples.append(ms)
                else:
                    self.errors += 1


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1)]


# ---------------------------------------------------------------- run


class Run:
    def __init__(self, base, data, pid, password, media):
        self.api = Api(base, password)
        self.data = data
        self.pid = pid
        self.media = media
        self.hold = float(os.environ.get("HOLD", "300"))
        self.warmup = float(os.environ.get("WARMUP", "30"))
        self.clock = MediaClock(data)
        u = urllib.parse.urlsplit(base)
        self.prober = Prober(u.hostname, u.port)
        self.prober.start()
        self.running = []  # ids of the channels this run started
        self.made = 0
        self.seen_events = set()

    # --- observations

    def states(self):
        """{channel id: runtime state} of the channels this run started."""
        by_id = {c["id"]: c.get("runtime", {}).get("state", "") for c in self.api.call("GET", "/api/channels")}
        return {cid: by_id.get(cid, "") for cid in self.running}

    def dashboard(self):
        return self.api.call("GET", "/api/dashboard", timeout=30)

    def new_events(self, since):
        """Activity events at or after `since` (RFC 3339 text) not seen
        before, routine ones left out."""
        out = []
        for e in reversed(self.api.call("GET", "/api/events")):
            key = (e["at"], e["channel_id"], e["kind"], e["message"])
            if e["at"] < since or key in self.seen_events:
                continue
            self.seen_events.add(key)
            if e["kind"] not in ROUTINE_EVENTS:
                out.append(e)
        return out

    # --- actions

    def add_channels(self, mode, n):
        for _ in range(n):
            k = self.made % len(self.media)
            self.made += 1
            order = self.media[k:] + self.media[:k]
            c = self.api.call("POST", "/api/channels", {
                "name": f"Capacidad {mode} {self.made}", "mode": mode,
                "videos": [{"path": p} for p in order]})
            self.api.call("POST", f"/api/channels/{c['id']}/start")
            self.running.append(c["id"])
        self.prober.ids = list(self.running)

    def stop_all(self):
        for cid in self.running:
            self.api.call("POST", f"/api/channels/{cid}/stop")
        self.clock.forget(self.running)
        self.running = []
        self.prober.ids = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(c == "ffmpeg" for _, c in children(self.pid).values()):
            time.sleep(1)

    def wait_sound(self, limit=180):
        """Waits for the overload verdict to clear (it holds for a minute
        after the host recovers), so the next phase starts from a sound
        host. Returns the seconds waited."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit and self.dashboard().get("overload"):
            time.sleep(DASHBOARD_POLL)
        return time.monotonic() - t0

    # --- one level

    def level(self, mode, target):
        t_level = time.monotonic()
        since = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - 1))
        restarts0 = self.api.metric("tivel_watchdog_restarts_total")
        bad0 = self.dashboard().get("bad_files", 0)
        overload_at = None
        behind_max = 0
        events = []

        def look(dash):
            nonlocal overload_at, behind_max
            if dash.get("overload") and overload_at is None:
                overload_at = time.monotonic() - t_level
            behind_max = max(behind_max, int(dash.get("channels_behind", 0)))

        note(f"{mode} {target}: adding {target - len(self.running)} channels")
        self.add_channels(mode, target - len(self.running))
        t_started = time.monotonic()
        note(f"{mode} {target}: channels saved and started in {t_started - t_level:.0f} s")
        # Warm-up: at least WARMUP seconds after the last start, longer (up
        # to three times that) while some channel has not been LIVE yet. A
        # channel is STANDBY again for a few seconds after every change of
        # file, so "all LIVE at once" is not the test.
        api_errors = 0
        ever_live = set()
        while True:
            time.sleep(DASHBOARD_POLL)
            waited = time.monotonic() - t_started
            try:
                look(self.dashboard())
                ever_live |= {cid for cid, st in self.states().items() if st == "LIVE"}
            except OSError:
                api_errors += 1
            if waited >= 3 * self.warmup or (waited >= self.warmup and len(ever_live) == len(self.running)):
                break
        if len(ever_live) < len(self.running):
            note(f"{mode} {target}: {len(self.running) - len(ever_live)} channels never LIVE in the warm-up")

        note(f"{mode} {target}: holding {self.hold:.0f} s")
        ids = list(self.running)
        self.clock.reset(ids)
        self.prober.errors = 0
        self.prober.samples = []
        cpu0 = CpuMark(self.pid)
        t0 = time.monotonic()
        other_max = 0
        next_dash = next_chan = t0
        while True:
            now = time.monotonic()
            if now - t0 >= self.hold:
                break
            self.clock.poll(ids)
            try:
                if now >= next_dash:
                    next_dash += DASHBOARD_POLL
                    look(self.dashboard())
                if now >= next_chan:
                    next_chan += CHANNELS_POLL
                    states = self.states().values()
                    other_max = max(other_max, sum(st not in ("LIVE", "STANDBY") for st in states))
                    events += self.new_events(since)
            except OSError:
                api_errors += 1
            time.sleep(max(0.0, min(PLAYLIST_POLL, t0 + self.hold - time.monotonic())))
        self.clock.poll(ids)
        cpu1 = CpuMark(self.pid)
        wall = time.monotonic() - t0
        latencies, self.prober.samples = self.prober.samples, None
        probe_errors = self.prober.errors

        dash = self.dashboard()
        look(dash)
        states = {}
        for st in self.states().values():
            states[st or "none"] = states.get(st or "none", 0) + 1
        live, standby = states.get("LIVE", 0), states.get("STANDBY", 0)
        other_max = max(other_max, len(ids) - live - standby)
        events += self.new_events(since)
        restarts = self.api.metric("tivel_watchdog_restarts_total") - restarts0
        bad = dash.get("bad_files", 0) - bad0
        pace = [self.clock.media.get(cid, 0.0) / wall for cid in ids]
        service, encoders = cpu1.since(cpu0)
        with open("/proc/loadavg") as f:
            load1 = float(f.read().split()[0])
        n = len(ids)
        overload = "no"
        if overload_at is not None:
            overload = f"{'yes' if dash.get('overload') else 'was'} @{overload_at:.0f}s"
        row = (mode, n, f"{live}/{standby}", other_max, int(restarts), int(bad), min(pace), statistics.median(pace),
               service / n, encoders / n, encoders, load1, percentile(latencies, 99), overload,
               f"{dash.get('channels_behind', 0)}({behind_max})")
        print(ROW.format(*row), flush=True)

        # Profile of the processes at the end of the hold.
        kids = [p for p, (_, comm) in children(self.pid).items() if comm == "ffmpeg"]
        pss = [v for v in (pss_kib(p) for p in kids) if v is not None]
        threads = [v for v in (status_field(p, "Threads") for p in kids) if v is not None]
        print(f"      profile: service {status_field(self.pid, 'Threads')} threads, "
              f"{len(os.listdir(f'/proc/{self.pid}/fd'))} fds, "
              f"RSS {status_field(self.pid, 'VmRSS') / 1024:.1f} MiB; {len(kids)} encoders: "
              f"PSS {statistics.mean(pss) / 1024 if pss else 0:.1f} MiB, "
              f"{statistics.mean(threads) if threads else 0:.1f} threads each; "
              f"prober {len(latencies)} ok, {probe_errors} failed (p50 {percentile(latencies, 50):.1f} ms)"
              + (f"; {api_errors} API polls failed" if api_errors else ""), flush=True)
        kinds = {}
        for e in events:
            kinds[e["kind"]] = kinds.get(e["kind"], 0) + 1
        if len(states) > 2 or other_max:
            print("      states at the end: " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())), flush=True)
        if kinds:
            print("      events: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())), flush=True)
        if dash.get("overload"):
            print(f"      overload: {dash['overload']}", flush=True)


HEADER = "{:<9} {:>5} {:>8} {:>5} {:>8} {:>4} {:>7} {:>7} {:>7} {:>7} {:>8} {:>6} {:>7} {:>9} {:>11}"
ROW = ("{:<9} {:>5} {:>8} {:>5} {:>8} {:>4} {:>7.3f} {:>7.3f} {:>7.2f} {:>7.1f} {:>8.1f} {:>6.2f} {:>7.1f} {:>9} "
       "{:>11}")


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    base, data, pid, password = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    run = Run(base, data, pid, password, sys.argv[5:])
    copy_levels = [int(x) for x in os.environ.get("COPY_LEVELS", "25 50 100 150").split()]
    transcode_levels = [int(x) for x in os.environ.get("TRANSCODE_LEVELS", "1 2 3 4").split()]
    print(f"hold {run.hold:.0f} s per level after a warm-up of at least {run.warmup:.0f} s; "
          f"{os.cpu_count()} processors; CPU figures are % of one core")
    print(HEADER.format("mode", "chans", "LIVE/SB", "other", "restarts", "bad", "m/w min", "m/w med",
                        "svc%/ch", "enc%/ch", "enc% all", "load1", "p99 ms", "overload", "behind(max)"),
          flush=True)
    for phase, levels in (("copy", copy_levels), ("transcode", transcode_levels)):
        if not levels:
            continue
        if run.running:
            note("stopping every channel")
            run.stop_all()
            waited = run.wait_sound()
            if waited >= DASHBOARD_POLL:
                note(f"waited {waited:.0f} s for the overload verdict to clear")
        for target in levels:
            if target <= len(run.running):
                note(f"{phase} {target}: not above the previous level, skipped")
                continue
            run.level(phase, target)
    if run.running:
        note("stopping every channel")
        run.stop_all()
    run.prober.stopping.set()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
