'use strict';
// TIVEL administration panel. Plain script, no build step: every view is
// rendered from the JSON API into markup strings in which every server text
// passes through esc(). No inline script or style exists anywhere, so widths
// of bars and meters are set through the CSSOM after insertion.

const PAGES = {
  dashboard: 'Vista general',
  channels: 'Mis canales',
  categories: 'Categorías',
  backups: 'Backups',
  import: 'Importar biblioteca',
  logs: 'Registro de actividad',
  settings: 'Configuración',
};
// Only the watching pages refresh by themselves; the others hold forms.
const AUTO_REFRESH = new Set(['dashboard', 'channels', 'logs']);
const THEMES = ['system', 'light', 'dark'];
const THEME_LABELS = { system: 'Sistema', light: 'Claro', dark: 'Oscuro' };
const THEME_KEY = 'tivel-theme';
const IMPORT_FILE = 'channels.db';
const IMPORT_LIMIT = 32 * 1024 * 1024;
const TMDB_IMAGES = 'https://image.tmdb.org/t/p/w185';
const HLS_TYPE = 'application/vnd.apple.mpegurl';

const state = {
  csrf: '',
  page: 'dashboard',
  seq: 0,
  refreshing: false,
  channels: [],
  channelsLoaded: false,
  categories: [],
  settings: null,
  playlist: null,
  channelPlaylist: null,
  backups: null,
  importToken: '',
  editId: 0,
  selection: [],
  posterBusy: false,
  browser: { path: '', root: '', entries: [], ticked: [], last: -1 },
};

const dialogStack = [];
let toastTimer = 0;

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// ---------------------------------------------------------------- formatting

function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function isMissing(value) {
  return value === null || value === undefined || value === '' || Number.isNaN(Number(value));
}

function fmtBytes(value) {
  if (isMissing(value)) return '—';
  const n = Number(value);
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1024).toFixed(1) + ' KB';
}

function fmtDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function fmtPercent(value) {
  if (isMissing(value)) return '—';
  return Number(value).toFixed(1) + '%';
}

function fmtDateTime(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return String(text ?? '');
  return d.toLocaleString('es-ES');
}

function fmtTime(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return String(text ?? '');
  return d.toLocaleString('es-ES', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

function clampPct(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

function cut(text, max) {
  return Array.from(String(text ?? '')).slice(0, max).join('');
}

function baseName(path) {
  const parts = String(path ?? '').split('/');
  return parts[parts.length - 1] || String(path ?? '');
}

// Widths cannot be written as style attributes (the content security policy
// forbids inline style), so markup carries data-pct and this sets them.
function applyBars(root) {
  for (const el of $$('[data-pct]', root)) el.style.width = clampPct(el.dataset.pct) + '%';
}

// ---------------------------------------------------------------- API access

async function api(path, method = 'GET', body) {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    options.headers['Content-Type'] = 'application/json';
    options.headers['X-CSRF-Token'] = state.csrf;
    if (body !== undefined) options.body = JSON.stringify(body);
  }
  const response = await fetch('/api/' + path, options);
  let data;
  try {
    data = await response.json();
  } catch {
    throw new Error('Respuesta inválida del servidor');
  }
  if (!response.ok) {
    if (response.status === 401 && path !== 'login') showLogin();
    throw new Error((data && typeof data.error === 'string' && data.error) || 'Error de solicitud');
  }
  return data;
}

// ---------------------------------------------------------------- notifications and dialogs

// The most recently opened dialog that is still open. A dialog's close event
// arrives a task after close(), so the stack may still hold a closed one.
function topDialog() {
  for (let i = dialogStack.length - 1; i >= 0; i--) {
    if (dialogStack[i].open) return dialogStack[i];
  }
  return null;
}

function toast(message) {
  const text = String(message ?? '');
  const top = topDialog();
  if (top) {
    let notice = $('.dialog-notice', top);
    if (!notice) {
      notice = document.createElement('p');
      notice.className = 'dialog-notice';
      notice.setAttribute('role', 'status');
      ($('.dialog-body', top) || top).appendChild(notice);
    }
    notice.textContent = text;
    notice.scrollIntoView({ block: 'nearest' });
    return;
  }
  const area = $('#toast');
  area.textContent = text;
  area.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { area.hidden = true; }, 6500);
}

function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
  const at = dialogStack.indexOf(dialog);
  if (at >= 0) dialogStack.splice(at, 1);
  dialogStack.push(dialog);
}

function closeDialog(dialog) {
  if (dialog && dialog.open) dialog.close();
}

function onDialogClosed(dialog) {
  if (dialog.open) return;  // reopened before its close event arrived
  const at = dialogStack.indexOf(dialog);
  if (at >= 0) dialogStack.splice(at, 1);
  const notice = $('.dialog-notice', dialog);
  if (notice) notice.remove();
  if (dialog.id === 'monitor-dialog') closeMonitor();
}

function anyDialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}

let confirmResolve = null;

