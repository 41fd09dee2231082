// Browser-test harness: a private data directory and media folder, the real
// service on a free loopback port, and Debian's Chromium driven by
// playwright-core. Everything is created under one temporary directory that
// is removed at the end; screenshots go to the test output directory.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const binary = process.env.TIVEL_BINARY || path.join(repoRoot, 'build', 'tivel');
export const ffmpeg = '/opt/tivel-247/bin/ffmpeg';
export const chromiumPath = '/usr/bin/chromium';
export const outputDir = process.env.TIVEL_E2E_OUT || path.join(os.tmpdir(), `tivel-e2e-output-${process.pid}`);
export const password = 'contraseña-de-prueba-42';

const playwrightEntry = path.join(repoRoot, 'web', 'node_modules', 'playwright-core', 'index.mjs');

// Why the whole suite cannot run here, or '' when it can.
export function missingPrerequisite() {
  if (!fs.existsSync(binary)) return `the service binary ${binary} is not built`;
  if (!fs.existsSync(playwrightEntry)) return 'web/node_modules/playwright-core is missing (run npm ci in web/)';
  if (!fs.existsSync(chromiumPath)) return `${chromiumPath} is not installed`;
  if (!fs.existsSync(ffmpeg)) return `${ffmpeg} is not installed`;
  return '';
}

export async function loadChromium() {
  const { chromium } = await import(playwrightEntry);
  return chromium;
}

// Polls pred until it returns a truthy value or the time is up; returns the
// last value so callers can assert on it.
export async function waitFor(pred, timeoutMs, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await pred();
    if (value || Date.now() >= end) return value;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Short clips made with lavfi: H.264 + AAC, small frame, a few seconds.
function makeClip(file, seconds, frequency) {
  const result = spawnSync(ffmpeg, [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=25`,
    '-f', 'lavfi', '-i', `sine=frequency=${frequency}:sample_rate=48000`,
    '-t', String(seconds),
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25',
    '-c:a', 'aac', '-b:a', '64k', '-shortest', file,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  if (result.status !== 0) throw new Error(`ffmpeg failed for ${file}: ${result.stderr}`);
}

// The media tree the tests browse:
//   Series A/ep1.mp4, ep2.mp4, ep10.mp4   (natural order 1, 2, 10)
//   Películas/clip.mkv
//   Vacía/notes.txt                       (a folder without videos)
function makeMedia(root) {
  const series = path.join(root, 'Series A');
  const movies = path.join(root, 'Películas');
  const empty = path.join(root, 'Vacía');
  for (const dir of [series, movies, empty]) fs.mkdirSync(dir, { recursive: true });
  // Several check intervals (10 s by default) long, so the supervisor sees
  // the playlist grow while a file still plays and reports LIVE for a good
  // part of every file, well beyond the panel's 10-second refresh.
  makeClip(path.join(series, 'ep1.mp4'), 40, 440);
  fs.copyFileSync(path.join(series, 'ep1.mp4'), path.join(series, 'ep2.mp4'));
  fs.copyFileSync(path.join(series, 'ep1.mp4'), path.join(series, 'ep10.mp4'));
  makeClip(path.join(movies, 'clip.mkv'), 4, 660);
  fs.writeFileSync(path.join(empty, 'notes.txt'), 'sin videos\n');
}

// Kills, by pid, any process still running from our temporary directory
// (an encoder left behind if the service died); only our own children can
// have that directory on their command line.
function killLeftovers(dir) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline = '';
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmdline.includes(dir)) {
      try {
        process.kill(Number(entry), 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
  }
}

export class Service {
  // `env`: variables added to the service's environment; `program`: the
  // service's executable, when not the build's (a benchmark comparing two
  // builds side by side).
  constructor({ env = {}, program = binary } = {}) {
    this.env = env;
    this.program = program;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tivel-e2e-'));
    this.data = path.join(this.dir, 'data');
    this.media = path.join(this.dir, 'media');
    this.logFile = path.join(this.dir, 'serve.log');
    this.child = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    fs.mkdirSync(this.media, { recursive: true });
    makeMedia(this.media);
    this.port = await freePort();
    const init = spawnSync(this.program, ['-data', this.data, '-port', String(this.port), '-media-root', this.media, 'init'], {
      input: password + '\n',
      stdio: ['pipe', 'pipe', 'pipe'],
      timeout: 60000,
    });
    if (init.status !== 0) throw new Error(`init failed (${init.status}): ${init.error || init.stderr}`);
    const log = fs.openSync(this.logFile, 'a');
    // The service listens on every interface by default; tests keep it on loopback.
    this.child = spawn(this.program, ['-data', this.data, 'serve'], {
      stdio: ['ignore', log, log],
      env: { ...process.env, ...this.env, TIVEL_LISTEN_HOST: '127.0.0.1' },
    });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => this.child.once('exit', (code, signal) => resolve({ code, signal })));
    const ready = await waitFor(async () => {
      if (this.child.exitCode !== null) return 'exited';
      try {
        const response = await fetch(this.url + '/healthz');
        return response.ok ? 'ok' : '';
      } catch {
        return '';
      }
    }, 30000, 150);
    if (ready !== 'ok') throw new Error(`service did not answer /healthz: ${this.log()}`);
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 40000);
      await this.exited;
      clearTimeout(timer);
    }
    killLeftovers(this.dir);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser(chromium) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tivel-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1360, height: 900 },
    locale: 'es-ES',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
