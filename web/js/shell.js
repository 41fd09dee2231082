// The application shell: which page is shown, how a page is rendered from
// its view, the periodic refresh, the clock, the theme and the switch
// between the login screen and the shell.
import { api } from './api.js';
import { anyDialogOpen, toast } from './dialogs.js';
import { $, $$, applyBars } from './dom.js';
import { channels, channelsLoaded, csrf, setCsrf } from './state.js';

// Page ids and their titles, in the sidebar's order.
export const PAGES = {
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

// Each page id's view: load() fetches its data, html(data) builds the
// markup, the optional bind(data) wires the forms once the markup is in.
let views = {};
let page = 'dashboard';
// Numbers the renders, so that only the latest one may draw.
let seq = 0;
let refreshing = false;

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

function refresh() {
  if (!csrf || refreshing || document.visibilityState !== 'visible' || anyDialogOpen()) return;
  if (!AUTO_REFRESH.has(page)) return;
  refreshing = true;
  render().finally(() => { refreshing = false; });
}

function tick() {
  updateClock();
  refresh();
}

// The server's count of channel changes, as last seen; a page that watches
// channels is drawn again within a second of any change.
let seenChanges = null;
async function watchChanges() {
  if (!csrf || document.visibilityState !== 'visible' || !AUTO_REFRESH.has(page) || anyDialogOpen()) return;
  let version;
  try {
    const answer = await api('changes');
    version = answer && answer.version;
  } catch {
    return;  // the slow refresh goes on regardless
  }
  if (seenChanges !== null && version !== seenChanges) refresh();
  seenChanges = version;
}

// ---------------------------------------------------------------- login screen and shell

// Logged out: the shell and every dialog go, the token is forgotten.
export function showLogin() {
  setCsrf('');
  for (const dialog of $$('dialog[open]')) dialog.close();
  $('#shell').hidden = true;
  $('#login').hidden = false;
}

export function showShell() {
  $('#login').hidden = true;
  $('#shell').hidden = false;
}

// ---------------------------------------------------------------- navigation and rendering

// Shows the page (an unknown id is the dashboard) and renders it; resolves
// when that render is over.
export function navigate(id) {
  if (!Object.hasOwn(PAGES, id)) id = 'dashboard';
  page = id;
  history.replaceState(null, '', '#' + id);
  $('#page-title').textContent = PAGES[id];
  for (const button of $$('.nav-item')) {
    const active = button.dataset.page === id;
    button.classList.toggle('active', active);
    if (active) {
      button.setAttribute('aria-current', 'page');
    }
    else button.removeAttribute('aria-current');
  }
  $('#content').innerHTML = '<p class="loading muted">Cargando…</p>';
  // A new page starts at its top, whatever the previous one had scrolled to.
  window.scrollTo({ top: 0, left: 0, behavior: 'instant' });
  return render();
}

// Loads the current page's data and builds it; the result is dropped when
// another navigation or render started meanwhile, so a slow answer never
// replaces a newer page. A failure is notified, never thrown.
export async function render() {
  if (!csrf) return;
  const shown = page;
  const mine = ++seq;
  const view = views[shown];
  try {
    const data = await view.load();
    const html = view.html(data);
    if (!csrf || shown !== page || mine !== seq) return;
    const content = $('#content');
    content.innerHTML = html;
    applyBars(content);
    $('#channel-count').textContent = channelsLoaded ? String(channels.length) : '';
    if (view.bind) view.bind(data);
  } catch (e) {
    toast(e.message);
  }
}

export const actions = {
  theme: () => cycleTheme(),
};

// Takes the views by page id, applies the stored theme and starts the clock,
// the periodic refresh and the following of the location hash.
export function initShell(pageViews) {
  views = pageViews;
  applyTheme(storedTheme());
  updateClock();
  window.addEventListener('hashchange', () => {
    const id = location.hash.replace(/^#/, '');
    if (csrf && id !== page) navigate(id);
  });
  setInterval(tick, 10000);
  setInterval(watchChanges, 1000);
}
