// What a file change costs an ffmpeg-based client (ffmpeg itself, and the
// players and recorders built on it), side by side in one run: two builds
// of the service, each with one copy channel of alike 5-s files, each read
// by ffmpeg over HLS and over the continuous stream for the same time. Per
// reader: the file changes it crossed and the packets it reported corrupt
// (a continuity counter that jumped without being flagged). Usage:
//   node bench/joins/joins.mjs <seconds> <earlier build's tivel>
// The current build is build/tivel (or TIVEL_BINARY).

import { binary, Service } from '../../tests/e2e/harness.mjs';
import { makeAlikeFiles, startChannel, watchWithFfmpeg } from '../../tests/e2e/players.mjs';

const seconds = Number(process.argv[2] || 100);
const earlier = process.argv[3];
if (!earlier) {
  console.error('usage: joins.mjs <seconds> <earlier build of tivel>');
  process.exit(2);
}
const fileSeconds = 5;

async function measure(program) {
  const service = new Service({ program });
  try {
    await service.start();
    const files = makeAlikeFiles(service, fileSeconds, 25);
    const id = await startChannel(service, 'cambios', files, 'copy');
    const [hls, live] = await Promise.all([
      watchWithFfmpeg(`${service.url}/streams/${id}/index.m3u8`, seconds),
      watchWithFfmpeg(`${service.url}/streams/${id}/live.ts`, seconds),
    ]);
    const count = (log, re) => (log.match(re) || []).length;
    return [['HLS', hls], ['live.ts', live]].map(([path_, w]) => ({
      path: path_,
      decoded: w.decoded,
      corrupt: count(w.log, /Packet corrupt/g),
      continuity: count(w.log, /[Cc]ontinuity check failed/g),
    }));
  } finally {
    await service.stop();
  }
}

const [before, after] = await Promise.all([measure(earlier), measure(binary)]);
console.log(`joins: ${seconds} s, copy channel of ${fileSeconds}-s files (about ${Math.floor(seconds / fileSeconds)} file changes)`);
console.log('build | path | media decoded s | "Packet corrupt" | continuity warnings');
for (const [name, rows] of [['earlier', before], ['current', after]])
  for (const r of rows) console.log(`${name} | ${r.path} | ${r.decoded.toFixed(1)} | ${r.corrupt} | ${r.continuity}`);
