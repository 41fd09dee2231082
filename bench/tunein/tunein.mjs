// What a viewer waits for when tuning in, and what a file change costs the
// stream's cadence and clock, for two builds side by side in one run (the
// measurements alternate between them, so that both see the same machine).
// Per build, medians over the rounds:
//   two listed   request (a start, or a player's request waking an
//                on-demand channel) → the playlist lists two segments
//   ffmpeg/mpv/hls.js  a player started against a sleeping on-demand
//                channel → its first decoded frame (ffmpeg -frames:v 1; mpv
//                --frames=1; hls.js in Chromium: the video element's first
//                presented frame)
// and once per build, on a copy channel of 10-s files followed for
// FOLLOW seconds: the longest interval between two segment arrivals after
// the first three, and the largest hole and overlap in the timestamps
// where a new encoder run begins (picture and sound apart).
// Usage:
//   node bench/tunein/tunein.mjs <earlier build's tivel> [rounds=3] [follow=60]
// The current build is build/tivel (or TIVEL_BINARY).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { binary, ffmpeg, launchBrowser, loadChromium, Service, waitFor } from '../../tests/e2e/harness.mjs';
import { adminApi, ffprobe, makeFile, mpvPath, startChannel } from '../../tests/e2e/players.mjs';

const earlier = process.argv[2];
const rounds = Number(process.argv[3] || 3);
const follow = Number(process.argv[4] || 60);
if (!earlier) {
  console.error('usage: tunein.mjs <earlier build of tivel> [rounds] [follow seconds]');
  process.exit(2);
}

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor((v.length - 1) / 2)] : NaN;
};
const now = () => performance.now() / 1000;

