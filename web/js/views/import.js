// The import of a former channel database: preview first, then confirm.
import { api } from '../api.js';
import { toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { esc } from '../format.js';
import { heading } from '../markup.js';
import { navigate } from '../shell.js';

const IMPORT_FILE = 'channels.db';
const IMPORT_LIMIT = 32 * 1024 * 1024;

// The token of the last preview; empty before one and after a confirmation.
let importToken = '';

export async function load() {
  return null;
}

export function html() {
  return `${heading('Trae tu biblioteca contigo.', 'Importa los datos de tu antigua base de canales: categorías, canales y playlists. El archivo original se queda tal como está.')}
    <section class="panel import-panel">
      <header class="panel-head"><h2>Importar base de canales</h2></header>
      <p>Sube una copia consistente de tu archivo ${IMPORT_FILE}, de hasta 32 MB. Revisaremos categorías, canales y playlists antes de guardar. Los archivos de video deben existir dentro de la ruta de medios del servidor.</p>
      <p class="notice">No se importan licencias, contraseñas, secretos ni código de terceros.</p>
      <div class="import-row">
        <input id="import-file" type="file" accept=".db,.sqlite,.sqlite3" aria-label="Base de datos a importar">
        <button type="button" class="primary" data-action="import-preview">Analizar y ver resumen</button>
      </div>
      <div id="import-preview"></div>
    </section>`;
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result || '');
      const comma = url.indexOf(',');
      resolve(comma >= 0 ? url.slice(comma + 1) : '');
    };
    reader.onerror = () => reject(reader.error || new Error('No se pudo leer el archivo'));
    reader.readAsDataURL(file);
  });
}

async function importPreview() {
  // A new analysis replaces the previous one even when it fails, so that
  // confirming can never import a file other than the one last analysed.
  importToken = '';
  const shown = $('#import-preview');
  if (shown) shown.innerHTML = '';
  const input = $('#import-file');
  const file = input && input.files && input.files[0];
  if (!file) {
    toast('Selecciona ' + IMPORT_FILE);
    return;
  }
  if (file.size > IMPORT_LIMIT) {
    toast('Máximo 32 MB');
    return;
  }
  const database = await readBase64(file);
  const preview = await api('import/preview', 'POST', { database });
  importToken = preview.token || '';
  const categories = Array.isArray(preview.categories) ? preview.categories : [];
  const channels = Array.isArray(preview.channels) ? preview.channels : [];
  const warnings = Array.isArray(preview.warnings) ? preview.warnings : [];
  const total = channels.reduce((sum, c) => sum + (Array.isArray(c.videos) ? c.videos.length : 0), 0);
  const list = channels.map((c) => {
    const videos = Array.isArray(c.videos) ? c.videos : [];
    const usable = videos.filter((v) => !v.bad).length;
    return `<li>${esc(c.name)} — ${videos.length} archivos (${usable} disponibles)</li>`;
  }).join('');
  const box = $('#import-preview');
  if (!box) return;
  box.innerHTML = `<div class="preview">
    <h3>Vista previa · no se ha importado nada</h3>
    <p class="summary">${categories.length} categorías · ${channels.length} canales · ${total} videos conservados · ${esc(preview.available_videos ?? 0)} disponibles · ${esc(preview.missing_videos ?? 0)} pendientes de ruta · ${esc(preview.adjusted_paths ?? 0)} rutas ajustadas</p>
    ${list ? `<ul class="preview-list">${list}</ul>` : ''}
    ${warnings.length ? `<pre class="code warnings">${esc(warnings.join('\n'))}</pre>` : ''}
    <label class="check"><input id="import-start" type="checkbox" checked> Iniciar al importar los ${esc(preview.startable_channels ?? 0)} canales con archivos disponibles</label>
    <div class="button-row"><button type="button" class="primary" data-action="import-confirm">Confirmar importación</button></div>
  </div>`;
}

async function importConfirm() {
  const start = !!($('#import-start') && $('#import-start').checked);
  const answer = await api('import/confirm', 'POST', { token: importToken, start });
  importToken = '';
  const messages = Array.isArray(answer.messages) ? answer.messages : [];
  await navigate('channels');
  toast(`${answer.imported} canales importados; inicio solicitado para ${answer.start_requested}. ${messages.join(' · ')}`);
}

export const actions = {
  'import-preview': () => importPreview(),
  'import-confirm': () => importConfirm(),
};
