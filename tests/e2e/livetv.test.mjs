// The live-TV integration against the real service and a real channel:
// a client that sets up the tuner as a media server does (discover, line-up,
// stream, guide), the guide validated against the XMLTV DTD by xmllint, the
// monitoring text read by Prometheus's own parser, and ffmpeg, mpv and VLC
// playing the continuous stream across file changes for about a minute each.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Service, binary, ffmpeg, waitFor } from './harness.mjs';
import { longestFreeze, makeFile, mpvPath, played, startChannel, vlcPath, watchWithFfmpeg, watchWithMpv, watchWithVlc } from './players.mjs';

const watchSeconds = 60;
const xmltvDtd = '/usr/share/xmltv/xmltv.dtd';
const python = '/usr/bin/python3';
const missing = [binary, ffmpeg, mpvPath, vlcPath, xmltvDtd, '/usr/bin/xmllint', python].find((p) => !fs.existsSync(p));
const skip = missing ? `${missing} is not installed` : '';

let service;
let channel;

// Reads the first `bytes` of a streamed answer, then hangs up.
async function readSome(url, bytes) {
  const controller = new AbortController();
  const response = await fetch(url, { signal: controller.signal });
  const parts = [];
  let have = 0;
  const reader = response.body.getReader();
  while (have < bytes) {
    const { value, done } = await reader.read();
    if (done) break;
    parts.push(value);
    have += value.length;
  }
  controller.abort();
  return { response, data: Buffer.concat(parts) };
}