function confirmAction(title, text) {
  const dialog = $('#confirm-dialog');
  $('#confirm-title').textContent = title;
  $('#confirm-text').textContent = text;
  dialog.returnValue = '';
  if (confirmResolve) confirmResolve(false);
  return new Promise((resolve) => {
    confirmResolve = resolve;
    openDialog(dialog);
  });
}

async function copyText(text, element) {
  const value = String(text ?? '');
  if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(value);
      toast('Copiado');
      return;
    } catch {
      // Permission refused or no focus: fall back to the selection copy.
    }
  }
  const host = topDialog() || document.body;
  const helper = document.createElement('textarea');
  helper.className = 'clipboard-helper';
  helper.value = value;
  helper.setAttribute('readonly', '');
  helper.setAttribute('aria-hidden', 'true');
  host.appendChild(helper);
  helper.focus();
  helper.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  helper.remove();
  if (copied) {
    toast('Copiado');
    return;
  }
  if (element) {
    if (typeof element.select === 'function') {
      element.focus();
      element.select();
    } else {
      const range = document.createRange();
      range.selectNodeContents(element);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
  }
  toast('Seleccionado: pulsa Ctrl+C o ⌘C para copiar');
}

// ---------------------------------------------------------------- theme and clock

function storedTheme() {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return THEMES.includes(value) ? value : 'system';
  } catch {
    return 'system';
  }
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme;
  $('#theme-button').textContent = '◐ ' + THEME_LABELS[theme];
}

function cycleTheme() {
  const next = THEMES[(THEMES.indexOf(storedTheme()) + 1) % THEMES.length];
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {
    // Storage refused: the choice lasts until reload.
  }
  applyTheme(next);
}

function updateClock() {
  $('#clock').textContent = new Date().toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' });
}

function tick() {
  updateClock();
  if (!state.csrf || state.refreshing || document.visibilityState !== 'visible' || anyDialogOpen()) return;
  if (!AUTO_REFRESH.has(state.page)) return;
  state.refreshing = true;
  render().finally(() => { state.refreshing = false; });
}

// ---------------------------------------------------------------- session

function showLogin() {
  state.csrf = '';
  for (const dialog of $$('dialog[open]')) dialog.close();
  $('#shell').hidden = true;
  $('#login').hidden = false;
}

function showShell() {
  $('#login').hidden = true;
  $('#shell').hidden = false;
}

