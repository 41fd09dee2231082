// The channel card shown by the dashboard and the channel list, the
// buttons on it and the channel's own M3U dialog.
import { api } from './api.js';
import { confirmAction, copyText, openDialog, toast } from './dialogs.js';
import { $ } from './dom.js';
import { baseName, clampPct, cut, esc, fmtDuration, placeholderInitials, plural } from './format.js';
import { render } from './shell.js';

// The cards of the first `count` channels of the list, in order, each
// placeholder distinct among all of the list's.
export function channelCards(list, count = list.length) {
  const initials = placeholderInitials(list.map((c) => c.name));
  return list.slice(0, count).map((c, i) => channelCard(c, initials[i])).join('');
}

export function channelCard(channel, initials = placeholderInitials([channel.name])[0]) {
  const runtime = channel.runtime || {};
  const stateWord = String(runtime.state || 'OFFLINE');
  const stateClasses = stateWord.split(/\s+/).filter(Boolean).map((w) => esc(w.replace(/[^A-Za-z0-9_-]/g, ''))).join(' ');
  const videos = Array.isArray(channel.videos) ? channel.videos : [];
  const pid = Number(runtime.pid) || 0;
  const entry = videos.find((v) => v.path === runtime.current);
  const entryDuration = entry ? Number(entry.duration) || 0 : 0;
  const progress = Number(runtime.progress) || 0;
  const pct = entryDuration > 0 ? clampPct((progress / entryDuration) * 100) : 0;
  const playing = pid > 0 && runtime.current;
  // Only a channel on its way to the air or on it plays something now; a
  // stopped one, or one its worker gave up on, shows why instead.
  const onItsWay = ['LIVE', 'STANDBY', 'RESTARTING'].includes(stateWord);
  const gaveUp = stateWord === 'STALLED' || stateWord === 'BAD FILE';
  const retryAt = Date.parse(runtime.retry_at);
  const started = Date.parse(runtime.started);
  const activeFor = pid > 0 && Number.isFinite(started) ? fmtDuration((Date.now() - started) / 1000) : '—';
  const poster = typeof channel.poster === 'string' && channel.poster.startsWith('/posters/') ? channel.poster : '';
  const hasBad = videos.some((v) => v.bad);
  const id = Number(channel.id) || 0;
  return `<article class="card" data-channel="${id}">
    <div class="card-banner">
      ${poster ? `<img src="${esc(poster)}" alt="">` : `<span class="card-initials">${esc(initials)}</span>`}
      <span class="badge ${stateClasses}">${esc(stateWord)}</span>
      ${channel.number ? `<span class="card-number" title="Número de canal">${esc(channel.number)}</span>` : ''}
    </div>
    <div class="card-body">
      <h3 class="card-name">${esc(channel.name)}</h3>
      <p class="muted card-meta">${esc(channel.category || 'Sin categoría')}</p>
      <p class="muted card-meta">${plural(videos.length, 'archivo', 'archivos')} · ${fmtDuration(channel.duration)}</p>
      ${onItsWay ? `<div class="now">
        <p class="eyebrow">REPRODUCIENDO AHORA</p>
        <p class="now-file">${runtime.current ? esc(baseName(runtime.current)) : 'En espera de emisión'}</p>
        <div class="bar"><span data-pct="${pct}"></span></div>
        ${playing ? `<p class="muted small-text">${fmtDuration(progress)} / ${fmtDuration(entryDuration)}</p>` : ''}
      </div>` : stateWord === 'SLEEPING' ? `<div class="now">
        <p class="eyebrow">A DEMANDA</p>
        <p class="now-file">En espera de espectadores</p>
      </div>` : gaveUp ? `<div class="now problem" role="status">
        <p class="eyebrow">FUERA DEL AIRE</p>
        <p class="now-file">${esc(runtime.last_error || 'El canal se detuvo por sí solo')}</p>
        <p class="muted small-text">${Number.isFinite(retryAt) ? `Reintento automático a las ${esc(new Date(retryAt).toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' }))}` : 'Sin reintento automático: inícielo cuando esté resuelto'}</p>
      </div>` : `<div class="now">
        <p class="eyebrow">DETENIDO</p>
        <p class="now-file muted">Sin emisión</p>
      </div>`}
      <ul class="card-facts">
        <li>PID ${pid > 0 ? pid : '—'}</li>
        <li>${pid > 0 ? `${Math.round(Number(runtime.bitrate) || 0)} kb/s` : '— kb/s'}</li>
        <li>${activeFor} activo</li>
        <li>${plural(runtime.restarts, 'reinicio', 'reinicios')} hoy</li>
        <li><a href="/streams/${id}/index.m3u8" target="_blank" rel="noopener">URL HLS ↗</a></li>
      </ul>
      ${runtime.last_error && !gaveUp ? `<p class="card-error">${esc(cut(runtime.last_error, 220))}</p>` : ''}
      <div class="card-actions">
        <button type="button" class="ghost small" data-action="m3u-channel" data-id="${id}">M3U del canal</button>
        <button type="button" class="ghost small" data-action="monitor" data-id="${id}">▷ Monitor</button>
        <button type="button" class="primary small" data-action="start" data-id="${id}">▶ Start</button>
        <button type="button" class="ghost small" data-action="stop" data-id="${id}">■ Stop</button>
        <button type="button" class="ghost small" data-action="restart" data-id="${id}">↻ Restart</button>
        <button type="button" class="ghost small" data-action="edit" data-id="${id}">Edit</button>
        <button type="button" class="danger small" data-action="delete" data-id="${id}">Delete</button>
        ${hasBad ? `<button type="button" class="ghost small" data-action="reset-files" data-id="${id}">Rehabilitar archivos</button>` : ''}
      </div>
    </div>
  </article>`;
}

