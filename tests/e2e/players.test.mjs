// Real players watch one channel across many file changes at once: ffmpeg
// reading the HLS URL, hls.js in Chromium with the panel's settings, mpv,
// VLC, GStreamer's playbin and a streamlink recording. The channel mixes
// files of two sizes and two H.264 profiles, with AAC sound at 48 and 44.1
// kHz, MP3 sound in Matroska and none, so that every kind of change
// between files happens within the minute, marked as a discontinuity or
// not. A second channel starts its clock just before the 33-bit
// transport-stream clock wraps, and ffmpeg, mpv and hls.js play across the
// wrap. A third runs on demand: hls.js and mpv in turn tune into it asleep
// and must see it play within seconds.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Service, launchBrowser, loadChromium, missingPrerequisite, waitFor } from './harness.mjs';
import {
  adminApi, channelState, ffprobe, gstLaunchPath, longestFreeze, makeFile, mpvPath, played, recordWithStreamlink, startChannel, streamlinkPath,
  vlcPath, watchWithFfmpeg, watchWithGstreamer, watchWithHlsJs, watchWithMpv, watchWithVlc,
} from './players.mjs';

const watchSeconds = 50;
const recordSeconds = 60;
const skip = missingPrerequisite() ||
  [mpvPath, vlcPath, streamlinkPath, gstLaunchPath].filter((p) => !fs.existsSync(p)).map((p) => `${p} is not installed`)[0] || '';

// Where the transport stream's clock wraps, in seconds.
const wrapSeconds = 2 ** 33 / 90000;

