// The activity log: every event, newest first.
import { api } from '../api.js';
import { esc, fmtDateTime } from '../format.js';
import { heading } from '../markup.js';

export async function load() {
  const events = await api('events');
  return Array.isArray(events) ? events : [];
}

export function html(events) {
  const rows = events.map((e) => `<tr>
    <td data-label="FECHA">${esc(fmtDateTime(e.at))}</td>
    <td data-label="CANAL">${e.channel_id ? esc(e.channel_id) : 'Sistema'}</td>
    <td data-label="EVENTO"><span class="kind">${esc(e.kind)}</span></td>
    <td data-label="DETALLE" class="detail">${esc(e.message)}</td></tr>`).join('');
  return `${heading('Registro de actividad', 'Eventos del supervisor, cambios y operaciones del sistema.')}
    <section class="panel table-panel">
      <table class="table"><thead><tr><th>FECHA</th><th>CANAL</th><th>EVENTO</th><th>DETALLE</th></tr></thead>
      <tbody>${rows || '<tr><td colspan="4" class="muted">Sin eventos registrados todavía.</td></tr>'}</tbody></table>
    </section>`;
}