async function checkSession() {
  try {
    const session = await api('session');
    if (!session || !session.csrf) throw new Error('Sesión vencida');
    state.csrf = session.csrf;
    showShell();
    navigate(location.hash.replace(/^#/, '') || 'dashboard');
  } catch {
    showLogin();
  }
}

async function onLogin(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = $('#login-button');
  const error = $('#login-error');
  button.disabled = true;
  try {
    const answer = await api('login', 'POST', {
      username: form.elements.namedItem('username').value,
      password: form.elements.namedItem('password').value,
    });
    state.csrf = answer.csrf;
    form.reset();
    error.textContent = '';
    await checkSession();
  } catch (e) {
    error.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- navigation and rendering

function navigate(page) {
  if (!Object.hasOwn(PAGES, page)) page = 'dashboard';
  state.page = page;
  history.replaceState(null, '', '#' + page);
  $('#page-title').textContent = PAGES[page];
  for (const button of $$('.nav-item')) {
    const active = button.dataset.page === page;
    button.classList.toggle('active', active);
    if (active) {
      button.setAttribute('aria-current', 'page');
      // On a phone the sidebar is a scrolling bar: keep the current page in it visible.
      button.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
    else button.removeAttribute('aria-current');
  }
  $('#content').innerHTML = '<p class="loading muted">Cargando…</p>';
  return render();
}

// Loads the current page's data and builds it; the result is dropped when
// another navigation or render started meanwhile, so a slow answer never
// replaces a newer page.
async function render() {
  if (!state.csrf) return;
  const page = state.page;
  const seq = ++state.seq;
  const view = VIEWS[page];
  try {
    const data = await view.load();
    const html = view.html(data);
    if (!state.csrf || page !== state.page || seq !== state.seq) return;
    const content = $('#content');
    content.innerHTML = html;
    applyBars(content);
    $('#channel-count').textContent = state.channelsLoaded ? String(state.channels.length) : '';
    if (view.bind) view.bind(data);
  } catch (e) {
    toast(e.message);
  }
}

function heading(title, description, action = '') {
  return `<header class="page-head">
    <div><p class="eyebrow">TIVEL / CONTROL CENTER</p><h1>${title}</h1><p class="muted">${description}</p></div>
    ${action}
  </header>`;
}

const newChannelButton = '<button type="button" class="primary" data-action="new">+ Crear canal</button>';

function emptyBlock(title, text) {
  return `<div class="empty"><strong>${title}</strong><p class="muted">${text}</p></div>`;
}

function decoBars(count, className) {
  let out = `<div class="${className}" aria-hidden="true">`;
  for (let i = 0; i < count; i++) out += '<span></span>';
  return out + '</div>';
}

// ---------------------------------------------------------------- channel card

function channelCard(channel) {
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
  const started = Date.parse(runtime.started);
  const activeFor = pid > 0 && Number.isFinite(started) ? fmtDuration((Date.now() - started) / 1000) : '—';
  const poster = typeof channel.poster === 'string' && channel.poster.startsWith('/posters/') ? channel.poster : '';
  const initials = Array.from(String(channel.name || '')).slice(0, 2).join('').toUpperCase();
  const hasBad = videos.some((v) => v.bad);
  const id = Number(channel.id) || 0;
  return `<article class="card" data-channel="${id}">
    <div class="card-banner">
      ${poster ? `<img src="${esc(poster)}" alt="">` : `<span class="card-initials">${esc(initials)}</span>`}
      <span class="badge ${stateClasses}">${esc(stateWord)}</span>
    </div>
    <div class="card-body">
      <h3 class="card-name">${esc(channel.name)}</h3>
      <p class="muted card-meta">${esc(channel.category || 'Sin categoría')}</p>
      <p class="muted card-meta">${videos.length} archivos · ${fmtDuration(channel.duration)}</p>
      <div class="now">
        <p class="eyebrow">REPRODUCIENDO AHORA</p>
        <p class="now-file">${runtime.current ? esc(baseName(runtime.current)) : 'En espera de emisión'}</p>
        <div class="bar"><span data-pct="${pct}"></span></div>
        ${playing ? `<p class="muted small-text">${fmtDuration(progress)} / ${fmtDuration(entryDuration)}</p>` : ''}
      </div>
      <ul class="card-facts">
        <li>PID ${pid > 0 ? pid : '—'}</li>
        <li>${Math.round(Number(runtime.bitrate) || 0)} kb/s</li>
        <li>${activeFor} activo</li>
        <li>${Number(runtime.restarts) || 0} reinicios hoy</li>
        <li><a href="/streams/${id}/index.m3u8" target="_blank" rel="noopener">URL HLS ↗</a></li>
      </ul>
      ${runtime.last_error ? `<p class="card-error">${esc(cut(runtime.last_error, 220))}</p>` : ''}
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

function findChannel(id) {
  return state.channels.find((c) => String(c.id) === String(id)) || null;
}

// ---------------------------------------------------------------- pages

const VIEWS = {
  dashboard: {
    async load() {
      const [dash, channels, events] = await Promise.all([api('dashboard'), api('channels'), api('events')]);
      state.channels = Array.isArray(channels) ? channels : [];
      state.channelsLoaded = true;
      return { dash: dash || {}, events: Array.isArray(events) ? events : [] };
    },
    html({ dash: d, events }) {
      const live = Number(d.channels_active) > 0;
      const stat = (label, value, note) => `<div class="stat panel"><p class="muted">${label}</p><p class="stat-value">${value}</p><p class="muted small-text">${note}</p></div>`;
      const meter = (label, used, total) => {
        const pct = Number(total) > 0 ? clampPct((Number(used) / Number(total)) * 100) : 0;
        return `<div class="meter"><div class="meter-head"><span>${label}</span><span class="muted">${fmtBytes(used)} / ${fmtBytes(total)}</span></div><div class="bar"><span data-pct="${pct}"></span></div></div>`;
      };
      const figure = (label, value) => `<div class="figure"><p class="muted small-text">${label}</p><p>${value}</p></div>`;
      const recent = events.slice(0, 3).map((e) => `<li><span class="muted">${esc(fmtTime(e.at))} · ${esc(e.kind)}</span><span>${esc(cut(e.message, 100))}</span></li>`).join('');
      const cards = state.channels.slice(0, 3).map(channelCard).join('');
      return `${heading('Todo bajo control.', 'Tu programación, la salud de tus canales y tu servidor en un solo lugar.', newChannelButton)}
        <section class="hero">
          <div>
            <p class="eyebrow">EMISIÓN CONTINUA</p>
            <h2>${live ? 'Tu señal sigue en movimiento.' : 'Tu próxima señal empieza aquí.'}</h2>
            <p>${esc(d.channels_healthy ?? 0)} canales saludables · ${esc(d.channels_active ?? 0)} emisiones activas</p>
          </div>
          ${decoBars(18, 'hero-bars')}
        </section>
        <section class="stats">
          ${stat('Canales activos', esc(d.channels_active ?? 0), `${esc(d.channels_total ?? 0)} canales en tu biblioteca`)}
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
    },
  },

  channels: {
    async load() {
      const [channels, playlist] = await Promise.all([api('channels'), api('playlist')]);
      state.channels = Array.isArray(channels) ? channels : [];
      state.channelsLoaded = true;
      state.playlist = playlist || {};
      return state.playlist;
    },
    html(playlist) {
      const enabled = !!playlist.enabled;
      const cards = state.channels.map(channelCard).join('');
      return `${heading('Mis canales', 'Cada señal tiene su propia historia. Administra tu programación 24/7.', newChannelButton)}
        <section class="panel playlist-panel">
          <header class="panel-head"><h2>Playlist M3U pública</h2><p class="eyebrow ${enabled ? 'on' : 'off'}">${enabled ? 'ACTIVADA' : 'DESACTIVADA EN CONFIGURACIÓN'}</p></header>
          <label>URL para tu reproductor IPTV <input id="public-url" type="text" readonly value="${esc(playlist.url)}"></label>
          <div class="button-row">
            <button type="button" class="ghost" data-action="copy-public-url">Copiar URL</button>
            <button type="button" class="ghost" data-action="full-m3u">Ver M3U completa</button>
            ${enabled ? `<a class="button ghost" href="${esc(playlist.url)}" download>Descargar M3U ↓</a>` : ''}
          </div>
        </section>
        <p class="count-line muted">${state.channels.length} canales</p>
        ${cards ? `<div class="cards">${cards}</div>` : emptyBlock('Tu primer canal, a un clic', 'Añade una playlist y enciende la señal.')}`;
    },
  },

  logs: {
    async load() {
      const events = await api('events');
      return Array.isArray(events) ? events : [];
    },
    html(events) {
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
    },
  },

  categories: {
    async load() {
      const list = await api('categories');
      state.categories = Array.isArray(list) ? list : [];
      return state.categories;
    },
    html(list) {
      const rows = list.map((c, i) => `<tr>
        <td data-label="ORDEN">${i + 1}</td>
        <td data-label="NOMBRE"><input class="category-name" type="text" maxlength="120" value="${esc(c.name)}" aria-label="Nombre de la categoría ${i + 1}"></td>
        <td data-label="ACCIONES"><div class="row-actions">
          <button type="button" class="ghost small" data-action="category-up" data-index="${i}" ${i === 0 ? 'disabled data-stay-disabled' : ''} aria-label="Subir">↑</button>
          <button type="button" class="ghost small" data-action="category-save" data-index="${i}">Guardar</button>
          <button type="button" class="danger small" data-action="category-delete" data-index="${i}">Eliminar</button>
        </div></td></tr>`).join('');
      return `${heading('Categorías', 'Organiza tu biblioteca y los grupos de la playlist M3U.')}
        <form id="category-form" class="panel inline-form">
          <input name="name" type="text" maxlength="120" placeholder="Nueva categoría" required aria-label="Nueva categoría">
          <button type="submit" class="primary">+ Añadir</button>
        </form>
        <section class="panel table-panel">
          <table class="table"><thead><tr><th>ORDEN</th><th>NOMBRE</th><th>ACCIONES</th></tr></thead>
          <tbody>${rows || '<tr><td colspan="3" class="muted">Aún no hay categorías.</td></tr>'}</tbody></table>
        </section>`;
    },
    bind() {
      const form = $('#category-form');
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const button = $('button[type=submit]', form);
        button.disabled = true;
        try {
          await api('categories', 'POST', { name: form.elements.namedItem('name').value, position: state.categories.length });
          await render();
        } catch (e) {
          toast(e.message);
        } finally {
          button.disabled = false;
        }
      });
    },
  },

  backups: {
    async load() {
      const answer = await api('backups');
      state.backups = answer || {};
      return state.backups;
    },
    html(answer) {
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
    },
  },

  import: {
    async load() {
      return null;
    },
    html() {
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
    },
  },

  settings: {
    async load() {
      const settings = await api('settings');
      state.settings = settings || {};
      return state.settings;
    },
    html(s) {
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
    },
    bind() {
      const form = $('#settings-form');
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        saveSettings(form);
      });
    },
  },
};

