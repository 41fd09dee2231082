// Real players watching an HLS URL for a while, each reporting what a
// viewer would notice: segments fetched twice, playback time that stops
// growing, fatal errors. Shared by the player tests and the soak benchmark.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { ffmpeg, password, waitFor } from './harness.mjs';

export const mpvPath = '/usr/bin/mpv';
export const streamlinkPath = '/usr/bin/streamlink';
export const gstLaunchPath = '/usr/bin/gst-launch-1.0';
export const ffprobe = '/opt/tivel-247/bin/ffprobe';

// Encodes `file` from the given inputs and options (lavfi sources).
export function makeFile(file, args) {
  const r = spawnSync(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-y', ...args, file], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`ffmpeg failed for ${file}: ${r.stderr}`);
}

// Three files of one shape (640x360 H.264 with a key frame every `gop`
// frames, stereo AAC at 48 kHz) that differ in their tone, `seconds` long
// each, in the service's media folder; their paths.
export function makeAlikeFiles(service, seconds, gop = 50) {
  const files = [];
  for (const [i, tone] of [[1, 440], [2, 550], [3, 660]]) {
    const file = path.join(service.media, `parte ${i}.mp4`);
    makeFile(file, ['-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=25:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=48000`,
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', String(gop), '-c:a', 'aac', '-shortest']);
    files.push(file);
  }
  return files;
}

// A logged-in administrator's access to the API: api(method, url, body)
// answers the parsed JSON and fails the test on any status but 200.
export async function adminApi(service) {
  async function call(session, method, url, body) {
    const headers = { 'Content-Type': 'application/json' };
    if (session) Object.assign(headers, { Cookie: session.cookie, 'X-CSRF-Token': session.csrf });
    const response = await fetch(service.url + url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    assert.equal(response.status, 200, `${method} ${url}: ${text}`);
    return { response, json: text ? JSON.parse(text) : null };
  }
  const login = await call(null, 'POST', '/api/login', { username: 'admin', password });
  const session = { cookie: login.response.headers.get('set-cookie').split(';')[0], csrf: login.json.csrf };
  return async (method, url, body) => (await call(session, method, url, body)).json;
}

// A channel of `files` (absolute paths) on the running `service`, in `mode`
// (copy by default), checked every 2 seconds. A channel that plays at once
// resolves to its id once its playlist lists `listedSeconds` of media (12 by
// default, three 4-s segments: players join a stream that is already going,
// not the short segments a fresh playlist opens with; 0: as soon as it lists
// anything); an on-demand one (`playout` "on_demand", asleep after
// `idleSeconds` without viewers) once it sleeps.
export async function startChannel(service, name, files, mode = 'copy',
  { playout = 'loop', idleSeconds = 120, listedSeconds = 12 } = {}) {
  const api = await adminApi(service);
  const settings = await api('GET', '/api/settings');
  await api('PUT', '/api/settings', { ...settings, check_interval: 2, stall_seconds: 20, idle_stop_seconds: idleSeconds });
  const { id } = await api('POST', '/api/channels', { name, mode, playout, videos: files.map((p) => ({ path: p })) });
  await api('POST', `/api/channels/${id}/start`);
  if (playout === 'on_demand') {
    assert.ok(await waitFor(async () => (await channelState(api, id)) === 'SLEEPING', 20000, 250),
      `channel ${id} never slept: ${service.log()}`);
    return id;
  }
  const ready = await waitFor(async () => {
    const r = await fetch(`${service.url}/streams/${id}/index.m3u8`);
    if (!r.ok) return false;
    const durations = [...(await r.text()).matchAll(/^#EXTINF:([\d.]+),/gm)].map((m) => Number(m[1]));
    return durations.length > 0 && durations.reduce((a, b) => a + b, 0) >= listedSeconds;
  }, 40000, listedSeconds > 0 ? 250 : 50);
  assert.ok(ready, `no stream: ${service.log()}`);
  return id;
}

// The state the API reports for channel `id`.
export async function channelState(api, id) {
  const channel = (await api('GET', '/api/channels')).find((c) => c.id === id);
  return channel ? channel.runtime.state : '';
}

export const vlcPath = '/usr/bin/cvlc';

// ffmpeg as a recorder: every segment fetched once, media decoded at the
// pace of the wall clock.
export async function watchWithFfmpeg(streamUrl, seconds) {
  const started = Date.now();
  const child = spawn(ffmpeg, ['-hide_banner', '-nostdin', '-loglevel', 'verbose', '-i', streamUrl, '-f', 'null', '-'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
  const fetched = [...log.matchAll(/HLS request for url '([^']*\.ts)'/g)].map((m) => m[1]);
  const times = [...log.matchAll(/time=(\d+):(\d+):(\d+\.\d+)/g)].map((m) => Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]));
  return { fetched, decoded: times.length ? times[times.length - 1] : 0, wall: (Date.now() - started) / 1000, log };
}

// Connects to a player's control socket. The socket file appears before
// the player listens on it, so a refused connection is tried again for a
// few seconds instead of failing the watch.
async function connectControl(socket, patienceMs = 5000) {
  const until = Date.now() + patienceMs;
  for (;;) {
    const conn = net.createConnection(socket);
    try {
      await new Promise((resolve, reject) => { conn.once('connect', resolve); conn.once('error', reject); });
      return conn;
    } catch (err) {
      conn.destroy();
      if (err.code !== 'ECONNREFUSED' || Date.now() >= until) throw err;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// mpv through its JSON IPC socket: the playback time sampled twice a second.
export async function watchWithMpv(streamUrl, seconds, dir) {
  const socket = path.join(dir, `mpv-${process.pid}-${Math.random().toString(36).slice(2)}.sock`);
  const child = spawn(mpvPath, ['--no-config', '--vo=null', '--ao=null', '--really-quiet', `--input-ipc-server=${socket}`, streamUrl],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  if (!(await waitFor(() => fs.existsSync(socket), 30000))) {
    child.kill('SIGKILL');
    await exited;
    return { samples: [], stderr: stderr || 'mpv opened no control socket' };
  }
  // Whatever fails below, the player does not outlive the watch.
  try {
    const conn = await connectControl(socket);
    let buffer = '';
    const pending = [];
    conn.on('data', (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        const message = JSON.parse(line);
        if (message.request_id !== undefined) pending.shift()?.(message);
      }
    });
    let requestId = 0;
    const ask = () => new Promise((resolve) => {
      pending.push(resolve);
      conn.write(JSON.stringify({ command: ['get_property', 'playback-time'], request_id: ++requestId }) + '\n');
    });
    const samples = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      const reply = await ask();
      samples.push({ at: Date.now() / 1000, time: reply.error === 'success' ? reply.data : null });
      await new Promise((r) => setTimeout(r, 500));
    }
    conn.end();
    child.kill('SIGTERM');
    await exited;
    return { samples, stderr };
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
}

// Players that follow the stream's own timestamps (mpv, VLC) restart their
// clock at every file: each encoder starts its timestamps anew and marks
// the change with a discontinuity. Playback moves on when the time changes;
// what was played is the sum of the small forward steps.

// The longest span of wall time in which the playback time did not change,
// counted from its first change.
export function longestFreeze(samples) {
  let last = null;
  let since = null;
  let longest = 0;
  for (const { at, time } of samples) {
    if (typeof time !== 'number') continue;
    if (last === null || Math.abs(time - last) > 0.01) {
      if (last !== null) since = at;
      last = time;
      continue;
    }
    if (since !== null) longest = Math.max(longest, at - since);
  }
  return longest;
}

// Seconds of media played over the samples.
export function played(samples) {
  let last = null;
  let total = 0;
  for (const { time } of samples) {
    if (typeof time !== 'number') continue;
    if (last !== null && time > last && time - last < 5) total += time - last;
    last = time;
  }
  return total;
}

// hls.js as the panel's monitor runs it.
export async function watchWithHlsJs(context, baseUrl, streamUrl, seconds) {
  const page = await context.newPage();
  try {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(baseUrl + '/');
    await page.addScriptTag({ url: '/hls.min.js' });
    await page.evaluate((url) => {
      const video = document.createElement('video');
      video.muted = true;
      document.body.append(video);
      const player = new window.Hls({ enableWorker: false, backBufferLength: 15, maxBufferLength: 20, maxMaxBufferLength: 20 });
      window.fatal = [];
      window.mediaErrors = [];
      player.on(window.Hls.Events.ERROR, (_e, data) => { if (data.fatal) window.fatal.push(data.details); });
      // As the panel's monitor does: a frame the browser cannot decode (a
      // damaged file passed through in copy mode) stops the media element
      // until the player attaches it anew.
      video.addEventListener('error', () => {
        window.mediaErrors.push(video.error ? video.error.code : 0);
        player.recoverMediaError();
        video.play().catch(() => {});
      });
      player.loadSource(url);
      player.attachMedia(video);
      video.play().catch(() => {});
      window.video = video;
    }, streamUrl);
    const samples = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      const { time, width } = await page.evaluate(() => ({ time: window.video.currentTime, width: window.video.videoWidth }));
      samples.push({ at: Date.now() / 1000, time, width });
      await new Promise((r) => setTimeout(r, 250));
    }
    const fatal = await page.evaluate(() => window.fatal);
    const mediaErrors = await page.evaluate(() => window.mediaErrors);
    return { samples, fatal, errors, mediaErrors };
  } finally {
    await page.close();
  }
}


// VLC through its remote-control interface on a socket, twice a second:
// "get_time" (whole seconds) for the media played, and the count of audio
// buffers played ("stats") for freezes, which whole seconds blur by up to a
// second. `progress` holds that count as seconds at 48 kHz.
// VLC refuses to run as root: then it runs as the unprivileged "nobody"
// with a home and socket folder of its own.
export async function watchWithVlc(streamUrl, seconds) {
  // Not below a private test folder: "nobody" could not reach it.
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'tivel-vlc-'));
  fs.chmodSync(own, 0o777);
  const socket = path.join(own, 'rc.sock');
  const args = ['--no-video', '--aout=dummy', '--intf', 'oldrc', '--rc-fake-tty', `--rc-unix=${socket}`, streamUrl];
  const asRoot = process.getuid && process.getuid() === 0;
  const child = asRoot
    ? spawn('/usr/bin/setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', vlcPath, ...args],
      { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, HOME: own } })
    : spawn(vlcPath, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  if (!(await waitFor(() => fs.existsSync(socket), 15000))) {
    child.kill('SIGKILL');
    await exited;
    fs.rmSync(own, { recursive: true, force: true });
    return { samples: [], stderr: stderr || 'VLC opened no control socket' };
  }
  // Whatever fails below, the player and its folder do not outlive the watch.
  try {
    const conn = await connectControl(socket);
    let buffer = '';
    conn.on('data', (chunk) => { buffer += chunk; });
    const samples = [];
    const progress = [];
    const end = Date.now() + seconds * 1000;
    while (Date.now() < end) {
      buffer = '';
      conn.write('get_time\nstats\n');
      await new Promise((r) => setTimeout(r, 500));
      const at = Date.now() / 1000;
      const time = buffer.split('\n').map((l) => l.trim()).find((l) => /^\d+$/.test(l));
      samples.push({ at, time: time === undefined ? null : Number(time) });
      const played = /buffers played\s*:\s*(\d+)/.exec(buffer);
      // One buffer is one AAC frame of 1024 samples: at 48 kHz, 21.3 ms.
      progress.push({ at, time: played ? (Number(played[1]) * 1024) / 48000 : null });
    }
    conn.end();
    return { samples, progress, stderr };
  } finally {
    child.kill('SIGKILL');
    await exited;
    fs.rmSync(own, { recursive: true, force: true });
  }
}

// streamlink recording the stream to `dir`: what it wrote plays for as long
// as it recorded when the stream's clock runs on across file changes (it
// copies the segments' bytes one after another, timestamps and all). It
// starts at the newest segment rather than three back, so that the
// recording spans about the wall time. Returns the recording's duration by
// ffprobe, the wall time, and how often streamlink warned about a
// discontinuity.
export async function recordWithStreamlink(streamUrl, seconds, dir) {
  const file = path.join(dir, `streamlink-${process.pid}-${Math.random().toString(36).slice(2)}.ts`);
  const started = Date.now();
  const child = spawn(streamlinkPath, ['--loglevel', 'info', '--hls-live-edge', '1', '--force', '--output', file,
    `hls://${streamUrl}`, 'best'],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, HOME: dir } });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
  const wall = (Date.now() - started) / 1000;
  let duration = 0;
  if (fs.existsSync(file)) {
    const probe = spawnSync(ffprobe, ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], { encoding: 'utf8' });
    duration = Number(probe.stdout.trim()) || 0;
    fs.rmSync(file, { force: true });
  }
  const discontinuities = (log.match(/stream discontinuity/g) || []).length;
  return { duration, wall, discontinuities, log };
}

// GStreamer's playbin with sinks that keep to the clock, as a set-top
// player built on it would. Returns every buffering message (`percent`
// below 100 means playback paused to refill) and the presentation time of
// the video frames as they were rendered, sampled like the other players.
export async function watchWithGstreamer(streamUrl, seconds) {
  const sink = 'fakesink sync=true silent=false';
  const child = spawn(gstLaunchPath, ['-m', '-v', 'playbin', `uri=${streamUrl}`, `video-sink=${sink}`, `audio-sink=${sink}`],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const started = Date.now() / 1000;
  const buffering = [];
  const samples = [];
  let errors = '';
  let pending = '';
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    const at = Date.now() / 1000;
    for (const line of lines) {
      const percent = /\(buffering\): GstMessageBuffering, buffer-percent=\(int\)(\d+)/.exec(line);
      if (percent) buffering.push({ at: at - started, percent: Number(percent[1]) });
      // Video frames only: the video sink sits in playsink's "vbin".
      const frame = /vbin\/GstFakeSink:[^:]*: last-message = chain.* pts: (\d+):(\d+):(\d+\.\d+)/.exec(line);
      if (frame && (!samples.length || at - samples[samples.length - 1].at >= 0.5))
        samples.push({ at, time: Number(frame[1]) * 3600 + Number(frame[2]) * 60 + Number(frame[3]) });
      if (/\(error\): /.test(line)) errors += line + '\n';
    }
  });
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((r) => setTimeout(r, seconds * 1000));
  child.kill('SIGINT');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
  // A frame that stays on screen is sampled only when the next one comes:
  // the last sample marks the end of the watch.
  if (samples.length) samples.push({ at: Date.now() / 1000, time: samples[samples.length - 1].time });
  return { buffering, samples, errors };
}
