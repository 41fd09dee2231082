// The backups: the archives on the server, the next scheduled one, and the
// instructions for a restore (which never runs from the browser).
import { api } from '../api.js';
import { confirmAction, toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { esc, fmtBytes, fmtDateTime } from '../format.js';
import { emptyBlock, heading } from '../markup.js';
import { render } from '../shell.js';

// The listing last loaded: items and next; the rows' data-index points into
// its items.
let backups = null;

export async function load() {
  const answer = await api('backups');
  backups = answer || {};
  return backups;
}

export function html(answer) {
  const items = Array.isArray(answer.items) ? answer.items : [];
  const next = String(answer.next ?? '');
  const when = next.startsWith('0001') ? 'Programación desactivada' : esc(fmtDateTime(next));
  const rows = items.map((b, i) => `<tr>
    <td data-label="ARCHIVO" class="mono">${esc(b.name)}</td>
    <td data-label="FECHA">${esc(fmtDateTime(b.at))}</td>
    <td data-label="TAMAÑO">${fmtBytes(b.size)}</td>
    <td data-label="ACCIONES"><div class="row-actions">
      <a class="button ghost small" href="/api/backups/${encodeURIComponent(b.name)}" download>Descargar</a>
      <button type="button" class="ghost small" data-action="backup-restore" data-index="${i}">Restaurar</button>
      <button type="button" class="danger small" data-action="backup-delete" data-index="${i}">Eliminar</button>
    </div></td></tr>`).join('');
  return `${heading('Backups', 'Copias consistentes de tus canales, configuración y biblioteca.', '<button type="button" class="primary" data-action="backup-create">+ Crear backup</button>')}
    <p class="notice">Próximo backup: ${when}. Las copias incluyen secretos de configuración: guarda las descargas en un lugar privado.</p>
    ${items.length ? `<section class="panel table-panel"><table class="table"><thead><tr><th>ARCHIVO</th><th>FECHA</th><th>TAMAÑO</th><th>ACCIONES</th></tr></thead><tbody>${rows}</tbody></table></section>`
    : emptyBlock('Aún no hay backups', 'Crea una copia o configura la programación automática.')}
    <div id="restore-box"></div>`;
}

function backupAt(index) {
  const items = (backups && Array.isArray(backups.items)) ? backups.items : [];
  return items[index] || null;
}

async function createBackup() {
  await api('backups', 'POST', {});
  await render();
  toast('Backup creado');
}

async function deleteBackup(index) {
  const item = backupAt(index);
  if (!item) return;
  if (!(await confirmAction('Eliminar backup', item.name))) return;
  await api('backups/' + encodeURIComponent(item.name), 'DELETE', {});
  await render();
}

async function restoreBackup(index) {
  const item = backupAt(index);
  if (!item) return;
  const answer = await api('backups/' + encodeURIComponent(item.name) + '/restore', 'POST', {});
  const box = $('#restore-box');
  if (!box) return;
  box.innerHTML = `<section class="panel restore-panel">
    <header class="panel-head"><h2>Restauración segura en el servidor</h2></header>
    <p>${esc(answer.message)}</p>
    <pre class="code" id="restore-command">${esc(answer.command)}</pre>
  </section>`;
  box.scrollIntoView({ block: 'nearest' });
}

export const actions = {
  'backup-create': () => createBackup(),
  'backup-restore': (el) => restoreBackup(Number(el.dataset.index)),
  'backup-delete': (el) => deleteBackup(Number(el.dataset.index)),
};
