// The live monitor: plays a channel's HLS stream in its dialog, natively
// when the browser can and through hls.js (loaded on first need) when not.
// Every open and close starts a new generation; events of an older one are
// ignored.
import { copyText, onDialogClose, openDialog } from './dialogs.js';
import { $ } from './dom.js';
import { findChannel } from './state.js';

const HLS_TYPE = 'application/vnd.apple.mpegurl';

const monitor = { gen: 0, hls: null, channel: null, url: '', active: false, retries: 0 };
// A native player that fails on a channel still waking up (its playlist
// answers only once the encoder has a segment) tries again this many times.
const NATIVE_RETRIES = 4;
const RETRY_MS = 2000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks for the playlist until it is there: the request wakes a sleeping
// on-demand channel, and the server answers 503 while the encoder starts.
// False when the monitor was closed meanwhile, or the channel has no
// stream at all (404).
async function waitForPlaylist(gen, url) {
  for (let i = 0; i < 12; i++) {
    if (gen !== monitor.gen) return false;
    try {
      const answer = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
      if (answer.ok) return true;
      if (answer.status === 404) return false;
    } catch {
      // The network hiccuped: ask again.
    }
    await pause(RETRY_MS);
  }
  return false;
}

async function playNatively(gen, url) {
  const video = $('#monitor-video');
  const state = String(monitor.channel?.runtime?.state || '');
  if (state !== 'LIVE') monitorStatus(gen, state === 'SLEEPING' ? 'Despertando el canal…' : 'Esperando la emisión…');
  if (!(await waitForPlaylist(gen, url))) {
    monitorStatus(gen, 'El canal no emite ahora. Inícielo o pulse Reconectar.');
    return;
  }
  if (gen !== monitor.gen) return;
  video.src = url;
  monitorStatus(gen, 'Pulsa ▶ para reproducir con audio.');
}
let hlsLoader = null;

function monitorStatus(gen, text) {
  if (gen !== monitor.gen) return;
  $('#monitor-status').textContent = text;
}

function closeMonitor() {
  monitor.gen++;
  monitor.active = false;
  if (monitor.hls) {
    try {
      monitor.hls.destroy();
    } catch {
      // A half-initialised player may refuse; it is dropped either way.
    }
    monitor.hls = null;
  }
  const video = $('#monitor-video');
  video.pause();
  if (video.hasAttribute('src')) {
    video.removeAttribute('src');
    video.load();
  }
}

// Loads /hls.min.js once per page life; a failed load is forgotten so that
// the next attempt tries again.
function loadHlsLibrary() {
  if (window.Hls) return Promise.resolve(window.Hls);
  if (!hlsLoader) {
    hlsLoader = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = '/hls.min.js';
      script.async = true;
      script.onload = () => {
        if (window.Hls) {
          resolve(window.Hls);
        } else {
          script.remove();
          hlsLoader = null;
          reject(new Error('No se pudo cargar el reproductor local'));
        }
      };
      script.onerror = () => {
        script.remove();
        hlsLoader = null;
        reject(new Error('No se pudo cargar el reproductor local'));
      };
      document.head.appendChild(script);
    });
  }
  return hlsLoader;
}

async function openMonitor(channel) {
  closeMonitor();
  const gen = ++monitor.gen;
  monitor.channel = channel;
  monitor.active = true;
  const url = new URL(`/streams/${Number(channel.id) || 0}/index.m3u8`, location.href).href;
  monitor.url = url;
  monitor.retries = 0;
  const dialog = $('#monitor-dialog');
  const video = $('#monitor-video');
  $('#monitor-title').textContent = 'Monitor · ' + (channel.name ?? '');
  $('#monitor-url').value = url;
  monitorStatus(gen, 'Preparando emisión…');
  openDialog(dialog);
  video.muted = false;
  video.volume = 1;
  try {
    if (video.canPlayType(HLS_TYPE)) {
      await playNatively(gen, url);
      return;
    }
    const Hls = await loadHlsLibrary();
    if (gen !== monitor.gen) return;
    if (!Hls.isSupported()) {
      monitorStatus(gen, 'Este navegador no admite HLS. Abre la URL en VLC.');
      return;
    }
    const player = new Hls({ enableWorker: false, backBufferLength: 15, maxBufferLength: 20, maxMaxBufferLength: 20 });
    monitor.hls = player;
    player.on(Hls.Events.MANIFEST_PARSED, () => {
      monitorStatus(gen, 'Listo. Pulsa ▶ para reproducir con audio.');
    });
    player.on(Hls.Events.ERROR, (_event, data) => {
      if (!data || !data.fatal || gen !== monitor.gen) return;
      monitorStatus(gen, 'No se puede reproducir. Comprueba que el canal esté LIVE; si el códec no es compatible, usa H.264 + AAC. Pulsa Reconectar para reintentar.');
      player.destroy();
      if (monitor.hls === player) monitor.hls = null;
    });
    player.loadSource(url);
    player.attachMedia(video);
  } catch (e) {
    monitorStatus(gen, e.message);
  }
}

export const actions = {
  monitor: (el) => {
    const channel = findChannel(el.dataset.id);
    if (channel) openMonitor(channel);
  },
  'monitor-reconnect': () => {
    if (monitor.channel) openMonitor(monitor.channel);
  },
  'monitor-copy': () => copyText(monitor.url, $('#monitor-url')),
};

export function initMonitor() {
  onDialogClose($('#monitor-dialog'), closeMonitor);
  $('#monitor-video').addEventListener('error', () => {
    if (!monitor.active) return;
    // A frame the browser cannot decode (a damaged file passed through in
    // copy mode) stops the media element; hls.js attaches it anew and
    // playback goes on with the next segments.
    if (monitor.hls) {
      monitor.hls.recoverMediaError();
      $('#monitor-video').play().catch(() => {});
      return;
    }
    // The native player gave up, most often on a channel that was still
    // waking: it tries again a few times before saying so.
    if (monitor.retries < NATIVE_RETRIES) {
      monitor.retries++;
      const gen = monitor.gen;
      const video = $('#monitor-video');
      video.removeAttribute('src');
      video.load();
      monitorStatus(gen, 'Reconectando…');
      pause(RETRY_MS).then(() => (gen === monitor.gen ? playNatively(gen, monitor.url) : undefined));
      return;
    }
    monitorStatus(monitor.gen, 'Error de reproducción. Comprueba el estado del canal y la compatibilidad de sus codecs.');
  });
}
