// The panel's modules under node, without a browser: the value formats every
// view uses, and the wiring between modules and the document that a split
// into many files can silently break (an import of a name no module exports,
// a button whose action no module handles, a page without a view, an element
// id that nothing creates).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..', '..', '..', 'web');
const load = (relative) => import(pathToFileURL(path.join(web, relative)).href);

function modulePaths(dir = path.join(web, 'js')) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return modulePaths(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

const documentText = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
const sources = [path.join(web, 'app.js'), ...modulePaths()].map((file) => ({
  file: path.relative(web, file),
  text: fs.readFileSync(file, 'utf8'),
}));

const matches = (text, pattern) => Array.from(text.matchAll(pattern), (m) => m[1]);

describe('value formats', async () => {
  const f = await load('js/format.js');

  it('writes sizes in KB, MB and GB with one decimal, a dash when missing', () => {
    const cases = [
      [undefined, '—'], [null, '—'], ['', '—'], ['abc', '—'],
      [0, '0.0 KB'], [1023, '1.0 KB'], ['2048', '2.0 KB'],
      [1048575, '1024.0 KB'], [1048576, '1.0 MB'],
      [1073741823, '1024.0 MB'], [1073741824, '1.0 GB'], [5 * 1073741824, '5.0 GB'],
    ];
    for (const [value, want] of cases) assert.equal(f.fmtBytes(value), want, `fmtBytes(${value})`);
  });

  it('writes durations with seconds while short, then minutes, then hours; floored, never negative', () => {
    const cases = [
      [48, '48s'], [48.9, '48s'], [0, '0s'], [59, '59s'], [60, '1m 00s'], [125, '2m 05s'], [3599.9, '59m 59s'],
      [3600, '1h 00m'], [7500, '2h 05m'], [90061, '25h 01m'], [-30, '0s'], [undefined, '0s'], ['abc', '0s'],
    ];
    for (const [value, want] of cases) assert.equal(f.fmtDuration(value), want, `fmtDuration(${value})`);
  });

  it('writes counts with the Spanish singular for one and the plural otherwise', () => {
    const cases = [[0, '0 canales saludables'], [1, '1 canal saludable'], ['1', '1 canal saludable'], [2, '2 canales saludables'],
      [undefined, '0 canales saludables']];
    for (const [value, want] of cases) assert.equal(f.plural(value, 'canal saludable', 'canales saludables'), want, `plural(${value})`);
  });

  it('gives channels distinct placeholder initials even when their names begin alike', () => {
    const cases = [
      [['Series A', 'Series B'], ['SA', 'SB']],
      [['Cine', 'Cinema', 'Cine clásico'], ['CI', 'CN', 'CC']],
      [['Películas'], ['PE']],
      [['ñu', 'Ñandú'], ['ÑU', 'ÑA']],
      [['AA', 'AA', 'AA'], ['AA', 'A2', 'A3']],
      [['X', ''], ['X', '·']],
      [['¡Hola!', '24 horas'], ['HO', '2H']],
    ];
    for (const [names, want] of cases) assert.deepEqual(f.placeholderInitials(names), want, JSON.stringify(names));
  });

  it('names every event kind the service writes in Spanish and leaves unknown ones as they are', () => {
    // The kinds as the store writes them, so that a new kind without a label fails here.
    const store = fs.readFileSync(path.resolve(web, '..', 'src', 'store', 'events.cpp'), 'utf8');
    const kinds = matches(store, /\{EventKind::\w+, "([a-z_]+)"\}/g);
    assert.ok(kinds.length >= 20, String(kinds));
    const labels = kinds.map(f.eventLabel);
    for (const [i, label] of labels.entries()) assert.ok(label && label !== kinds[i], `${kinds[i]} has no label`);
    assert.equal(new Set(labels).size, kinds.length, 'two kinds share a label');
    assert.equal(f.eventLabel('start'), 'Inicio');
    assert.equal(f.eventLabel('bulk'), 'Creación masiva');
    assert.equal(f.eventLabel('nuevo_tipo'), 'nuevo_tipo');
  });

  it('writes shares with one decimal and keeps bar widths within 0–100', () => {
    const percent = [[null, '—'], ['', '—'], [0, '0.0%'], [12.34, '12.3%'], ['7', '7.0%']];
    for (const [value, want] of percent) assert.equal(f.fmtPercent(value), want, `fmtPercent(${value})`);
    const widths = [[-5, 0], [150, 100], ['42.5', 42.5], [NaN, 0], [Infinity, 0], [undefined, 0]];
    for (const [value, want] of widths) assert.equal(f.clampPct(value), want, `clampPct(${value})`);
  });

  it('escapes the five markup characters and shortens by characters, not code units', () => {
    assert.equal(f.esc(`<a href="x">&'`), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
    assert.equal(f.esc(null), '');
    assert.equal(f.cut('a😀bc', 2), 'a😀');
    assert.equal(f.baseName('/media/Series A/ep1.mp4'), 'ep1.mp4');
    assert.equal(f.baseName('/media/Series A/'), '/media/Series A/');
  });
});

describe('module wiring', () => {
  // Loading the composition links every module: an import of a name that
  // its module does not export, or an action claimed by two modules, makes
  // it fail.
  const loading = load('js/panel.js');
  loading.catch(() => {});  // reported by the tests that wait for it

  it('links every module, with each action claimed by one module only', async () => {
    await assert.doesNotReject(loading);
  });

  it('has a view for every page and a page for every view and sidebar button', async () => {
    const panel = await loading;
    const { PAGES } = await load('js/shell.js');
    assert.deepEqual(Object.keys(panel.VIEWS).sort(), Object.keys(PAGES).sort());
    for (const [id, view] of Object.entries(panel.VIEWS)) {
      assert.equal(typeof view.load, 'function', `${id}.load`);
      assert.equal(typeof view.html, 'function', `${id}.html`);
    }
    const buttons = matches(documentText, /class="nav-item" data-page="([^"]+)"/g);
    assert.deepEqual(buttons.sort(), Object.keys(PAGES).sort());
  });

  it('handles every action that the document or a module names', async () => {
    const panel = await loading;
    const named = new Set(matches(documentText, /data-action="([^"$]+)"/g));
    for (const { text } of sources) for (const name of matches(text, /data-action="([^"$]+)"/g)) named.add(name);
    for (const name of named) assert.equal(typeof panel.ACTIONS[name], 'function', `no handler for data-action="${name}"`);
  });

  it('asks only for element ids that the document or a module creates', () => {
    const created = new Set(matches(documentText, /\bid="([^"$]+)"/g));
    for (const { text } of sources) for (const id of matches(text, /\bid="([^"$]+)"/g)) created.add(id);
    for (const { file, text } of sources) {
      const asked = [...matches(text, /\$\('#([\w-]+)'/g), ...matches(text, /getElementById\('([\w-]+)'\)/g)];
      for (const id of asked) assert.ok(created.has(id), `${file} asks for #${id}, which nothing creates`);
    }
  });
});
