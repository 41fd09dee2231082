// The channel editor: name, category, mode, poster from TMDB and the
// ordered selection of video paths that becomes the channel's playlist.
import { api } from './api.js';
import { closeDialog, openDialog, toast } from './dialogs.js';
import { $, $$ } from './dom.js';
import { esc, fmtDuration } from './format.js';
import { emptyBlock } from './markup.js';
import { navigate } from './shell.js';
import { findChannel } from './state.js';

const TMDB_IMAGES = 'https://image.tmdb.org/t/p/w185';

// The channel being edited (0 for a new one until its first save) and its
// selection: one { path, bad, missing, reason } per entry, in playlist order.
let editId = 0;
let selection = [];
// The folders the channel follows (absolute paths) and what the server says
// of each entry, by path: { label, duration }.
let sources = [];
const labels = new Map();
let posterBusy = false;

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
  const categories = Array.isArray(list) ? list : [];
  const form = editorForm();
  form.reset();
  hideChannelError();
  const names = categories.map((c) => c.name);
  const own = channel && channel.category && !names.includes(channel.category) ? [channel.category] : [];
  $('#editor-category').innerHTML = '<option value="">Sin categoría</option>'
    + names.concat(own).map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
  editId = channel ? Number(channel.id) || 0 : 0;
  selection = channel && Array.isArray(channel.videos)
    ? channel.videos.map((v) => ({ path: String(v.path ?? ''), bad: !!v.bad, missing: !!v.missing, reason: String(v.reason ?? ''), duration: Number(v.duration) || 0 }))
    : [];
  sources = channel && Array.isArray(channel.sources) ? channel.sources.map(String) : [];
  labels.clear();  // a rescan may have read the files again since
  field('order').value = channel && ['natural', 'newest', 'shuffle'].includes(channel.order) ? channel.order : 'natural';
  renderFolders();
  field('name').value = channel ? channel.name ?? '' : '';
  field('number').value = channel ? channel.number ?? '' : '';
  field('category').value = channel ? channel.category ?? '' : '';
  field('mode').value = channel && channel.mode ? channel.mode : 'copy';
  field('playout').value = channel && playoutHints[channel.playout] ? channel.playout : 'loop';
  explainPlayout();
  field('poster').value = channel ? channel.poster ?? '' : '';
  // A new channel is proposed one picture and one loudness for all its
  // files; an existing one keeps what it has.
  field('profile').value = channel ? (['source', '720p', '1080p'].includes(channel.profile) ? channel.profile : 'source') : '720p';
  field('languages').value = channel && Array.isArray(channel.languages) ? channel.languages.join(', ') : '';
  field('subtitles').value = channel && channel.subtitles ? channel.subtitles : 'none';
  field('loudness').checked = channel ? !!channel.loudness : true;
  field('logo').checked = channel ? !!channel.logo : false;
  $('#editor-title').textContent = channel ? 'Editar canal' : 'Crear canal';
  $('#tmdb-results').innerHTML = '';
  renderSelection();
  openDialog($('#editor-dialog'));
}

// What each playout means, in one sentence under the choice.
const playoutHints = {
  loop: 'Cada vez que arranca empieza por el primer video y repite la lista sin fin.',
  clock: 'Sigue un horario fijo: al arrancar o tras un corte retoma lo que toca a esa hora, como anuncia la guía.',
  on_demand: 'Sigue el mismo horario, pero solo codifica mientras alguien lo ve: el primer espectador lo despierta y se duerme cuando nadie lo pide.',
};

function explainPlayout() {
  $('#playout-hint').textContent = playoutHints[field('playout').value] || '';
}

function renderFolders() {
  $('#folder-box').hidden = !sources.length;
  $('#rescan-button').hidden = !editId;
  $('#folder-list').innerHTML = sources.map((f, i) => `<li><span class="folder-path">${esc(f)}</span>
    <button type="button" class="icon" data-action="folder-remove" data-index="${i}" aria-label="Dejar de seguir">✕</button></li>`).join('');
}

// The folder of `path` that the channel follows, shown under the entry.
function sourceOf(path) {
  return sources.find((f) => path === f || path.startsWith(f.replace(/\/$/, '') + '/')) || '';
}

async function askLabels() {
  const unknown = [...new Set(selection.map((e) => e.path))].filter((p) => p && !labels.has(p));
  for (let at = 0; at < unknown.length; at += 500) {
    try {
      const answer = await api('files/media', 'POST', { paths: unknown.slice(at, at + 500) });
      for (const item of Array.isArray(answer.items) ? answer.items : []) {
        labels.set(String(item.path), { label: String(item.label || ''), duration: Number(item.duration) || 0 });
      }
    } catch {
      return;  // only a description: without it the entries show their paths
    }
  }
  if (unknown.length && $('#editor-dialog').open) renderSelection();
}

