// The live monitor: plays a channel's HLS stream in its dialog, natively
// when the browser can and through hls.js (loaded on first need) when not.
// Every open and close starts a new generation; events of an older one are
// ignored.
import { copyText, onDialogClose, openDialog } from './dialogs.js';
import { $ } from './dom.js';
import { findChannel } from './state.js';

const HLS_TYPE = 'application/vnd.apple.mpegurl';

const monitor = { gen: 0, hls: null, channel: null, url: '', active: false };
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
      video.src = url;
      monitorStatus(gen, 'Pulsa ▶ para reproducir con audio.');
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
    monitorStatus(monitor.gen, 'Error de reproducción. Comprueba el estado del canal y la compatibilidad de sus codecs.');
  });
}
