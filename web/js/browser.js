// The library browser: lists the server's media folders, ticks entries
// (Shift + click for a range) and hands the ticked ones to the editor's
// selection or to the bulk creation of one channel per folder.
import { api } from './api.js';
import { closeDialog, openDialog, toast } from './dialogs.js';
import { $ } from './dom.js';
import { appendVideos, chosenCategory } from './editor.js';
import { esc, fmtBytes } from './format.js';
import { navigate } from './shell.js';

// The folder listed (kept for the page's life, so the browser reopens where it
// was), the media root, the entries, the ticked indexes in ticking order and
// the index clicked last (-1 for none).
const browser = { path: '', root: '', entries: [], ticked: [], last: -1 };

async function openBrowser() {
  openDialog($('#browser-dialog'));
  await listFolder(browser.path);
}

async function listFolder(path) {
  const answer = await api('files?path=' + encodeURIComponent(path || ''));
  browser.path = String(answer.path ?? '');
  browser.root = String(answer.root ?? '');
  browser.entries = Array.isArray(answer.entries) ? answer.entries : [];
  browser.ticked = [];
  browser.last = -1;
  $('#browser-path').value = browser.path;
  const up = $('#browser-up');
  const atRoot = browser.path === browser.root;
  up.disabled = atRoot;
  up.toggleAttribute('data-stay-disabled', atRoot);
  $('#browser-all').checked = false;
  const list = $('#browser-list');
  if (!browser.entries.length) {
    list.innerHTML = '<p class="muted empty-line">Carpeta sin videos ni subcarpetas.</p>';
    return;
  }
  list.innerHTML = browser.entries.map((e, i) => `<div class="entry">
    <input type="checkbox" class="tick" data-index="${i}" aria-label="Seleccionar ${esc(e.name)}">
    ${e.directory
      ? `<button type="button" class="entry-name folder" data-action="open-folder" data-index="${i}">▣ ${esc(e.name)}</button>`
      : `<button type="button" class="entry-name file" disabled>▷ ${esc(e.name)}</button>`}
    <span class="muted small-text">${e.directory ? 'Carpeta' : fmtBytes(e.size)}</span>
  </div>`).join('');
}

function setTick(index, on) {
  const box = $(`#browser-list input.tick[data-index="${index}"]`);
  if (box) box.checked = on;
  const at = browser.ticked.indexOf(index);
  if (on && at < 0) browser.ticked.push(index);
  if (!on && at >= 0) browser.ticked.splice(at, 1);
}

function onTick(event) {
  const box = event.target.closest('input.tick');
  if (!box) return;
  const index = Number(box.dataset.index);
  const on = box.checked;
  if (event.shiftKey && browser.last >= 0 && browser.last !== index) {
    const [from, to] = browser.last < index ? [browser.last, index] : [index, browser.last];
    for (let k = from; k <= to; k++) setTick(k, on);
  } else {
    setTick(index, on);
  }
  browser.last = index;
}

function parentOf(path) {
  const parent = String(path).replace(/\/[^/]*$/, '');
  return parent || '/';
}

async function addSelection(button) {
  const paths = browser.entries.filter((_, i) => browser.ticked.includes(i)).map((e) => e.path);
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
    const added = appendVideos(videos);
    closeDialog($('#browser-dialog'));
    toast(added + ' videos añadidos a este canal');
  } finally {
    button.textContent = label;
  }
}

// One channel per ticked folder, one request per folder, so that the dialog
// can say how far it is: reading a folder and probing its videos takes a
// while. The dialog's buttons wait meanwhile.
async function bulkCreate(button, per = 'folder') {
  const folders = browser.ticked.filter((i) => browser.entries[i] && browser.entries[i].directory).map((i) => browser.entries[i].path);
  if (!folders.length) {
    toast('Selecciona carpetas con videos');
    return;
  }
  const dialog = $('#browser-dialog');
  const progress = $('#bulk-progress');
  const bar = $('progress', progress);
  const text = $('.bulk-progress-text', progress);
  const buttons = [...dialog.querySelectorAll('.dialog-actions button')];
  for (const b of buttons) b.disabled = true;
  progress.hidden = false;
  const follow = $('#bulk-follow').checked;
  // A show's seasons are gathered into one channel: they go in one request.
  const batches = per === 'show' ? [folders] : folders.map((f) => [f]);
  bar.max = batches.length;
  const results = [];
  try {
    for (let i = 0; i < batches.length; i++) {
      bar.value = i;
      text.textContent = per === 'show'
        ? `Creando un canal por serie de ${folders.length} carpetas…`
        : `Creando canal ${i + 1} de ${batches.length}: ${batches[i][0].split('/').pop()}…`;
      const answer = await api('bulk', 'POST', { folders: batches[i], category: chosenCategory(), follow, per });
      results.push(...(Array.isArray(answer) ? answer : []));
    }
    bar.value = batches.length;
  } finally {
    progress.hidden = true;
    for (const b of buttons) b.disabled = b === button ? b.disabled : false;
  }
  // A followed folder's channel leaves out what cannot be read, and says so.
  const made = (r) => `Canal ${r.id} creado` + (Array.isArray(r.skipped) && r.skipped.length
    ? ` (${r.skipped.length} ${r.skipped.length === 1 ? 'archivo omitido' : 'archivos omitidos'}: ${r.skipped.join('; ')})` : '');
  const line = results.map((r) => (r.error ? `${r.folder}: ${r.error}` : made(r))).join(' · ');
  closeDialog($('#browser-dialog'));
  closeDialog($('#editor-dialog'));
  await navigate('channels');
  toast(line);
}

export const actions = {
  browse: () => openBrowser(),
  'browse-up': () => listFolder(parentOf(browser.path)),
  'open-folder': (el) => {
    const entry = browser.entries[Number(el.dataset.index)];
    if (entry) return listFolder(entry.path);
    return undefined;
  },
  'add-selection': (el) => addSelection(el),
  bulk: (el) => bulkCreate(el, 'folder'),
  'bulk-show': (el) => bulkCreate(el, 'show'),
};

export function initBrowser() {
  $('#browser-list').addEventListener('click', onTick);
  $('#browser-all').addEventListener('change', (event) => {
    const on = event.target.checked;
    browser.entries.forEach((_, i) => setTick(i, on));
  });
}