function renderSelection() {
  const box = $('#selection');
  const error = $('#channel-error');
  if (selection.length && error.textContent === 'Añade al menos un video') hideChannelError();
  if (!selection.length) {
    box.innerHTML = emptyBlock('Selecciona tus videos', 'Explora las carpetas del servidor para añadir archivos.');
    return;
  }
  if (selection.some((e) => e.path && !obstacles.has(e.path))) askObstacles();
  const copying = field('mode').value !== 'transcode';
  const evening = field('loudness').checked;
  if (selection.some((e) => e.path && !labels.has(e.path))) askLabels();
  const label = (entry) => {
    // Why the channel skips it, in the server's words.
    if (entry.missing) return `No se encuentra · ${esc(entry.reason || 'el archivo no existe')}`;
    if (entry.bad && entry.reason) return `Marcado como problemático · ${esc(entry.reason)}`;
    // Marked without a reason: an imported entry whose path was not found.
    if (entry.bad) return 'Ruta pendiente · corrige o elimina esta entrada';
    const streamInfo = obstacles.get(entry.path) || {};
    const notes = copying ? streamInfo : {};
    const known = labels.get(entry.path);
    const seconds = entry.duration || (known && known.duration) || 0;
    let text = esc(known && known.label ? known.label : 'Archivo');
    if (seconds > 0) text += ` · ${fmtDuration(seconds)}`;
    const folder = sourceOf(entry.path);
    if (folder) text += ` · <span class="selection-source">${esc(folder.split('/').pop())}</span>`;
    if (notes.video) text += ` · se transcodificará (${esc(notes.video)})`;
    if (notes.audio) text += ` · audio recodificado (${esc(notes.audio)})`;
    else if (copying && evening && streamInfo.track) text += ' · audio recodificado (volumen igualado)';
    if (streamInfo.track) text += ` · pista: ${esc(streamInfo.track)}`;
    return text;
  };
  box.innerHTML = selection.map((entry, i) => `<div class="selection-row${entry.bad || entry.missing ? ' bad' : ''}" draggable="true" data-index="${i}">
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

// What the server says copying each selected file would meet, by path: why
// it plays transcoded in copy mode (video) and why its sound is encoded
// rather than copied (audio), each '' when nothing; asked for in batches for
// the paths not known yet.
const obstacles = new Map();
let obstaclesAsking = false;

// The preferred sound languages as typed: three-letter codes, best first.
function chosenLanguages() {
  return field('languages').value.split(/[\s,;]+/).map((l) => l.trim().toLowerCase()).filter(Boolean);
}

async function askObstacles() {
  if (obstaclesAsking) return;
  obstaclesAsking = true;
  try {
    for (;;) {
      const unknown = [...new Set(selection.map((e) => e.path))].filter((p) => p && !obstacles.has(p)).slice(0, 50);
      if (!unknown.length) break;
      const answer = await api('files/streams', 'POST', { paths: unknown, languages: chosenLanguages() });
      for (const p of unknown) obstacles.set(p, { video: '', audio: '', track: '' });
      for (const item of Array.isArray(answer.items) ? answer.items : []) {
        obstacles.set(String(item.path), {
          video: String(item.copy_obstacle || ''),
          audio: String(item.audio_note || ''),
          track: String(item.audio_track || ''),
        });
      }
      if ($('#editor-dialog').open) renderSelection();
    }
  } catch {
    // Only a hint: without it the entries show as plain files.
  } finally {
    obstaclesAsking = false;
  }
}

// Drag and drop: an entry dropped on another takes its place.
let dragged = -1;

function moveTo(from, to) {
  if (from < 0 || to < 0 || from >= selection.length || to >= selection.length || from === to) return;
  const [entry] = selection.splice(from, 1);
  selection.splice(to, 0, entry);
  renderSelection();
}

function moveSelection(index, delta) {
  const other = index + delta;
  if (index < 0 || other < 0 || other >= selection.length) return;
  [selection[index], selection[other]] = [selection[other], selection[index]];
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
  selection = selection.map((entry) => {
    if (entry.path === from || entry.path.startsWith(from + '/')) {
      count++;
      return { path: to + entry.path.slice(from.length) };
    }
    return entry;
  });
  renderSelection();
  toast(count + ' rutas reemplazadas. Guarda el canal para verificar las rutas modificadas.');
}

async function rescanNow(button) {
  if (!editId) return;
  button.disabled = true;
  try {
    const answer = await api(`channels/${editId}/rescan`, 'POST', {});
    const list = await api('channels');
    const channel = (Array.isArray(list) ? list : []).find((c) => Number(c.id) === editId);
    if (channel && Array.isArray(channel.videos)) {
      selection = channel.videos.map((v) => ({ path: String(v.path ?? ''), bad: !!v.bad, duration: Number(v.duration) || 0 }));
      renderSelection();
    }
    toast('Carpetas revisadas: ' + (answer.message || 'sin cambios'));
  } catch (e) {
    toast(e.message);
  } finally {
    button.disabled = false;
  }
}

async function saveChannel(start) {
  hideChannelError();
  if (!selection.length && !sources.length) {
    showChannelError('Añade al menos un video');
    return;
  }
  const buttons = $$('.save-button', editorForm());
  for (const b of buttons) b.disabled = true;
  const body = {
    name: field('name').value,
    number: field('number').value.trim(),
    category: field('category').value,
    poster: field('poster').value,
    mode: field('mode').value,
    playout: field('playout').value,
    videos: selection.map((entry) => ({ path: entry.path })),
    sources,
    order: field('order').value,
    profile: field('profile').value,
    languages: chosenLanguages(),
    subtitles: field('subtitles').value.trim().toLowerCase() || 'none',
    loudness: field('loudness').checked,
    logo: field('logo').checked,
  };
  let saved = false;
  try {
    const answer = editId
      ? await api('channels/' + editId, 'PUT', body)
      : await api('channels', 'POST', body);
    saved = true;
    editId = Number(answer.id) || editId;
    $('#editor-title').textContent = 'Editar canal';
    if (start) await api(`channels/${editId}/start`, 'POST', {});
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
  if (posterBusy) return;
  posterBusy = true;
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
    posterBusy = false;
  }
}

// Appends the videos (each { path }) whose path is not in the selection yet,
// in the given order, and shows the selection; returns how many were added.
export function appendVideos(videos) {
  const known = new Set(selection.map((e) => e.path));
  const added = [];
  for (const v of videos) {
    if (known.has(v.path)) continue;
    known.add(v.path);
    added.push({ path: v.path });
  }
  selection.push(...added);
  renderSelection();
  return added.length;
}

// The category chosen in the editor's form.
export function chosenCategory() {
  return field('category').value;
}

export const actions = {
  new: () => openEditor(null),
  edit: (el) => openEditor(findChannel(el.dataset.id)),
  'tmdb-search': () => searchTmdb(),
  poster: (el) => choosePoster(el),
  'selection-up': (el) => moveSelection(Number(el.dataset.index), -1),
  'selection-down': (el) => moveSelection(Number(el.dataset.index), 1),
  'selection-remove': (el) => {
    selection.splice(Number(el.dataset.index), 1);
    renderSelection();
  },
  'replace-prefix': () => replacePrefix(),
  rescan: (el) => rescanNow(el),
  'folder-remove': (el) => {
    sources.splice(Number(el.dataset.index), 1);
    renderFolders();
    renderSelection();
  },
};

export function initEditor() {
  editorForm().addEventListener('submit', (event) => {
    event.preventDefault();
    const submitter = event.submitter;
    saveChannel(!!submitter && submitter.dataset.start === '1');
  });
  $('#selection').addEventListener('input', (event) => {
    const input = event.target.closest('.selection-path');
    if (!input) return;
    const index = Number(input.dataset.index);
    if (selection[index]) selection[index] = { path: input.value };
  });
  field('mode').addEventListener('change', () => renderSelection());
  // Another language may choose another track: ask again.
  field('languages').addEventListener('change', () => {
    obstacles.clear();
    renderSelection();
  });
  field('loudness').addEventListener('change', () => renderSelection());
  const box = $('#selection');
  box.addEventListener('dragstart', (event) => {
    const row = event.target.closest('.selection-row');
    if (!row) return;
    dragged = Number(row.dataset.index);
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('text/plain', String(dragged));
    row.classList.add('dragging');
  });
  box.addEventListener('dragover', (event) => {
    if (dragged < 0) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
  });
  box.addEventListener('drop', (event) => {
    const row = event.target.closest('.selection-row');
    if (!row || dragged < 0) return;
    event.preventDefault();
    moveTo(dragged, Number(row.dataset.index));
    dragged = -1;
  });
  box.addEventListener('dragend', () => {
    dragged = -1;
  });
  field('playout').addEventListener('change', explainPlayout);
}
