// Soak: three channels (copy of uniform files, copy of mixed files,
// transcode of mixed files), each watched by ffmpeg, mpv, VLC, GStreamer's
// playbin and hls.js in Chromium over HLS, recorded by streamlink, and
// watched by mpv and VLC on the continuous live.ts, for the whole run.
// Halfway through, the encoder of every channel is killed.
// Prints, per channel and player, what a viewer would notice.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Service, ffmpeg, launchBrowser, loadChromium, password, waitFor } from '../../tests/e2e/harness.mjs';
import {
  longestFreeze, played, recordWithStreamlink, watchWithFfmpeg, watchWithGstreamer, watchWithHlsJs, watchWithMpv, watchWithVlc,
} from '../../tests/e2e/players.mjs';

const seconds = Number(process.argv[2] || 600);

function make(file, args) {
  const r = spawnSync(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-y', ...args, file], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (r.status !== 0) throw new Error(`ffmpeg failed for ${file}: ${r.stderr}`);
}

function makeMedia(root) {
  const uniform = path.join(root, 'uniforme');
  const mixed = path.join(root, 'mezcla');
  fs.mkdirSync(uniform, { recursive: true });
  fs.mkdirSync(mixed, { recursive: true });
  const src = (size, rate, s) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${s}`];
  const tone = (f, rate = 48000) => ['-f', 'lavfi', '-i', `sine=frequency=${f}:sample_rate=${rate}`];
  const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '50'];
  for (const [i, f] of [[1, 440], [2, 550], [3, 660]])
    make(path.join(uniform, `parte ${i}.mp4`), [...src('640x360', 25, 25), ...tone(f), ...x264, '-c:a', 'aac', '-shortest']);
  make(path.join(mixed, '01 720p30.mp4'), [...src('1280x720', 30, 20), ...tone(440), ...x264, '-c:a', 'aac', '-shortest']);
  make(path.join(mixed, '02 sin sonido.mp4'), [...src('640x360', 25, 15), ...x264, '-an']);
  make(path.join(mixed, '03 mp3.mkv'), [...src('480x270', 24, 18), ...tone(660, 44100), ...x264, '-c:a', 'libmp3lame', '-shortest']);
  make(path.join(mixed, '04 dos pistas.mkv'), [...src('640x360', 25, 16), ...tone(330), ...tone(880), '-map', '0:v', '-map', '1:a',
    '-map', '2:a', ...x264, '-c:a', 'aac', '-shortest']);
  make(path.join(mixed, '05 hevc.mkv'), [...src('640x360', 25, 15), ...tone(500), '-c:v', 'libx265', '-preset', 'ultrafast',
    '-x265-params', 'log-level=error', '-c:a', 'aac', '-shortest']);
  // A transport stream cut in the middle: plays its first half, then ends.
  const whole = path.join(root, 'whole.ts');
  make(whole, [...src('640x360', 25, 20), ...tone(700), ...x264, '-c:a', 'aac', '-shortest']);
  const bytes = fs.readFileSync(whole);
  fs.writeFileSync(path.join(mixed, '06 cortado.ts'), bytes.subarray(0, Math.floor(bytes.length / 2)));
  fs.rmSync(whole);
  return { uniform, mixed };
}

async function api(service, session, method, url, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (session) Object.assign(headers, { Cookie: session.cookie, 'X-CSRF-Token': session.csrf });
  const response = await fetch(service.url + url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${method} ${url}: ${response.status} ${text}`);
  return { response, json: text ? JSON.parse(text) : null };
}