// The four files of a mixed channel in `dir`: sound copied at 48 kHz (the
// first file), encoded from MP3 at 44.1 kHz to 48 (the second, of another
// H.264 profile at the same size), generated (the third, of another size)
// and copied at 44.1 kHz (the fourth). Only the fourth file and the first
// after it are marked as discontinuities for players; the other changes
// they follow within the stream.
function makeMixedFiles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const video = (seconds, size = '320x180') => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`];
  const tone = (f, rate) => ['-f', 'lavfi', '-i', `sine=frequency=${f}:sample_rate=${rate}`];
  const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];
  makeFile(path.join(dir, '1 con sonido.mp4'), [...video(9), ...tone(440, 48000), ...x264, '-c:a', 'aac', '-ac', '2',
    '-shortest']);
  makeFile(path.join(dir, '2 mp3.mkv'), [...video(7), ...tone(660, 44100), ...x264, '-profile:v', 'high',
    '-c:a', 'libmp3lame', '-shortest']);
  makeFile(path.join(dir, '3 sin sonido.mp4'), [...video(6, '480x270'), ...x264, '-an']);
  makeFile(path.join(dir, '4 aac 44,1 kHz.mp4'), [...video(6), ...tone(550, 44100), ...x264, '-c:a', 'aac', '-ac', '2',
    '-shortest']);
  return fs.readdirSync(dir).sort().map((name) => path.join(dir, name));
}

// The first presentation time of a segment, on the 33-bit clock, in seconds
// (ffprobe tells times just before a wrap as negative ones).
function firstTime(segmentUrl) {
  const r = spawnSync(ffprobe, ['-v', 'error', '-show_entries', 'packet=pts', '-of', 'csv=p=0', segmentUrl], { encoding: 'utf8' });
  const wrap = 2 ** 33;
  const times = r.stdout.split('\n').filter((l) => /^-?\d+/.test(l))
    .map((l) => (((Number.parseInt(l, 10) % wrap) + wrap) % wrap) / 90000);
  return times.length ? Math.min(...times) : NaN;
}

// Where the newest segment of a playlist starts.
async function newestTime(streamUrl) {
  const text = await (await fetch(streamUrl)).text();
  const base = streamUrl.slice(0, streamUrl.lastIndexOf('/') + 1);
  return firstTime(base + text.split('\n').filter((l) => l.endsWith('.ts')).pop());
}

// What a viewer of each player would notice, checked alike for all.
function assertFfmpeg(ff) {
  const counts = new Map();
  for (const url of ff.fetched) counts.set(url, (counts.get(url) || 0) + 1);
  const twice = [...counts].filter(([, n]) => n > 1);
  assert.deepEqual(twice, [], 'segments fetched more than once by ffmpeg');
  assert.ok(counts.size >= 10, `ffmpeg fetched only ${counts.size} segments:\n${ff.log.slice(-3000)}`);
}

function assertHlsJs(hls) {
  assert.deepEqual(hls.fatal, [], 'hls.js fatal errors');
  assert.deepEqual(hls.errors, []);
  assert.deepEqual(hls.mediaErrors, [], 'frames the browser could not decode');
  assert.ok(played(hls.samples) >= watchSeconds - 15, `hls.js played only ${played(hls.samples)} s`);
  assert.ok(longestFreeze(hls.samples) <= 2, `hls.js froze for ${longestFreeze(hls.samples)} s`);
}

function assertPlays(name, watch, freeze = 3) {
  const times = JSON.stringify(watch.samples.map((x) => x.time));
  assert.ok(played(watch.samples) >= watchSeconds - 15, `${name} played only ${played(watch.samples)} s: ${times} ${watch.stderr || watch.errors || ''}`);
  // A freeze shows best in the finest clock the player offers.
  const clock = watch.progress || watch.samples;
  assert.ok(longestFreeze(clock) <= freeze, `${name} froze for ${longestFreeze(clock)} s: ${times}`);
}

let service;
let streamUrl;

before(async () => {
  if (skip) return;
  service = new Service();
  await service.start();
  const files = makeMixedFiles(path.join(service.media, 'Mezcla'));
  const id = await startChannel(service, 'Mezcla', files);
  streamUrl = `${service.url}/streams/${id}/index.m3u8`;
});

after(async () => {
  if (service) await service.stop();
});

test('ffmpeg, hls.js, mpv, VLC, GStreamer and streamlink play on across file changes', { skip: skip || false, timeout: 180000 }, async () => {
  const chromium = await loadChromium();
  const browser = await launchBrowser(chromium);
  let ff, hls, mpv, vlc, gst, recording;
  try {
    [ff, hls, mpv, vlc, gst, recording] = await Promise.all([
      watchWithFfmpeg(streamUrl, watchSeconds),
      watchWithHlsJs(browser.context, service.url, streamUrl, watchSeconds),
      watchWithMpv(streamUrl, watchSeconds, service.dir),
      watchWithVlc(streamUrl, watchSeconds),
      watchWithGstreamer(streamUrl, watchSeconds),
      recordWithStreamlink(streamUrl, recordSeconds, service.dir),
    ]);
  } finally {
    await browser.close();
  }

  // Nine, seven, six and six seconds: some seven files change in the
  // minute.
  assertFfmpeg(ff);
  assertHlsJs(hls);
  // The picture took the other size without a discontinuity to announce it.
  const widths = [...new Set(hls.samples.map((x) => x.width))].sort((a, b) => a - b);
  assert.deepEqual(widths.filter((w) => w > 0), [320, 480], `hls.js showed widths ${widths}`);
  assertPlays('mpv', mpv);
  assertPlays('VLC', vlc, 3.5);

  // GStreamer fills its buffer once at the start; a buffering message later
  // means playback paused to refill.
  const late = gst.buffering.filter((b) => b.at > 10);
  assert.deepEqual(late, [], `GStreamer buffered again: ${JSON.stringify(gst.buffering)}`);
  assertPlays('GStreamer', gst);

  // A recording whose timestamps jumped back at every file change lasts a
  // fraction of the time it took (a change of the sound's rate still shows
  // as a warning).
  assert.ok(recording.discontinuities >= 2, `streamlink saw ${recording.discontinuities} file changes:\n${recording.log}`);
  assert.ok(Math.abs(recording.duration - recording.wall) <= 0.1 * recording.wall,
    `streamlink recorded ${recording.duration} s in ${recording.wall} s:\n${recording.log.slice(-2000)}`);
});

test('ffmpeg, hls.js and mpv play across the wrap of the stream clock', { skip: skip || false, timeout: 180000 }, async () => {
  // The clock starts 40 s before the wrap: players join some 10 s later,
  // a few segments behind, and pass it about half-way through the watch.
  const wrapping = new Service({ env: { TIVEL_TEST_CLOCK_START: String(wrapSeconds - 40) } });
  let browser;
  try {
    await wrapping.start();
    const files = makeMixedFiles(path.join(wrapping.media, 'Mezcla'));
    const id = await startChannel(wrapping, 'Vuelta', files);
    const url = `${wrapping.url}/streams/${id}/index.m3u8`;
    const start = await newestTime(url);
    assert.ok(start > wrapSeconds - 40 && start < wrapSeconds - 10, `the clock starts at ${start} s`);

    browser = await launchBrowser(await loadChromium());
    const [ff, hls, mpv] = await Promise.all([
      watchWithFfmpeg(url, watchSeconds),
      watchWithHlsJs(browser.context, wrapping.url, url, watchSeconds),
      watchWithMpv(url, watchSeconds, wrapping.dir),
    ]);
    const end = await newestTime(url);
    assert.ok(end < 60, `the clock ends at ${end} s`);

    assertFfmpeg(ff);
    assertHlsJs(hls);
    assertPlays('mpv', mpv);
  } finally {
    if (browser) await browser.close();
    await wrapping.stop();
  }
});

// Seconds from the first sample (the player has been given the address) to
// the first sample whose playback time moved.
function tuneIn(samples) {
  const first = samples.find((x) => typeof x.time === 'number');
  const moved = first && samples.find((x) => typeof x.time === 'number' && Math.abs(x.time - first.time) > 0.01);
  return moved ? moved.at - samples[0].at : Infinity;
}

test('hls.js and mpv tune into a sleeping on-demand channel', { skip: skip || false, timeout: 150000 }, async () => {
  // A woken channel's first segment holds 4 s of media: the playlist that
  // lists it comes some 5 s after the request, and players begin soon after.
  const tuneInGoal = 8;
  const watch = 20;
  const files = makeMixedFiles(path.join(service.media, 'Demanda'));
  const id = await startChannel(service, 'Demanda', files, 'transcode', { playout: 'on_demand', idleSeconds: 10 });
  const url = `${service.url}/streams/${id}/index.m3u8`;
  const api = await adminApi(service);

  const chromium = await loadChromium();
  const browser = await launchBrowser(chromium);
  let hls;
  try {
    hls = await watchWithHlsJs(browser.context, service.url, url, watch);
  } finally {
    await browser.close();
  }
  assert.deepEqual(hls.fatal, [], 'hls.js fatal errors');
  assert.ok(played(hls.samples) >= watch - 8, `hls.js played only ${played(hls.samples)} s`);
  console.log(`hls.js tuned into the sleeping channel in ${tuneIn(hls.samples).toFixed(2)} s, froze ${longestFreeze(hls.samples).toFixed(2)} s at most`);
  assert.ok(tuneIn(hls.samples) <= tuneInGoal, `hls.js began after ${tuneIn(hls.samples)} s`);

  // Nobody watches: it falls asleep, and mpv wakes it again.
  assert.ok(await waitFor(async () => (await channelState(api, id)) === 'SLEEPING', 25000, 250), 'the channel stayed awake');
  const mpv = await watchWithMpv(url, watch, service.dir);
  // mpv (libavformat's HLS reader) that tunes in at the very edge of a
  // fresh playlist runs out of listed media a few seconds in and reloads the
  // playlist only after a target duration: one such wait of up to a segment
  // (4 s) is its way of joining a live edge, not a stall of the channel.
  const mpvGoal = watch - tuneIn(mpv.samples) - 4;
  assert.ok(played(mpv.samples) >= mpvGoal, `mpv played only ${played(mpv.samples)} s of ${mpvGoal}: ${mpv.stderr}`);
  console.log(`mpv tuned into the sleeping channel in ${tuneIn(mpv.samples).toFixed(2)} s, froze ${longestFreeze(mpv.samples).toFixed(2)} s at most`);
  assert.ok(tuneIn(mpv.samples) <= tuneInGoal, `mpv began after ${tuneIn(mpv.samples)} s`);
  await api('POST', `/api/channels/${id}/stop`);
});