async function channelAction(action, id) {
  const answer = await api(`channels/${encodeURIComponent(id)}/${action}`, 'POST', {});
  await render();
  // A start on a host past its capacity happens, with the warning.
  toast(answer && answer.warning ? `Canal iniciado. ${answer.warning}` : 'Acción aplicada al canal');
}

async function deleteChannel(id) {
  const ok = await confirmAction('Eliminar canal', 'Se eliminarán el canal y su playlist. Los videos originales permanecen en el servidor.');
  if (!ok) return;
  await api('channels/' + encodeURIComponent(id), 'DELETE', {});
  await render();
}

async function openChannelPlaylist(id) {
  const p = await api(`channels/${encodeURIComponent(id)}/playlist`);
  $('#channel-m3u-title').textContent = 'M3U · ' + (p.name ?? '');
  $('#channel-m3u-note').textContent = p.enabled ? 'Esta lista contiene únicamente este canal.' : 'La publicación de M3U está desactivada en Configuración.';
  $('#channel-m3u-url').value = p.url ?? '';
  $('#channel-m3u-content').textContent = p.content ?? '';
  $('#channel-m3u-stream').value = p.stream_url ?? '';
  openDialog($('#channel-m3u-dialog'));
}

export const actions = {
  start: (el) => channelAction('start', el.dataset.id),
  stop: (el) => channelAction('stop', el.dataset.id),
  restart: (el) => channelAction('restart', el.dataset.id),
  'reset-files': (el) => channelAction('reset-files', el.dataset.id),
  delete: (el) => deleteChannel(el.dataset.id),
  'm3u-channel': (el) => openChannelPlaylist(el.dataset.id),
  'copy-channel-m3u-url': () => copyText($('#channel-m3u-url').value, $('#channel-m3u-url')),
  'copy-channel-m3u-content': () => copyText($('#channel-m3u-content').textContent, $('#channel-m3u-content')),
  'copy-channel-stream': () => copyText($('#channel-m3u-stream').value, $('#channel-m3u-stream')),
};
