// The dashboard: host and channel figures, the watchdog's counters, recent
// events and the first channels.
import { api } from '../api.js';
import { channelCards } from '../card.js';
import { clampPct, cut, esc, eventLabel, fmtBytes, fmtDuration, fmtPercent, fmtTime, plural } from '../format.js';
import { decoBars, emptyBlock, heading, newChannelButton } from '../markup.js';
import { channels, setChannels } from '../state.js';

export async function load() {
  const [dash, list, events] = await Promise.all([api('dashboard'), api('channels'), api('events')]);
  setChannels(list);
  return { dash: dash || {}, events: Array.isArray(events) ? events : [] };
}

export function html({ dash: d, events }) {
  const live = Number(d.channels_active) > 0;
  const stat = (label, value, note) => `<div class="stat panel"><p class="muted">${label}</p><p class="stat-value">${value}</p><p class="muted small-text">${note}</p></div>`;
  const meter = (label, used, total) => {
    const pct = Number(total) > 0 ? clampPct((Number(used) / Number(total)) * 100) : 0;
    return `<div class="meter"><div class="meter-head"><span>${label}</span><span class="muted">${fmtBytes(used)} / ${fmtBytes(total)}</span></div><div class="bar"><span data-pct="${pct}"></span></div></div>`;
  };
  const figure = (label, value) => `<div class="figure"><p class="muted small-text">${label}</p><p>${value}</p></div>`;
  const recent = events.slice(0, 3).map((e) => `<li><span class="muted">${esc(fmtTime(e.at))} · ${esc(eventLabel(e.kind))}</span><span>${esc(cut(e.message, 100))}</span></li>`).join('');
  const cards = channelCards(channels, 3);
  const overload = d.overload ? `<p class="notice warning-notice" role="alert">${esc(d.overload)}</p>` : '';
  // Channels their worker gave up on are off the air although wanted: each
  // says why and when it is tried again.
  const gaveUp = channels.filter((c) => ['STALLED', 'BAD FILE'].includes(String(c.runtime?.state)));
  const problems = gaveUp.length ? `<div class="notice warning-notice problems" role="alert">
      <p><strong>${esc(plural(gaveUp.length, 'canal fuera del aire', 'canales fuera del aire'))}</strong></p>
      <ul>${gaveUp.map((c) => {
        const retry = Date.parse(c.runtime.retry_at);
        const when = Number.isFinite(retry) ? ` · reintento automático a las ${new Date(retry).toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' })}` : '';
        return `<li><strong>${esc(c.name)}</strong>: ${esc(c.runtime.last_error || 'se detuvo por sí solo')}${esc(when)}</li>`;
      }).join('')}</ul>
    </div>` : '';
  return `${heading('Todo bajo control.', 'Tu programación, la salud de tus canales y tu servidor en un solo lugar.', newChannelButton)}
    ${overload}
    ${problems}
    <section class="hero">
      <div>
        <p class="eyebrow">EMISIÓN CONTINUA</p>
        <h2>${live ? 'Tu señal sigue en movimiento.' : 'Tu próxima señal empieza aquí.'}</h2>
        <p>${esc(plural(d.channels_healthy, 'canal saludable', 'canales saludables'))} · ${esc(plural(d.channels_active, 'emisión activa', 'emisiones activas'))}${Number(d.channels_sleeping) > 0 ? ` · ${esc(plural(d.channels_sleeping, 'canal', 'canales'))} en espera de espectadores` : ''}</p>
      </div>
      ${decoBars(18, 'hero-bars')}
    </section>
    <section class="stats">
      ${stat('Canales activos', esc(d.channels_active ?? 0), `${esc(plural(d.channels_total, 'canal', 'canales'))} en tu biblioteca`)}
      ${stat('Canales saludables', esc(d.channels_healthy ?? 0), `${esc(d.channels_error ?? 0)} con incidencias`)}
      ${stat('CPU del servidor', fmtPercent(d.cpu_percent), 'Uso entre las últimas muestras')}
      ${stat('Memoria del servidor', fmtBytes(d.ram_used), `${fmtBytes(d.ram_total)} total`)}
    </section>
    <section class="two-col">
      <div class="panel">
        <header class="panel-head"><h2>Recursos del servidor</h2><p class="muted">${d.available ? 'Datos en tiempo real del servidor' : 'Métricas /proc disponibles al instalar en Linux'}</p></header>
        ${meter('Memoria RAM', d.ram_used, d.ram_total)}
        ${meter('Almacenamiento', d.disk_used, d.disk_total)}
        <div class="figures">
          ${figure('RAM · Panel TIVEL', fmtBytes(d.panel_rss))}
          ${figure(`RAM · FFmpeg (${esc(d.ffmpeg_count ?? 0)} procesos)`, fmtBytes(d.ffmpeg_rss))}
          ${figure('Red RX / TX', `${fmtBytes(d.rx_bytes_per_sec)}/s · ${fmtBytes(d.tx_bytes_per_sec)}/s`)}
          ${figure('I/O wait', fmtPercent(d.iowait_percent))}
          ${figure('Disco libre', fmtBytes(d.disk_free))}
          ${figure('Uptime del servidor', d.available ? fmtDuration(d.uptime_seconds) : '—')}
        </div>
      </div>
      <div class="panel">
        <header class="panel-head"><h2>Watchdog</h2><p class="eyebrow">SUPERVISIÓN AUTOMÁTICA</p></header>
        <div class="figures">
          ${figure('Reinicios hoy (UTC)', esc(d.restarts_today ?? 0))}
          ${figure('Archivos problemáticos', esc(d.bad_files ?? 0))}
          ${figure('Procesos duplicados', esc(d.duplicates ?? 0))}
          ${figure('Canales con incidencias', esc(d.channels_error ?? 0))}
        </div>
        <p class="notice">El supervisor verifica avance de reproducción y actualización de HLS.</p>
        <h3>Actividad reciente</h3>
        ${recent ? `<ul class="recent">${recent}</ul>` : '<p class="muted">Sin eventos registrados todavía.</p>'}
      </div>
    </section>
    <section>
      <header class="section-head"><h2>En tu programación</h2><button type="button" class="ghost" data-page="channels">Ver todos los canales →</button></header>
      ${cards ? `<div class="cards">${cards}</div>` : emptyBlock('Una biblioteca lista para emitir', 'Crea tu primer canal y añade videos del servidor.')}
    </section>`;
}
