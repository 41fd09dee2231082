// The channel list: the public M3U playlist with its dialog, then every
// channel's card.
import { api } from '../api.js';
import { channelCards } from '../card.js';
import { copyText, openDialog } from '../dialogs.js';
import { $ } from '../dom.js';
import { esc, plural } from '../format.js';
import { emptyBlock, heading, newChannelButton } from '../markup.js';
import { channels, setChannels } from '../state.js';

// The public playlist object last loaded: url, enabled, content.
let publicPlaylist = null;

export async function load() {
  const [list, playlist] = await Promise.all([api('channels'), api('playlist')]);
  setChannels(list);
  publicPlaylist = playlist || {};
  return publicPlaylist;
}

export function html(playlist) {
  const enabled = !!playlist.enabled;
  const cards = channelCards(channels);
  return `${heading('Mis canales', 'Cada señal tiene su propia historia. Administra tu programación 24/7.', newChannelButton)}
    <section class="panel playlist-panel">
      <header class="panel-head"><h2>Playlist M3U pública</h2><p class="eyebrow ${enabled ? 'on' : 'off'}">${enabled ? 'ACTIVADA' : 'DESACTIVADA EN CONFIGURACIÓN'}</p></header>
      <label>URL para tu app IPTV, con la guía de programación <input id="guide-playlist-url" type="text" readonly value="${esc(playlist.guide_playlist_url)}"></label>
      <div class="button-row">
        <button type="button" class="primary" data-action="copy-guide-playlist-url">Copiar URL con guía</button>
      </div>
      <label>URL M3U sin guía, para reproductores sencillos <input id="public-url" type="text" readonly value="${esc(playlist.url)}"></label>
      <div class="button-row">
        <button type="button" class="ghost" data-action="copy-public-url">Copiar URL</button>
        <button type="button" class="ghost" data-action="full-m3u">Ver M3U completa</button>
        ${enabled ? `<a class="button ghost" href="${esc(playlist.url)}" download>Descargar M3U ↓</a>` : ''}
      </div>
      <div class="live-tv-links">
        <label>Guía XMLTV <input id="guide-url" type="text" readonly value="${esc(playlist.guide_url)}"></label>
        <button type="button" class="ghost" data-action="copy-guide-url">Copiar</button>
        <label>Sintonizador HDHomeRun <input id="tuner-url" type="text" readonly value="${esc(playlist.tuner_url)}"></label>
        <button type="button" class="ghost" data-action="copy-tuner-url">Copiar</button>
      </div>
    </section>
    <p class="count-line muted">${plural(channels.length, 'canal', 'canales')}</p>
    ${cards ? `<div class="cards">${cards}</div>` : emptyBlock('Tu primer canal, a un clic', 'Añade una playlist y enciende la señal.')}`;
}

async function openFullPlaylist() {
  const p = await api('playlist');
  publicPlaylist = p;
  $('#m3u-url').value = p.url ?? '';
  $('#m3u-content').textContent = p.content ?? '';
  openDialog($('#m3u-dialog'));
}

export const actions = {
  'full-m3u': () => openFullPlaylist(),
  'copy-guide-playlist-url': () => copyText(publicPlaylist && publicPlaylist.guide_playlist_url, $('#guide-playlist-url')),
  'copy-public-url': () => copyText(publicPlaylist && publicPlaylist.url, $('#public-url')),
  'copy-guide-url': () => copyText(publicPlaylist && publicPlaylist.guide_url, $('#guide-url')),
  'copy-tuner-url': () => copyText(publicPlaylist && publicPlaylist.tuner_url, $('#tuner-url')),
  'copy-m3u-url': () => copyText($('#m3u-url').value, $('#m3u-url')),
  'copy-m3u-content': () => copyText($('#m3u-content').textContent, $('#m3u-content')),
};