// ---------------------------------------------------------------- settings

async function saveSettings(form) {
  const button = $('button[type=submit]', form);
  const loaded = state.settings || {};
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
    state.settings = answer;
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

// ---------------------------------------------------------------- categories

async function moveCategoryUp(index) {
  if (index <= 0 || index >= state.categories.length) return;
  const list = state.categories.slice();
  [list[index - 1], list[index]] = [list[index], list[index - 1]];
  try {
    // Saved names are the stored ones: a name typed but not saved stays unsaved.
    for (let position = 0; position < list.length; position++) {
      await api('categories/' + list[position].id, 'PUT', { name: list[position].name, position });
    }
  } finally {
    await render();
  }
}

async function saveCategory(index) {
  const category = state.categories[index];
  if (!category) return;
  const input = $$('.category-name')[index];
  await api('categories/' + category.id, 'PUT', { name: input.value, position: category.position });
  await render();
}

async function deleteCategory(index) {
  const category = state.categories[index];
  if (!category) return;
  if (!(await confirmAction('Eliminar categoría', 'Los canales se conservarán sin esta categoría.'))) return;
  await api('categories/' + category.id, 'DELETE', {});
  await render();
}

// ---------------------------------------------------------------- backups

function backupAt(index) {
  const items = (state.backups && Array.isArray(state.backups.items)) ? state.backups.items : [];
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

// ---------------------------------------------------------------- import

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
  state.importToken = '';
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
  state.importToken = preview.token || '';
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
  const answer = await api('import/confirm', 'POST', { token: state.importToken, start });
  state.importToken = '';
  const messages = Array.isArray(answer.messages) ? answer.messages : [];
  await navigate('channels');
  toast(`${answer.imported} canales importados; inicio solicitado para ${answer.start_requested}. ${messages.join(' · ')}`);
}

// ---------------------------------------------------------------- channel actions and playlists

async function channelAction(action, id) {
  await api(`channels/${encodeURIComponent(id)}/${action}`, 'POST', {});
  await render();
  toast('Acción aplicada al canal');
}

async function deleteChannel(id) {
  const ok = await confirmAction('Eliminar canal', 'Se eliminarán el canal y su playlist. Los videos originales permanecen en el servidor.');
  if (!ok) return;
  await api('channels/' + encodeURIComponent(id), 'DELETE', {});
  await render();
}

async function openChannelPlaylist(id) {
  const p = await api(`channels/${encodeURIComponent(id)}/playlist`);
  state.channelPlaylist = p;
  $('#channel-m3u-title').textContent = 'M3U · ' + (p.name ?? '');
  $('#channel-m3u-note').textContent = p.enabled ? 'Esta lista contiene únicamente este canal.' : 'La publicación de M3U está desactivada en Configuración.';
  $('#channel-m3u-url').value = p.url ?? '';
  $('#channel-m3u-content').textContent = p.content ?? '';
  $('#channel-m3u-stream').value = p.stream_url ?? '';
  openDialog($('#channel-m3u-dialog'));
}

async function openFullPlaylist() {
  const p = await api('playlist');
  state.playlist = p;
  $('#m3u-url').value = p.url ?? '';
  $('#m3u-content').textContent = p.content ?? '';
  openDialog($('#m3u-dialog'));
}

// ---------------------------------------------------------------- live monitor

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

// ---------------------------------------------------------------- channel editor

function editorForm() {
  return $('#editor-form');
}

function field(name) {
  return editorForm().elements.namedItem(name);
}

function showChannelError(text) {
  const box = $('#channel-error');
  box.textContent = text;
  box.hidden = false;
  box.scrollIntoView({ block: 'nearest' });
  box.focus();
}

function hideChannelError() {
  const box = $('#channel-error');
  box.textContent = '';
  box.hidden = true;
}

async function openEditor(channel) {
  const list = await api('categories');
  state.categories = Array.isArray(list) ? list : [];
  const form = editorForm();
  form.reset();
  hideChannelError();
  const names = state.categories.map((c) => c.name);
  const own = channel && channel.category && !names.includes(channel.category) ? [channel.category] : [];
  $('#editor-category').innerHTML = '<option value="">Sin categoría</option>'
    + names.concat(own).map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
  state.editId = channel ? Number(channel.id) || 0 : 0;
  state.selection = channel && Array.isArray(channel.videos)
    ? channel.videos.map((v) => ({ path: String(v.path ?? ''), bad: !!v.bad }))
    : [];
  field('name').value = channel ? channel.name ?? '' : '';
  field('category').value = channel ? channel.category ?? '' : '';
  field('mode').value = channel && channel.mode ? channel.mode : 'copy';
  field('poster').value = channel ? channel.poster ?? '' : '';
  $('#editor-title').textContent = channel ? 'Editar canal' : 'Crear canal';
  $('#tmdb-results').innerHTML = '';
  renderSelection();
  openDialog($('#editor-dialog'));
}

function renderSelection() {
  const box = $('#selection');
  const error = $('#channel-error');
  if (state.selection.length && error.textContent === 'Añade al menos un video') hideChannelError();
  if (!state.selection.length) {
    box.innerHTML = emptyBlock('Selecciona tus videos', 'Explora las carpetas del servidor para añadir archivos.');
    return;
  }
  if (state.selection.some((e) => e.path && !obstacles.has(e.path))) askObstacles();
  const copying = field('mode').value !== 'transcode';
  const label = (entry) => {
    if (entry.bad) return 'Ruta pendiente · corrige o elimina esta entrada';
    const obstacle = copying ? obstacles.get(entry.path) : '';
    return obstacle ? `Archivo · se transcodificará (${esc(obstacle)})` : 'Archivo';
  };
  box.innerHTML = state.selection.map((entry, i) => `<div class="selection-row${entry.bad ? ' bad' : ''}">
    <span class="selection-number">${i + 1}</span>
    <div class="selection-main">
      <span class="selection-label">${label(entry)}</span>
      <input class="selection-path" type="text" data-index="${i}" value="${esc(entry.path)}" aria-label="Ruta ${i + 1}" spellcheck="false">
    </div>
    <div class="selection-buttons">
      <button type="button" class="icon" data-action="selection-up" data-index="${i}" aria-label="Subir">↑</button>
      <button type="button" class="icon" data-action="selection-down" data-index="${i}" aria-label="Bajar">↓</button>
      <button type="button" class="icon" data-action="selection-remove" data-index="${i}" aria-label="Quitar">✕</button>
    </div>
  </div>`).join('');
}

// What the server says copying each selected file would meet (the reason it
// plays transcoded in copy mode, or ''), by path; asked for in batches for
// the paths not known yet.
const obstacles = new Map();
let obstaclesAsking = false;

async function askObstacles() {
  if (obstaclesAsking) return;
  obstaclesAsking = true;
  try {
    for (;;) {
      const unknown = [...new Set(state.selection.map((e) => e.path))].filter((p) => p && !obstacles.has(p)).slice(0, 50);
      if (!unknown.length) break;
      const answer = await api('files/streams', 'POST', { paths: unknown });
      for (const p of unknown) obstacles.set(p, '');
      for (const item of Array.isArray(answer.items) ? answer.items : []) obstacles.set(String(item.path), String(item.copy_obstacle || ''));
      if ($('#editor-dialog').open) renderSelection();
    }
  } catch {
    // Only a hint: without it the entries show as plain files.
  } finally {
    obstaclesAsking = false;
  }
}

function moveSelection(index, delta) {
  const other = index + delta;
  if (index < 0 || other < 0 || other >= state.selection.length) return;
  [state.selection[index], state.selection[other]] = [state.selection[other], state.selection[index]];
  renderSelection();
}

function replacePrefix() {
  const clean = (value) => value.trim().replace(/\/$/, '');
  const from = clean($('#prefix-old').value);
  const to = clean($('#prefix-new').value);
  if (!from || !to || !to.startsWith('/')) {
    toast('Escribe ambos prefijos y una ruta de destino absoluta');
    return;
  }
  let count = 0;
  state.selection = state.selection.map((entry) => {
    if (entry.path === from || entry.path.startsWith(from + '/')) {
      count++;
      return { path: to + entry.path.slice(from.length) };
    }
    return entry;
  });
  renderSelection();
  toast(count + ' rutas reemplazadas. Guarda el canal para verificar las rutas modificadas.');
}

async function saveChannel(start) {
  hideChannelError();
  if (!state.selection.length) {
    showChannelError('Añade al menos un video');
    return;
  }
  const buttons = $$('.save-button', editorForm());
  for (const b of buttons) b.disabled = true;
  const body = {
    name: field('name').value,
    category: field('category').value,
    poster: field('poster').value,
    mode: field('mode').value,
    videos: state.selection.map((entry) => ({ path: entry.path })),
  };
  let saved = false;
  try {
    const answer = state.editId
      ? await api('channels/' + state.editId, 'PUT', body)
      : await api('channels', 'POST', body);
    saved = true;
    state.editId = Number(answer.id) || state.editId;
    $('#editor-title').textContent = 'Editar canal';
    if (start) await api(`channels/${state.editId}/start`, 'POST', {});
    closeDialog($('#editor-dialog'));
    navigate('channels');
    toast('Canal guardado');
  } catch (e) {
    if (!$('#editor-dialog').open) {
      // The session ended (the dialog went with it): say why on the login screen.
      toast(e.message);
      return;
    }
    showChannelError((saved ? 'El canal se guardó, pero no se completó la acción: ' : 'No se pudo guardar el canal: ') + e.message);
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

async function searchTmdb() {
  const box = $('#tmdb-results');
  box.innerHTML = '<p class="muted">Buscando en TMDB…</p>';
  try {
    const answer = await api('tmdb?q=' + encodeURIComponent($('#tmdb-query').value.trim()));
    const results = (answer && Array.isArray(answer.results) ? answer.results : [])
      .filter((r) => r && typeof r.poster_path === 'string' && r.poster_path);
    if (!results.length) {
      box.innerHTML = '<p class="muted">No se encontraron posters. Prueba el título de la serie o película sin temporada ni número de episodio.</p>';
      return;
    }
    box.innerHTML = results.map((r) => `<button type="button" class="poster-choice" data-action="poster" data-path="${esc(r.poster_path)}" aria-pressed="false">
      <img src="${esc(TMDB_IMAGES + encodeURI(r.poster_path))}" alt="" loading="lazy">
      <span class="poster-title">${esc(r.title || r.name || '')}</span>
    </button>`).join('');
  } catch (e) {
    box.innerHTML = `<p class="error" role="alert">${esc(e.message)}</p>`;
  }
}

async function choosePoster(button) {
  if (state.posterBusy) return;
  state.posterBusy = true;
  try {
    const answer = await api('posters', 'POST', { path: button.dataset.path });
    field('poster').value = answer.poster ?? '';
    for (const other of $$('.poster-choice')) {
      other.setAttribute('aria-pressed', 'false');
      const badge = $('.chosen', other);
      if (badge) badge.remove();
    }
    button.setAttribute('aria-pressed', 'true');
    button.insertAdjacentHTML('beforeend', '<span class="chosen">✓ Seleccionado</span>');
  } catch (e) {
    $('#tmdb-results').insertAdjacentHTML('beforeend', `<p class="error" role="alert">${esc(e.message)}</p>`);
  } finally {
    state.posterBusy = false;
  }
}

// ---------------------------------------------------------------- library browser

async function openBrowser() {
  openDialog($('#browser-dialog'));
  await listFolder(state.browser.path);
}

async function listFolder(path) {
  const answer = await api('files?path=' + encodeURIComponent(path || ''));
  const b = state.browser;
  b.path = String(answer.path ?? '');
  b.root = String(answer.root ?? '');
  b.entries = Array.isArray(answer.entries) ? answer.entries : [];
  b.ticked = [];
  b.last = -1;
  $('#browser-path').value = b.path;
  const up = $('#browser-up');
  const atRoot = b.path === b.root;
  up.disabled = atRoot;
  up.toggleAttribute('data-stay-disabled', atRoot);
  $('#browser-all').checked = false;
  const list = $('#browser-list');
  if (!b.entries.length) {
    list.innerHTML = '<p class="muted empty-line">Carpeta sin videos ni subcarpetas.</p>';
    return;
  }
  list.innerHTML = b.entries.map((e, i) => `<div class="entry">
    <input type="checkbox" class="tick" data-index="${i}" aria-label="Seleccionar ${esc(e.name)}">
    ${e.directory
      ? `<button type="button" class="entry-name folder" data-action="open-folder" data-index="${i}">▣ ${esc(e.name)}</button>`
      : `<button type="button" class="entry-name file" disabled>▷ ${esc(e.name)}</button>`}
    <span class="muted small-text">${e.directory ? 'Carpeta' : fmtBytes(e.size)}</span>
  </div>`).join('');
}

function setTick(index, on) {
  const b = state.browser;
  const box = $(`#browser-list input.tick[data-index="${index}"]`);
  if (box) box.checked = on;
  const at = b.ticked.indexOf(index);
  if (on && at < 0) b.ticked.push(index);
  if (!on && at >= 0) b.ticked.splice(at, 1);
}

function onTick(event) {
  const box = event.target.closest('input.tick');
  if (!box) return;
  const b = state.browser;
  const index = Number(box.dataset.index);
  const on = box.checked;
  if (event.shiftKey && b.last >= 0 && b.last !== index) {
    const [from, to] = b.last < index ? [b.last, index] : [index, b.last];
    for (let k = from; k <= to; k++) setTick(k, on);
  } else {
    setTick(index, on);
  }
  b.last = index;
}

function parentOf(path) {
  const parent = String(path).replace(/\/[^/]*$/, '');
  return parent || '/';
}

async function addSelection(button) {
  const b = state.browser;
  const paths = b.entries.filter((_, i) => b.ticked.includes(i)).map((e) => e.path);
  if (!paths.length) {
    toast('Selecciona archivos o carpetas');
    return;
  }
  const label = button.textContent;
  button.textContent = 'Leyendo carpetas…';
  try {
    const answer = await api('files/expand', 'POST', { paths });
    const videos = Array.isArray(answer.videos) ? answer.videos : [];
    if (!videos.length) {
      toast('Las carpetas seleccionadas no contienen videos compatibles');
      return;
    }
    const known = new Set(state.selection.map((e) => e.path));
    const added = [];
    for (const v of videos) {
      if (known.has(v.path)) continue;
      known.add(v.path);
      added.push({ path: v.path });
    }
    state.selection.push(...added);
    renderSelection();
    closeDialog($('#browser-dialog'));
    toast(added.length + ' videos añadidos a este canal');
  } finally {
    button.textContent = label;
  }
}

async function bulkCreate() {
  const b = state.browser;
  const folders = b.ticked.filter((i) => b.entries[i] && b.entries[i].directory).map((i) => b.entries[i].path);
  if (!folders.length) {
    toast('Selecciona carpetas con videos');
    return;
  }
  const results = await api('bulk', 'POST', { folders, category: field('category').value });
  const line = (Array.isArray(results) ? results : [])
    .map((r) => (r.error ? `${r.folder}: ${r.error}` : `Canal ${r.id} creado`)).join(' · ');
  closeDialog($('#browser-dialog'));
  closeDialog($('#editor-dialog'));
  await navigate('channels');
  toast(line);
}

// ---------------------------------------------------------------- action dispatch

const ACTIONS = {
  logout: async () => {
    await api('logout', 'POST', {});
    showLogin();
  },
  theme: () => cycleTheme(),
  new: () => openEditor(null),
  edit: (el) => openEditor(findChannel(el.dataset.id)),
  start: (el) => channelAction('start', el.dataset.id),
  stop: (el) => channelAction('stop', el.dataset.id),
  restart: (el) => channelAction('restart', el.dataset.id),
  'reset-files': (el) => channelAction('reset-files', el.dataset.id),
  delete: (el) => deleteChannel(el.dataset.id),
  'm3u-channel': (el) => openChannelPlaylist(el.dataset.id),
  'full-m3u': () => openFullPlaylist(),
  'copy-public-url': () => copyText(state.playlist && state.playlist.url, $('#public-url')),
  'copy-m3u-url': () => copyText($('#m3u-url').value, $('#m3u-url')),
  'copy-m3u-content': () => copyText($('#m3u-content').textContent, $('#m3u-content')),
  'copy-channel-m3u-url': () => copyText($('#channel-m3u-url').value, $('#channel-m3u-url')),
  'copy-channel-m3u-content': () => copyText($('#channel-m3u-content').textContent, $('#channel-m3u-content')),
  'copy-channel-stream': () => copyText($('#channel-m3u-stream').value, $('#channel-m3u-stream')),
  monitor: (el) => {
    const channel = findChannel(el.dataset.id);
    if (channel) openMonitor(channel);
  },
  'monitor-reconnect': () => {
    if (monitor.channel) openMonitor(monitor.channel);
  },
  'monitor-copy': () => copyText(monitor.url, $('#monitor-url')),
  'tmdb-search': () => searchTmdb(),
  poster: (el) => choosePoster(el),
  browse: () => openBrowser(),
  'browse-up': () => listFolder(parentOf(state.browser.path)),
  'open-folder': (el) => {
    const entry = state.browser.entries[Number(el.dataset.index)];
    if (entry) return listFolder(entry.path);
    return undefined;
  },
  'add-selection': (el) => addSelection(el),
  bulk: () => bulkCreate(),
  'selection-up': (el) => moveSelection(Number(el.dataset.index), -1),
  'selection-down': (el) => moveSelection(Number(el.dataset.index), 1),
  'selection-remove': (el) => {
    state.selection.splice(Number(el.dataset.index), 1);
    renderSelection();
  },
  'replace-prefix': () => replacePrefix(),
  'category-up': (el) => moveCategoryUp(Number(el.dataset.index)),
  'category-save': (el) => saveCategory(Number(el.dataset.index)),
  'category-delete': (el) => deleteCategory(Number(el.dataset.index)),
  'backup-create': () => createBackup(),
  'backup-restore': (el) => restoreBackup(Number(el.dataset.index)),
  'backup-delete': (el) => deleteBackup(Number(el.dataset.index)),
  'import-preview': () => importPreview(),
  'import-confirm': () => importConfirm(),
  'tmdb-test': () => testTmdb(),
};

async function onDocumentClick(event) {
  const closer = event.target.closest('[data-close]');
  if (closer) {
    closeDialog(document.getElementById(closer.dataset.close));
    return;
  }
  const pageLink = event.target.closest('[data-page]');
  if (pageLink && !pageLink.dataset.action) {
    navigate(pageLink.dataset.page);
    return;
  }
  const el = event.target.closest('[data-action]');
  if (!el || el.disabled) return;
  const handler = ACTIONS[el.dataset.action];
  if (!handler) return;
  event.preventDefault();
  el.disabled = true;
  try {
    await handler(el, event);
  } catch (e) {
    toast(e.message);
  } finally {
    el.disabled = el.hasAttribute('data-stay-disabled');
  }
}

// ---------------------------------------------------------------- start-up

function start() {
  applyTheme(storedTheme());
  updateClock();
  $('#login-form').addEventListener('submit', onLogin);
  document.addEventListener('click', onDocumentClick);
  for (const dialog of $$('dialog')) {
    dialog.addEventListener('close', () => onDialogClosed(dialog));
  }
  const confirmDialog = $('#confirm-dialog');
  confirmDialog.addEventListener('close', () => {
    const resolve = confirmResolve;
    confirmResolve = null;
    if (resolve) resolve(confirmDialog.returnValue === 'ok');
  });
  editorForm().addEventListener('submit', (event) => {
    event.preventDefault();
    const submitter = event.submitter;
    saveChannel(!!submitter && submitter.dataset.start === '1');
  });
  $('#selection').addEventListener('input', (event) => {
    const input = event.target.closest('.selection-path');
    if (!input) return;
    const index = Number(input.dataset.index);
    if (state.selection[index]) state.selection[index] = { path: input.value };
  });
  $('#browser-list').addEventListener('click', onTick);
  field('mode').addEventListener('change', () => renderSelection());
  $('#browser-all').addEventListener('change', (event) => {
    const on = event.target.checked;
    state.browser.entries.forEach((_, i) => setTick(i, on));
  });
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
  window.addEventListener('hashchange', () => {
    const page = location.hash.replace(/^#/, '');
    if (state.csrf && page !== state.page) navigate(page);
  });
  setInterval(tick, 10000);
  checkSession();
}

start();