// Follows a playlist every 250 ms: renumbered segments, the discontinuity
// tags, and the gaps between the appearance of new segments, split into
// those at a file change (the channel's encoder changed since the previous
// new segment; files of the same sound rate join without a tag) and the
// rest. `encoderOf()` gives the channel's encoder PID.
function followPlaylist(url, until, encoderOf) {
  const seq = new Map();
  const result = { renumbered: 0, tags: 0, fileChangeGaps: [], otherGaps: [], newAt: [] };
  let lastNew = null;
  let lastEncoder = null;
  const loop = (async () => {
    while (Date.now() < until) {
      try {
        const encoder = await encoderOf();
        let changed = lastEncoder !== null && encoder > 0 && encoder !== lastEncoder;
        const text = await (await fetch(url)).text();
        const lines = text.split('\n');
        let base = 0;
        let discont = false;
        let index = 0;
        for (const line of lines) {
          if (line.startsWith('#EXT-X-MEDIA-SEQUENCE:')) base = Number(line.slice(22));
          else if (line.startsWith('#EXT-X-DISCONTINUITY')) discont = true;
          else if (line && !line.startsWith('#')) {
            const n = base + index++;
            if (!seq.has(line)) {
              const now = Date.now() / 1000;
              seq.set(line, n);
              if (discont && lastNew !== null) result.tags++;
              if (lastNew !== null) (changed ? result.fileChangeGaps : result.otherGaps).push({ at: now, gap: now - lastNew });
              changed = false;
              if (encoder > 0) lastEncoder = encoder;
              lastNew = now;
              result.newAt.push(now);
            } else if (seq.get(line) !== n) {
              result.renumbered++;
              seq.set(line, n);
            }
            discont = false;
          }
        }
      } catch {
        // The service is busy; the next poll tells.
      }
      await new Promise((r) => setTimeout(r, 250));
    }
  })();
  return { result, done: loop };
}

