// Real players watch one channel across many file changes at once: ffmpeg
// reading the HLS URL, hls.js in Chromium with the panel's settings, and
// mpv. The channel mixes a file with AAC sound, one without sound and one
// with MP3 sound at another sample rate in Matroska, so that every kind of
// change between files happens several times within the minute.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Service, launchBrowser, loadChromium, missingPrerequisite } from './harness.mjs';
import { longestFreeze, makeFile, mpvPath, played, startChannel, watchWithFfmpeg, watchWithHlsJs, watchWithMpv } from './players.mjs';

const watchSeconds = 50;
const skip = missingPrerequisite() || (fs.existsSync(mpvPath) ? '' : `${mpvPath} is not installed`);

let service;
let streamUrl;

before(async () => {
  if (skip) return;
  service = new Service();
  await service.start();
  const dir = path.join(service.media, 'Mezcla');
  fs.mkdirSync(dir, { recursive: true });
  const video = (seconds) => ['-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25:duration=${seconds}`];
  const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];
  makeFile(path.join(dir, '1 con sonido.mp4'), [...video(9), '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    ...x264, '-c:a', 'aac', '-shortest']);
  makeFile(path.join(dir, '2 sin sonido.mp4'), [...video(6), ...x264, '-an']);
  makeFile(path.join(dir, '3 mp3.mkv'), [...video(7), '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100',
    ...x264, '-c:a', 'libmp3lame', '-shortest']);

  const files = fs.readdirSync(dir).sort().map((name) => path.join(dir, name));
  const id = await startChannel(service, 'Mezcla', files);
  streamUrl = `${service.url}/streams/${id}/index.m3u8`;
});

after(async () => {
  if (service) await service.stop();
});

test('ffmpeg, hls.js and mpv play on across file changes', { skip: skip || false, timeout: 180000 }, async () => {
  const chromium = await loadChromium();
  const browser = await launchBrowser(chromium);
  let ff, hls, mpv;
  try {
    [ff, hls, mpv] = await Promise.all([
      watchWithFfmpeg(streamUrl, watchSeconds),
      watchWithHlsJs(browser.context, service.url, streamUrl, watchSeconds),
      watchWithMpv(streamUrl, watchSeconds, service.dir),
    ]);
  } finally {
    await browser.close();
  }

  // Nine, six and seven seconds: some eight files change in the minute.
  const counts = new Map();
  for (const url of ff.fetched) counts.set(url, (counts.get(url) || 0) + 1);
  const twice = [...counts].filter(([, n]) => n > 1);
  assert.deepEqual(twice, [], 'segments fetched more than once by ffmpeg');
  assert.ok(counts.size >= 10, `ffmpeg fetched only ${counts.size} segments:\n${ff.log.slice(-3000)}`);

  assert.deepEqual(hls.fatal, [], 'hls.js fatal errors');
  assert.deepEqual(hls.errors, []);
  assert.ok(played(hls.samples) >= watchSeconds - 15, `hls.js played only ${played(hls.samples)} s`);
  assert.ok(longestFreeze(hls.samples) <= 2, `hls.js froze for ${longestFreeze(hls.samples)} s`);

  assert.ok(played(mpv.samples) >= watchSeconds - 15,
    `mpv played only ${played(mpv.samples)} s: ${JSON.stringify(mpv.samples.map((x) => x.time))} ${mpv.stderr}`);
  assert.ok(longestFreeze(mpv.samples) <= 3, `mpv froze for ${longestFreeze(mpv.samples)} s`);
});