function makeMedia(service) {
  const files = {};
  const clip = (name, size, seconds, gop, tone) => {
    const file = path.join(service.media, name);
    makeFile(file, ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=48000`, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', '-g', String(gop), '-c:a', 'aac', '-ac', '2', '-shortest']);
    return file;
  };
  files.copy = clip('copia.mp4', '640x360', 60, 50, 440);
  files.hd = clip('alta.mp4', '1280x720', 60, 50, 550);
  files.parts = [1, 2, 3].map((i) => clip(`parte ${i}.mp4`, '640x360', 10, 50, 300 + 100 * i));
  return files;
}

function listed(text) {
  return [...text.matchAll(/^#EXTINF:([\d.]+),/gm)].length;
}

async function untilListed(url, count, limitMs = 30000) {
  const ok = await waitFor(async () => {
    try {
      const r = await fetch(url);
      return r.ok && listed(await r.text()) >= count;
    } catch {
      return false;
    }
  }, limitMs, 20);
  return ok;
}

// Seconds from a start through the API to a playlist listing two segments.
async function freshStart(service, api, file, mode) {
  const { id } = await api('POST', '/api/channels', { name: `arranque ${mode} ${Date.now()}`, mode, videos: [{ path: file }] });
  const t0 = now();
  await api('POST', `/api/channels/${id}/start`);
  const ok = await untilListed(`${service.url}/streams/${id}/index.m3u8`, 2);
  const t = now() - t0;
  await api('POST', `/api/channels/${id}/stop`);
  return ok ? t : NaN;
}

// Seconds from a player's first request to a sleeping on-demand channel to
// a playlist listing two segments.
async function wake(service, file, mode) {
  const id = await startChannel(service, `despierta ${mode} ${Date.now()}`, [file], mode, { playout: 'on_demand', idleSeconds: 600 });
  const t0 = now();
  const ok = await untilListed(`${service.url}/streams/${id}/index.m3u8`, 2);
  return ok ? now() - t0 : NaN;
}

function run(program, args, limitMs) {
  return new Promise((resolve) => {
    const t0 = now();
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'ignore'] });
    const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code === 0 ? now() - t0 : NaN);
    });
  });
}

// Seconds from a player started against a sleeping channel to its first
// decoded frame.
async function firstFrame(service, file, mode, player) {
  const id = await startChannel(service, `${player} ${mode} ${Date.now()}`, [file], mode, { playout: 'on_demand', idleSeconds: 600 });
  const url = `${service.url}/streams/${id}/index.m3u8`;
  if (player === 'ffmpeg')
    return run(ffmpeg, ['-hide_banner', '-nostdin', '-loglevel', 'error', '-i', url, '-frames:v', '1', '-f', 'null', '-'], 30000);
  return run(mpvPath, ['--no-config', '--vo=null', '--ao=null', '--really-quiet', '--frames=1', url], 30000);
}

// hls.js in a page of the service: seconds from loadSource to the first
// frame the video element presents.
async function hlsJsFirstFrame(context, service, file, mode) {
  const id = await startChannel(service, `hls.js ${mode} ${Date.now()}`, [file], mode, { playout: 'on_demand', idleSeconds: 600 });
  const page = await context.newPage();
  try {
    await page.goto(service.url + '/');
    await page.addScriptTag({ url: '/hls.min.js' });
    return await page.evaluate((url) => new Promise((resolve) => {
      const video = document.createElement('video');
      video.muted = true;
      document.body.append(video);
      const player = new window.Hls({ enableWorker: false });
      const t0 = performance.now();
      const timer = setTimeout(() => resolve(NaN), 30000);
      video.requestVideoFrameCallback(() => {
        clearTimeout(timer);
        resolve((performance.now() - t0) / 1000);
      });
      player.loadSource(url);
      player.attachMedia(video);
      video.play().catch(() => {});
    }), `${service.url}/streams/${id}/index.m3u8`);
  } finally {
    await page.close();
  }
}

// Per stream (video, audio): [first pts, end] of a segment file, seconds.
function spans(file) {
  const r = spawnSync(ffprobe, ['-v', 'error', '-show_entries', 'packet=codec_type,pts_time,duration_time', '-of', 'csv=p=0', file], { encoding: 'utf8' });
  const out = {};
  for (const line of r.stdout.split('\n')) {
    const [kind, pts, dur] = line.split(',');
    const t = Number(pts), d = Number(dur) || 0;
    if (!kind || !Number.isFinite(t)) continue;
    const s = out[kind] || (out[kind] = [Infinity, -Infinity]);
    s[0] = Math.min(s[0], t);
    s[1] = Math.max(s[1], t + d);
  }
  return out;
}

// A copy channel of three 10-s files followed for `seconds`.
async function cadence(service, api, files, seconds) {
  const { id } = await api('POST', '/api/channels', { name: `cadencia ${Date.now()}`, mode: 'copy', videos: files.map((p) => ({ path: p })) });
  await api('POST', `/api/channels/${id}/start`);
  const dir = path.join(service.data, 'streams', String(id));
  const playlist = path.join(dir, 'index.m3u8');
  const arrivals = [];
  const seen = new Set();
  const measured = new Map();  // name -> spans, in playlist order
  const opensRun = new Set();
  const until = now() + seconds;
  while (now() < until) {
    let text = '';
    try {
      text = fs.readFileSync(playlist, 'utf8');
    } catch {
      // Not there yet.
    }
    let tagged = false;
    for (const line of text.split('\n')) {
      if (line.startsWith('#EXT-X-DISCONTINUITY')) tagged = true;
      else if (line && !line.startsWith('#')) {
        if (!seen.has(line)) {
          seen.add(line);
          arrivals.push(now());
          if (tagged) opensRun.add(line);
          measured.set(line, spans(path.join(dir, line)));
        }
        tagged = false;
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  await api('POST', `/api/channels/${id}/stop`);
  let longest = 0;
  for (let i = 4; i < arrivals.length; ++i) longest = Math.max(longest, arrivals[i] - arrivals[i - 1]);
  const names = [...measured.keys()];
  const gaps = { video: [], audio: [] };
  for (let i = 1; i < names.length; ++i) {
    if (!opensRun.has(names[i])) continue;
    const a = measured.get(names[i - 1]), b = measured.get(names[i]);
    for (const kind of ['video', 'audio'])
      if (a[kind] && b[kind]) gaps[kind].push(b[kind][0] - a[kind][1]);
  }
  const worst = (xs) => (xs.length ? [Math.max(...xs), Math.min(...xs)] : [NaN, NaN]);
  return { longest, changes: gaps.video.length, video: worst(gaps.video), audio: worst(gaps.audio) };
}

const builds = [{ name: 'earlier', program: earlier }, { name: 'current', program: binary }];
const browser = await launchBrowser(await loadChromium());
try {
  for (const b of builds) {
    b.service = new Service({ program: b.program });
    await b.service.start();
    b.files = makeMedia(b.service);
    b.api = await adminApi(b.service);
    b.rows = {};
  }
  const add = (b, key, v) => (b.rows[key] || (b.rows[key] = [])).push(v);
  for (let r = 0; r < rounds; ++r) {
    for (const b of builds) {
      add(b, 'start copy: two listed', await freshStart(b.service, b.api, b.files.copy, 'copy'));
      add(b, 'start 720p transcode: two listed', await freshStart(b.service, b.api, b.files.hd, 'transcode'));
      add(b, 'wake copy: two listed', await wake(b.service, b.files.copy, 'copy'));
      add(b, 'wake 720p transcode: two listed', await wake(b.service, b.files.hd, 'transcode'));
      for (const player of ['ffmpeg', 'mpv']) {
        add(b, `wake copy: ${player} first frame`, await firstFrame(b.service, b.files.copy, 'copy', player));
        add(b, `wake 720p transcode: ${player} first frame`, await firstFrame(b.service, b.files.hd, 'transcode', player));
      }
      add(b, 'wake copy: hls.js first frame', await hlsJsFirstFrame(browser.context, b.service, b.files.copy, 'copy'));
      add(b, 'wake 720p transcode: hls.js first frame', await hlsJsFirstFrame(browser.context, b.service, b.files.hd, 'transcode'));
    }
  }
  for (const b of builds) b.cadence = await cadence(b.service, b.api, b.files.parts, follow);

  console.log(`tune-in: ${rounds} rounds, medians in seconds (earlier → current, ratio)`);
  for (const key of Object.keys(builds[0].rows)) {
    const [e, c] = builds.map((b) => median(b.rows[key]));
    console.log(`${key.padEnd(40)} ${e.toFixed(2)} → ${c.toFixed(2)}  (${(c / e).toFixed(2)}×)`);
  }
  console.log(`file changes, copy channel of 10-s files followed ${follow} s:`);
  for (const b of builds) {
    const c = b.cadence;
    console.log(`${b.name.padEnd(8)} longest interval between segments ${c.longest.toFixed(2)} s; at ${c.changes} run starts ` +
      `video hole/overlap ${c.video[0].toFixed(3)}/${c.video[1].toFixed(3)} s, sound ${c.audio[0].toFixed(3)}/${c.audio[1].toFixed(3)} s`);
  }
} finally {
  for (const b of builds) if (b.service) await b.service.stop();
  await browser.close();
}
