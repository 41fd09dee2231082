// The settings form: watchdog, backups, M3U, the trusted proxies and the
// TMDB credential, which is never shown and is kept unless replaced or
// removed.
import { api } from '../api.js';
import { toast } from '../dialogs.js';
import { $ } from '../dom.js';
import { esc } from '../format.js';
import { heading } from '../markup.js';

// The settings record last loaded or saved.
let settings = null;

export async function load() {
  const answer = await api('settings');
  settings = answer || {};
  return settings;
}

export function html(s) {
  const number = (label, key) => `<label>${label}<input type="number" name="${key}" required value="${esc(s[key])}"></label>`;
  const check = (label, key) => `<label class="check"><input type="checkbox" name="${key}" ${s[key] ? 'checked' : ''}> ${label}</label>`;
  const text = (label, key) => `<label>${label}<input type="text" name="${key}" value="${esc(s[key])}"></label>`;
  return `${heading('Configuración', 'Ajusta la supervisión, las copias y las integraciones opcionales.')}
    <form id="settings-form" class="settings-grid">
      <section class="panel">
        <header class="panel-head"><h2>Watchdog</h2></header>
        ${number('Intervalo de comprobación (segundos)', 'check_interval')}
        ${number('Tiempo sin avance antes de reiniciar (segundos)', 'stall_seconds')}
        ${number('Máximo de reinicios consecutivos', 'max_restarts')}
        ${number('Fallos antes de saltar un archivo', 'file_failures')}
        ${number('Segundos sin espectadores antes de dormir un canal a demanda', 'idle_stop_seconds')}
        ${number('Primer reintento de un canal que se rindió (segundos; 0: nunca)', 'retry_seconds')}
        ${number('Minutos entre revisiones de las carpetas seguidas', 'rescan_minutes')}
        ${check('Saltar archivos problemáticos', 'skip_bad')}
        ${check('Restaurar canales activos al reiniciar', 'autostart')}
        ${number('Retención de eventos (días)', 'log_days')}
        <p class="notice">Los cambios del watchdog se aplican al iniciar el siguiente archivo o reiniciar el canal.</p>
      </section>
      <section class="panel">
        <header class="panel-head"><h2>Backups automáticos</h2></header>
        ${check('Activar programación', 'backup_enabled')}
        <div class="field-pair">
          ${number('Hora del servidor (0–23)', 'backup_hour')}
          ${number('Intervalo (días)', 'backup_interval_days')}
        </div>
        ${number('Copias a conservar', 'backup_keep')}
        ${text('Directorio de backups', 'backup_path')}
        <p class="muted small-text">El usuario del servicio debe poder escribir en esta ruta. El servicio permite por defecto /var/lib/tivel-247.</p>
        <h2 class="sub-head">Playlist M3U</h2>
        ${check('Publicar lista M3U', 'm3u_enabled')}
        ${text('Nombre del archivo', 'm3u_name')}
        ${number('Sintonizadores anunciados (0 = automático)', 'tuner_count')}
        <p class="muted small-text">Los servidores multimedia abren como máximo tantas emisiones a la vez. En automático, cuatro por canal y al menos 16.</p>
        <h2 class="sub-head">Imagen y sonido</h2>
        ${text('Idiomas de audio preferidos', 'audio_languages')}
        <p class="muted small-text">Códigos ISO 639-2 separados por comas (p. ej. spa, eng), para los canales que no eligen los suyos. Vacío: la pista por defecto de cada archivo.</p>
        ${number('Volumen objetivo (LUFS, de −31 a −14)', 'loudness_target')}
        <p class="muted small-text">El nivel al que se lleva cada archivo en los canales que igualan el volumen. −23 es el de la televisión (EBU R128).</p>
        <h2 class="sub-head">Acceso</h2>
        ${text('Proxies de confianza', 'trusted_proxies')}
        <p class="muted small-text">Direcciones o redes (separadas por comas) de los proxies inversos delante del servicio. Solo de ellas se acepta X-Forwarded-For para contar los intentos de acceso de cada cliente.</p>
        <h2 class="sub-head">TMDB</h2>
        <label>API key v3 o API Read Access Token
          <input type="password" name="tmdb_key" autocomplete="new-password" spellcheck="false" placeholder="${s.tmdb_key ? 'Clave guardada · deja vacío para conservar' : 'Pega tu clave o token TMDB'}">
        </label>
        <label class="check"><input type="checkbox" name="tmdb_remove"> Eliminar la clave guardada</label>
        <div class="button-row">
          <button type="button" class="ghost" data-action="tmdb-test">Probar conexión guardada</button>
        </div>
        <p id="tmdb-test-result" class="test-result" role="status"></p>
        <p class="muted small-text">Guarda la configuración antes de probar. La clave no se muestra ni se incluye en las respuestas.</p>
      </section>
      <div class="form-actions"><button type="submit" class="primary">Guardar configuración</button></div>
    </form>`;
}

export function bind() {
  const form = $('#settings-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    saveSettings(form);
  });
}

async function saveSettings(form) {
  const button = $('button[type=submit]', form);
  const loaded = settings || {};
  const record = {};
  for (const key of Object.keys(loaded)) {
    const field = form.elements.namedItem(key);
    if (key === 'tmdb_key' || !field) {
      record[key] = loaded[key];
    } else if (field.type === 'checkbox') {
      record[key] = field.checked;
    } else if (field.type === 'number') {
      record[key] = Number(field.value);
    } else {
      record[key] = field.value;
    }
  }
  const keyField = form.elements.namedItem('tmdb_key');
  const removeBox = form.elements.namedItem('tmdb_remove');
  const typed = keyField.value.trim();
  if (Object.hasOwn(loaded, 'tmdb_key')) {
    record.tmdb_key = removeBox.checked ? '' : typed ? typed : loaded.tmdb_key;
  }
  button.disabled = true;
  try {
    const answer = await api('settings', 'PUT', record);
    settings = answer;
    keyField.value = '';
    keyField.placeholder = answer.tmdb_key ? 'Clave guardada · deja vacío para conservar' : 'Pega tu clave o token TMDB';
    removeBox.checked = false;
    toast('Configuración guardada');
  } catch (e) {
    toast(e.message);
  } finally {
    button.disabled = false;
  }
}

async function testTmdb() {
  const line = $('#tmdb-test-result');
  line.classList.remove('error');
  line.textContent = '…';
  try {
    const answer = await api('tmdb/test');
    line.textContent = answer.message ?? '';
  } catch (e) {
    line.classList.add('error');
    line.textContent = e.message;
  }
}

export const actions = {
  'tmdb-test': () => testTmdb(),
};
