// What the playlist's discontinuity tag costs a player that restarts its
// demuxer at every tag (VLC 3), side by side in one run: one channel of
// alike files (same codec, size and sound), watched by VLC on its own
// playlist and, at the same time, by a second VLC through a proxy that
// strips the tags from the playlist and passes everything else through.
// Per player: the longest freeze (playback time not moving), the media
// played over the wall time, and how many freezes were over 2 s.

import http from 'node:http';

import { Service } from '../../tests/e2e/harness.mjs';
import { longestFreeze, makeAlikeFiles, startChannel, watchWithVlc } from '../../tests/e2e/players.mjs';

const seconds = Number(process.argv[2] || 180);
const fileSeconds = Number(process.argv[3] || 25);

// Freezes longer than `over` seconds, measured as longestFreeze measures
// the longest one.
function freezes(samples, over) {
  let count = 0;
  let last = null;
  let since = null;
  let still = 0;
  for (const { at, time } of samples) {
    if (typeof time !== 'number') continue;
    if (last === null || Math.abs(time - last) > 0.01) {
      if (still > over) count++;
      if (last !== null) since = at;
      last = time;
      still = 0;
    } else if (since !== null) {
      still = at - since;
    }
  }
  return count + (still > over ? 1 : 0);
}

const service = new Service();
let proxy = null;
try {
  await service.start();
  const files = makeAlikeFiles(service, fileSeconds);
  const id = await startChannel(service, 'alike', files, 'copy');
  proxy = http.createServer(async (req, res) => {
    try {
      const r = await fetch(service.url + req.url);
      let body = Buffer.from(await r.arrayBuffer());
      if (req.url.endsWith('.m3u8')) body = Buffer.from(body.toString().replace(/#EXT-X-DISCONTINUITY\n/g, ''));
      res.writeHead(r.status, { 'Content-Type': r.headers.get('content-type') || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(502);
      res.end();
    }
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  const path_ = `/streams/${id}/index.m3u8`;
  const [tagged, stripped] = await Promise.all([
    watchWithVlc(service.url + path_, seconds),
    watchWithVlc(`http://127.0.0.1:${proxy.address().port}${path_}`, seconds),
  ]);
  console.log(`discontinuity: ${seconds} s, files of ${fileSeconds} s, copy mode, VLC (freezes from audio buffers played, sampled twice a second)`);
  console.log('playlist | longest freeze s | freezes over 2 s | media/wall');
  for (const [name, w] of [['as served (tags)', tagged], ['tags stripped', stripped]]) {
    // Media over wall time from the first sample that moved, by the
    // audio played (a 48 kHz track), so start-up buffering does not count.
    const first = w.progress.findIndex((p, k) => k > 0 && typeof p.time === 'number' && p.time !== w.progress[k - 1].time);
    const rest = first < 1 ? [] : w.progress.slice(first - 1);
    const ratio = rest.length > 1 ? (rest[rest.length - 1].time - rest[0].time) / (rest[rest.length - 1].at - rest[0].at) : 0;
    console.log(`${name} | ${longestFreeze(w.progress).toFixed(1)} | ${freezes(w.progress, 2)} | ${ratio.toFixed(3)}`);
  }
} finally {
  proxy?.close();
  await service.stop();
}
