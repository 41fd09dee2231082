// The categories: add, rename, move up and delete, in the server's order.
import { api } from '../api.js';
import { confirmAction, toast } from '../dialogs.js';
import { $, $$ } from '../dom.js';
import { esc } from '../format.js';
import { heading } from '../markup.js';
import { render } from '../shell.js';

// The categories as last loaded; the rows' data-index points into it.
let categories = [];

export async function load() {
  const list = await api('categories');
  categories = Array.isArray(list) ? list : [];
  return categories;
}

export function html(list) {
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
}

export function bind() {
  const form = $('#category-form');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('button[type=submit]', form);
    button.disabled = true;
    try {
      await api('categories', 'POST', { name: form.elements.namedItem('name').value, position: categories.length });
      await render();
    } catch (e) {
      toast(e.message);
    } finally {
      button.disabled = false;
    }
  });
}

async function moveCategoryUp(index) {
  if (index <= 0 || index >= categories.length) return;
  const list = categories.slice();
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
  const category = categories[index];
  if (!category) return;
  const input = $$('.category-name')[index];
  await api('categories/' + category.id, 'PUT', { name: input.value, position: category.position });
  await render();
}

async function deleteCategory(index) {
  const category = categories[index];
  if (!category) return;
  if (!(await confirmAction('Eliminar categoría', 'Los canales se conservarán sin esta categoría.'))) return;
  await api('categories/' + category.id, 'DELETE', {});
  await render();
}

export const actions = {
  'category-up': (el) => moveCategoryUp(Number(el.dataset.index)),
  'category-save': (el) => saveCategory(Number(el.dataset.index)),
  'category-delete': (el) => deleteCategory(Number(el.dataset.index)),
};
