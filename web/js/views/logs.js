// The activity log: every event, newest first, with the channel's name and
// the event's kind in words.
import { api } from '../api.js';
import { esc, eventLabel, fmtDateTime } from '../format.js';
import { heading } from '../markup.js';

export async function load() {
  const [events, list] = await Promise.all([api('events'), api('channels')]);
  const names = new Map((Array.isArray(list) ? list : []).map((c) => [Number(c.id), String(c.name ?? '')]));
  return { events: Array.isArray(events) ? events : [], names };
}

// A channel that no longer exists keeps its number in its old events.
function channelLabel(id, names) {
  if (!id) return 'Sistema';
  return names.has(Number(id)) ? names.get(Number(id)) : `Canal ${id} (eliminado)`;
}

export function html({ events, names }) {
  const rows = events.map((e) => `<tr>
    <td data-label="FECHA">${esc(fmtDateTime(e.at))}</td>
    <td data-label="CANAL">${esc(channelLabel(e.channel_id, names))}</td>
    <td data-label="EVENTO"><span class="kind" title="${esc(e.kind)}">${esc(eventLabel(e.kind))}</span></td>
    <td data-label="DETALLE" class="detail">${esc(e.message)}</td></tr>`).join('');
  return `${heading('Registro de actividad', 'Eventos del supervisor, cambios y operaciones del sistema.')}
    <section class="panel table-panel">
      <table class="table"><thead><tr><th>FECHA</th><th>CANAL</th><th>EVENTO</th><th>DETALLE</th></tr></thead>
      <tbody>${rows || '<tr><td colspan="4" class="muted">Sin eventos registrados todavía.</td></tr>'}</tbody></table>
    </section>`;
}