before(async () => {
  if (skip) return;
  service = new Service();
  await service.start();
  const dir = path.join(service.media, 'Directo');
  fs.mkdirSync(dir, { recursive: true });
  const video = (seconds) => ['-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25:duration=${seconds}`];
  const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];
  makeFile(path.join(dir, 'Primer_capitulo.mp4'), [...video(9), '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    ...x264, '-c:a', 'aac', '-shortest']);
  makeFile(path.join(dir, 'segundo.capitulo.mp4'), [...video(7), '-f', 'lavfi', '-i', 'sine=frequency=660:sample_rate=44100',
    ...x264, '-c:a', 'aac', '-shortest']);

  const files = fs.readdirSync(dir).sort().map((name) => path.join(dir, name));
  channel = await startChannel(service, 'Directo & "Noticias"', files);
});

after(async () => {
  if (service) await service.stop();
});

test('a media server adds the tuner by address and reads the line-up, a stream and the guide', { skip: skip || false, timeout: 60000 }, async () => {
  const discover = await (await fetch(`${service.url}/discover.json`)).json();
  assert.equal(discover.FriendlyName, 'TIVEL');
  assert.match(discover.DeviceID, /^[0-9A-F]{8}$/);
  assert.equal(discover.BaseURL, service.url);
  // The tuner count is what media servers take as their limit of streams
  // at once: one channel must not mean one viewer.
  assert.ok(discover.TunerCount >= 16, `TunerCount ${discover.TunerCount}`);
  const status = await (await fetch(`${discover.BaseURL}/lineup_status.json`)).json();
  assert.equal(status.ScanInProgress, 0);
  assert.equal(status.ScanPossible, 0);
  const device = await (await fetch(`${discover.BaseURL}/device.xml`)).text();
  assert.ok(device.includes(`<serialNumber>${discover.DeviceID}</serialNumber>`), device);

  const lineup = await (await fetch(discover.LineupURL)).json();
  const entry = lineup.find((e) => e.GuideNumber === String(channel));
  assert.ok(entry, JSON.stringify(lineup));
  assert.equal(entry.GuideName, 'Directo & "Noticias"');
  assert.equal(entry.VideoCodec, 'H264');
  assert.equal(entry.AudioCodec, 'AAC');
  assert.equal(entry.HD, 1);

  // What the tuner sends is MPEG-TS from its first byte: 188-byte packets.
  const { response, data } = await readSome(entry.URL, 188 * 2000);
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('content-type'), 'video/mp2t');
  assert.ok(data.length >= 188 * 2000, `only ${data.length} bytes`);
  for (let at = 0; at < 188 * 2000; at += 188) assert.equal(data[at], 0x47, `no sync byte at ${at}`);

  const guideResponse = await fetch(`${service.url}/epg.xml`);
  assert.equal(guideResponse.headers.get('content-type'), 'application/xml');
  const guide = await guideResponse.text();
  const file = path.join(service.dir, 'epg.xml');
  fs.writeFileSync(file, guide);
  const lint = spawnSync('/usr/bin/xmllint', ['--noout', '--dtdvalid', xmltvDtd, file], { encoding: 'utf8' });
  assert.equal(lint.status, 0, `xmllint: ${lint.stderr}`);
  // The guide names the channel by its guide id and shows the line-up's
  // number; its programmes follow the playlist with readable titles and
  // cover the next day.
  assert.ok(guide.includes(`<channel id="${channel}.tivel">`), guide.slice(0, 2000));
  assert.ok(guide.includes(`<display-name>${entry.GuideNumber}</display-name>`), guide.slice(0, 2000));
  const programmes = [...guide.matchAll(/<programme start="(\d{14}) \+0000" stop="(\d{14}) \+0000" channel="(\d+)\.tivel">\s*<title>([^<]*)<\/title>/g)]
    .filter((m) => m[3] === String(channel));
  const asDate = (t) => Date.UTC(+t.slice(0, 4), +t.slice(4, 6) - 1, +t.slice(6, 8), +t.slice(8, 10), +t.slice(10, 12), +t.slice(12, 14));
  assert.ok(asDate(programmes[0][1]) <= Date.now() && asDate(programmes[0][2]) > Date.now() - 2000);
  for (let i = 1; i < programmes.length; i++) assert.equal(programmes[i][1], programmes[i - 1][2], `gap before entry ${i}`);
  // Files of seconds are gathered into entries of a minute or more, named
  // after the channel, and the guide covers the whole next day.
  assert.ok(programmes.length <= 2000, `${programmes.length} entries`);
  assert.ok(asDate(programmes[programmes.length - 1][2]) >= Date.now() + 24 * 3600 * 1000 - 60000);
  // Only the ends of the day may hold a file alone (the one playing now,
  // the last one begun before the horizon).
  const channelName = 'Directo &amp; &quot;Noticias&quot;';
  const alone = programmes.filter((m) => m[4] !== channelName);
  assert.ok(alone.length <= 2, JSON.stringify(alone.map((m) => m[4])));
  for (const m of alone) assert.ok(['Primer capitulo', 'segundo capitulo'].includes(m[4]), m[4]);
});

// The media servers' own discovery client, asked on the loopback address
// only (a bare `discover` broadcasts on every network).
const hdhomerunConfig = '/usr/bin/hdhomerun_config';
test('hdhomerun_config discovers the tuner by its UDP protocol', { skip: skip || (fs.existsSync(hdhomerunConfig) ? false : `${hdhomerunConfig} is not installed`), timeout: 30000 }, async () => {
  const discover = await (await fetch(`${service.url}/discover.json`)).json();
  const run = spawnSync(hdhomerunConfig, ['discover', '127.0.0.1'], { encoding: 'utf8', timeout: 15000 });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}\n${service.log()}`);
  assert.equal(run.stdout.trim(), `hdhomerun device ${discover.DeviceID} found at 127.0.0.1`);
});

test('the monitoring text parses with Prometheus\'s own parser and tells the channel is live', { skip: skip || false, timeout: 60000 }, async () => {
  await readSome(`${service.url}/streams/${channel}/live.ts`, 188 * 500);
  const script = `
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        out.setdefault(s.name, []).append({"labels": s.labels, "value": s.value, "type": family.type})
print(json.dumps(out))
`;
  const id = String(channel);
  let text, m;
  const scrape = async () => {
    text = await (await fetch(`${service.url}/metrics`)).text();
    const parsed = spawnSync(python, ['-c', script], { input: text, encoding: 'utf8' });
    assert.equal(parsed.status, 0, `parser: ${parsed.stderr}\n${text}`);
    m = JSON.parse(parsed.stdout);
    const states = m.tivel_channel_state.filter((s) => s.labels.channel === id);
    assert.equal(states.length, 7);
    assert.equal(states.filter((s) => s.value === 1).length, 1, JSON.stringify(states));
    return states.find((s) => s.labels.state === 'LIVE').value === 1;
  };
  // Each new file is STANDBY until its first check sees it written.
  assert.ok(await waitFor(scrape, 15000, 300), JSON.stringify(m.tivel_channel_state));
  const live = m.tivel_channel_state.find((s) => s.labels.channel === id && s.labels.state === 'LIVE');
  assert.equal(live.labels.name, 'Directo & "Noticias"');
  assert.equal(m.tivel_channel_encoder_up.find((s) => s.labels.channel === id).value, 1);
  assert.ok(m.tivel_channel_bitrate_bytes_per_second.find((s) => s.labels.channel === id).value > 0);
  assert.equal(m.tivel_channel_on_air.find((s) => s.labels.channel === id).value, 1);
  assert.equal(m.tivel_channel_desired.find((s) => s.labels.channel === id).value, 1);
  assert.equal(m.tivel_build_info.length, 1);
  assert.match(m.tivel_build_info[0].labels.version, /^\d+\.\d+\.\d+$/);
  assert.equal(m.tivel_build_info[0].value, 1);
  assert.ok(m.tivel_segments_served_total[0].value >= 1);
  assert.equal(m.tivel_segments_served_total[0].type, 'counter');
  assert.ok(m.tivel_http_requests_total.some((s) => s.labels.route === 'live' && s.labels.code === '2xx'));
  assert.ok(m.tivel_http_sent_bytes_total[0].value > 188 * 500);
  assert.ok(m.tivel_service_resident_memory_bytes[0].value > 0);
  assert.ok(!text.includes(service.media) && !text.includes(service.data), 'no paths in the monitoring text');
});

test('ffmpeg and mpv play the continuous stream across file changes', { skip: skip || false, timeout: 180000 }, async () => {
  const url = `${service.url}/streams/${channel}/live.ts`;
  const [ff, mpv] = await Promise.all([watchWithFfmpeg(url, watchSeconds), watchWithMpv(url, watchSeconds, service.dir)]);
  // Nine and seven seconds: some six file changes in the minute.
  assert.ok(ff.decoded >= watchSeconds - 15, `ffmpeg decoded only ${ff.decoded} s:\n${ff.log.slice(-3000)}`);
  assert.ok(played(mpv.samples) >= watchSeconds - 15,
    `mpv played only ${played(mpv.samples)} s: ${JSON.stringify(mpv.samples.map((x) => x.time))} ${mpv.stderr}`);
  assert.ok(longestFreeze(mpv.samples) <= 3, `mpv froze for ${longestFreeze(mpv.samples)} s`);
});

// Prometheus's own linter on a live answer with a running channel: names,
// types, units and help texts as the ecosystem expects them.
const promtool = '/usr/bin/promtool';
test('promtool finds nothing to say about a live /metrics answer', { skip: skip || (fs.existsSync(promtool) ? false : `${promtool} is not installed`), timeout: 30000 }, async () => {
  const text = await (await fetch(`${service.url}/metrics`)).text();
  assert.ok(text.includes(`tivel_channel_on_air{channel="${channel}"`), text);
  const check = spawnSync(promtool, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  assert.equal(check.status, 0, `promtool check metrics: ${check.stdout}${check.stderr}`);
  assert.equal(check.stdout + check.stderr, '');
});

// The channel changes files every 7 to 9 seconds, and each change passes
// through STANDBY until the supervisor's next check: the on-air gauge that
// dashboards and alerts follow must hold through those changes.
test('the on-air gauge holds through file changes while the state passes through STANDBY', { skip: skip || false, timeout: 60000 }, async () => {
  const id = String(channel);
  const sampleOf = (text, name) => {
    const line = text.split('\n').find((l) => l.startsWith(name) && l.includes(`channel="${id}"`));
    return line ? Number(line.slice(line.lastIndexOf(' ') + 1)) : NaN;
  };
  const states = new Map();
  const offAir = [];
  const end = Date.now() + 36000;
  let scrapes = 0;
  while (Date.now() < end) {
    const text = await (await fetch(`${service.url}/metrics`)).text();
    scrapes++;
    const state = text.split('\n').find((l) => l.startsWith('tivel_channel_state{') && l.includes(`channel="${id}"`) && l.endsWith(' 1'));
    const word = state ? state.match(/state="([^"]+)"/)[1] : 'none';
    states.set(word, (states.get(word) || 0) + 1);
    if (sampleOf(text, 'tivel_channel_on_air{') !== 1) offAir.push(`${new Date().toISOString()} ${word}`);
    await new Promise((r) => setTimeout(r, 400));
  }
  assert.ok(scrapes >= 40, `only ${scrapes} scrapes`);
  assert.ok(states.get('STANDBY') > 0, `never saw STANDBY: ${JSON.stringify([...states])}`);
  assert.ok(states.get('LIVE') > 0, `never saw LIVE: ${JSON.stringify([...states])}`);
  assert.deepEqual(offAir, [], `off air in ${offAir.length} of ${scrapes} scrapes`);
});

// Each file's encoder starts its timestamps anew; VLC stops its clock for
// good when the stream's time jumps back, so the stream must not.
test('VLC plays the continuous stream across file changes', { skip: skip || false, timeout: 180000 }, async () => {
  const vlc = await watchWithVlc(`${service.url}/streams/${channel}/live.ts`, watchSeconds);
  assert.ok(played(vlc.samples) >= watchSeconds - 20,
    `VLC played only ${played(vlc.samples)} s: ${JSON.stringify(vlc.samples.map((x) => x.time))} ${vlc.stderr.slice(-2000)}`);
  assert.ok(longestFreeze(vlc.samples) <= 4, `VLC froze for ${longestFreeze(vlc.samples)} s`);
});