const service = new Service();
try {
  await service.start();
  // The players stand for viewers on other devices: here they share the
  // service's two cores, and their decoding (Chromium, GStreamer, ffmpeg
  // and mpv decode every frame) would otherwise starve the encoders they
  // measure. Everything started from here on, browser included, runs at a
  // lower priority than the service started above.
  os.setPriority(10);
  const { uniform, mixed } = makeMedia(service.media);
  const login = await api(service, null, 'POST', '/api/login', { username: 'admin', password });
  const session = { cookie: login.response.headers.get('set-cookie').split(';')[0], csrf: login.json.csrf };
  const files = (dir) => fs.readdirSync(dir).sort().map((name) => ({ path: path.join(dir, name) }));
  const channels = [];
  for (const [name, mode, dir] of [['copia uniforme', 'copy', uniform], ['copia mezcla', 'copy', mixed], ['transcodificación mezcla', 'transcode', mixed]]) {
    const created = (await api(service, session, 'POST', '/api/channels', { name, mode, videos: files(dir) })).json;
    await api(service, session, 'POST', `/api/channels/${created.id}/start`);
    channels.push({ name, id: created.id, url: `${service.url}/streams/${created.id}/index.m3u8`, live: `${service.url}/streams/${created.id}/live.ts` });
  }
  for (const c of channels) {
    const ok = await waitFor(async () => {
      const r = await fetch(c.url);
      return r.ok && (await r.text()).split('\n').filter((l) => l.endsWith('.ts')).length >= 3;
    }, 60000, 500);
    if (!ok) throw new Error(`channel ${c.name} has no stream: ${service.log()}`);
  }

  const browser = await launchBrowser(await loadChromium());
  const until = Date.now() + seconds * 1000;
  const encoderOf = (id) => async () => {
    const list = (await api(service, session, 'GET', '/api/channels')).json;
    return list.find((c) => c.id === id)?.runtime?.pid || 0;
  };
  const followers = channels.map((c) => followPlaylist(c.url, until, encoderOf(c.id)));
  // Halfway: every channel's encoder is killed, as a crash would.
  const killAt = Date.now() + (seconds * 1000) / 2;
  const kills = (async () => {
    await new Promise((r) => setTimeout(r, killAt - Date.now()));
    const list = (await api(service, session, 'GET', '/api/channels')).json;
    const at = Date.now() / 1000;
    for (const c of list) if (c.runtime?.pid > 0) process.kill(c.runtime.pid, 'SIGKILL');
    return at;
  })();
  const watched = await Promise.all(channels.map(async (c) => {
    const [ff, mpv, vlc, hls, gst, recording, mpvLive, vlcLive] = await Promise.all([
      watchWithFfmpeg(c.url, seconds),
      watchWithMpv(c.url, seconds, service.dir),
      watchWithVlc(c.url, seconds),
      watchWithHlsJs(browser.context, service.url, c.url, seconds),
      watchWithGstreamer(c.url, seconds),
      // What it wrote lasts as long as the run when the clock runs on.
      recordWithStreamlink(c.url, seconds, service.dir),
      // The continuous stream of the same channel, as IPTV apps and tuners take it.
      watchWithMpv(c.live, seconds, service.dir),
      watchWithVlc(c.live, seconds),
    ]);
    return { ff, mpv, vlc, hls, gst, recording, mpvLive, vlcLive };
  }));
  await Promise.all(followers.map((f) => f.done));
  const killedAt = await kills;
  await browser.close();

  const fmt = (x) => (typeof x === 'number' ? x.toFixed(1) : String(x));
  console.log(`soak: ${seconds} s, ${channels.length} channels, encoders killed at ${fmt(killedAt - (until / 1000 - seconds))} s`);
  for (const [i, c] of channels.entries())
    console.log(`${c.name}: ${followers[i].result.fileChangeGaps.length} encoder changes, ${followers[i].result.tags} discontinuity tags`);
  console.log('channel | player | fetched twice | renumbered | longest freeze s | max gap at file change s | gap across kill s | media/wall');
  channels.forEach((c, i) => {
    const f = followers[i].result;
    const changeGap = Math.max(0, ...f.fileChangeGaps.filter((g) => Math.abs(g.at - killedAt) > 15).map((g) => g.gap));
    const killGap = Math.max(0, ...[...f.fileChangeGaps, ...f.otherGaps].filter((g) => g.at >= killedAt && g.at - killedAt < 30).map((g) => g.gap));
    const { ff, mpv, vlc, hls, gst, recording, mpvLive, vlcLive } = watched[i];
    const counts = new Map();
    for (const u of ff.fetched) counts.set(u, (counts.get(u) || 0) + 1);
    const twice = [...counts.values()].filter((n) => n > 1).length;
    // Freezes outside the forced kill's window.
    const outsideKill = (samples) => samples.filter((s) => s.at < killedAt || s.at > killedAt + 30);
    // Media played against the wall time from the first sample that moved.
    const span = (samples) => {
      const moving = samples.findIndex((s, k) => k > 0 && typeof s.time === 'number' && s.time !== samples[k - 1].time);
      if (moving < 1) return 0;
      const rest = samples.slice(moving - 1);
      return played(rest) / (rest[rest.length - 1].at - rest[0].at);
    };
    const rows = [
      ['ffmpeg', twice, '-', ff.decoded / ff.wall],
      ['mpv', '-', longestFreeze(outsideKill(mpv.samples)), span(mpv.samples)],
      ['vlc', '-', longestFreeze(outsideKill(vlc.progress)), span(vlc.samples)],
      [`hls.js${hls.fatal.length ? ' (fatal: ' + hls.fatal.join(',') + ')' : ''}${hls.mediaErrors.length ? ` (${hls.mediaErrors.length} decode errors recovered)` : ''}`, '-', longestFreeze(outsideKill(hls.samples)), span(hls.samples)],
      // Buffering messages after the first 10 s: playback paused to refill.
      [`gstreamer (${gst.buffering.filter((b) => b.at > 10 && b.percent < 100).length} rebuffers)`, '-', longestFreeze(outsideKill(gst.samples)), span(gst.samples)],
      [`streamlink (${recording.discontinuities} discontinuity warnings)`, '-', '-', recording.duration / recording.wall],
      ['mpv live.ts', '-', longestFreeze(outsideKill(mpvLive.samples)), span(mpvLive.samples)],
      ['vlc live.ts', '-', longestFreeze(outsideKill(vlcLive.progress)), span(vlcLive.samples)],
    ];
    for (const [player, tw, freeze, ratio] of rows)
      console.log(`${c.name} | ${player} | ${tw} | ${f.renumbered} | ${fmt(freeze)} | ${fmt(changeGap)} | ${fmt(killGap)} | ${ratio.toFixed(3)}`);
  });
} finally {
  await service.stop();
}
