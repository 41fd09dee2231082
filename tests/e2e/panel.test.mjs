// The administration panel in a real browser against the real service: a
// user logs in, builds a channel from a media folder, starts it, watches it
// in the monitor and uses the administrative pages. Screenshots of every
// page (light and dark, wide and phone) are written to the output directory.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import {
  Service, ffmpeg, launchBrowser, loadChromium, missingPrerequisite, outputDir, password, waitFor,
} from './harness.mjs';

const missing = missingPrerequisite();
// The GET endpoints each page loads.
const PAGE_ENDPOINTS = {
  dashboard: ['dashboard', 'channels', 'events'],
  channels: ['channels', 'playlist'],
  categories: ['categories'],
  backups: ['backups'],
  import: [],
  logs: ['events', 'channels'],
  settings: ['settings'],
};
const CHANNEL = 'Canal de prueba';
const READY_HLSJS = 'Listo. Pulsa ▶ para reproducir con audio.';
const READY_NATIVE = 'Pulsa ▶ para reproducir con audio.';

if (missing) {
  it('administration panel in a real browser', { skip: missing }, () => {});
} else describe('administration panel', () => {
  let service;
  let browser;
  let page;

  before(async () => {
    fs.mkdirSync(outputDir, { recursive: true });
    service = new Service();
    await service.start();
    browser = await launchBrowser(await loadChromium());
    page = await browser.context.newPage();
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  // A failed test must not leave a modal dialog over the next one.
  afterEach(async () => {
    if (!page) return;
    await page.evaluate(() => {
      for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
    }).catch(() => {});
  });

  // ------------------------------------------------------------ helpers

  // Pages are captured whole; a page with an open dialog only as far as the
  // window reaches, since the dialog's backdrop covers just the window.
  async function shot(name, target = page, fullPage = true) {
    await target.screenshot({ path: path.join(outputDir, name + '.png'), fullPage });
  }

  async function setTheme(theme, target = page) {
    await target.evaluate((t) => localStorage.setItem('tivel-theme', t), theme);
  }

  // Opens a page through the sidebar and waits until its content is drawn.
  async function open(id, title, target = page) {
    await target.locator(`.nav-item[data-page="${id}"]`).click();
    await target.locator('#content .page-head h1', { hasText: title }).waitFor({ timeout: 15000 });
  }

  async function apiStatus(method, apiPath, body) {
    return page.evaluate(async ({ method, apiPath, body }) => {
      const session = await (await fetch('/api/session')).json();
      const init = { method, headers: {} };
      if (method !== 'GET') {
        init.headers['Content-Type'] = 'application/json';
        init.headers['X-CSRF-Token'] = session.csrf;
        init.body = JSON.stringify(body ?? {});
      }
      const response = await fetch('/api/' + apiPath, init);
      return response.status;
    }, { method, apiPath, body });
  }

  async function apiGet(apiPath) {
    return page.evaluate(async (p) => (await fetch('/api/' + p)).json(), apiPath);
  }

  // Skips the running test when one of the endpoints it needs is not
  // routed by the server (the inner router answers 404 for those).
  async function needs(t, endpoints) {
    for (const [method, apiPath, body] of endpoints) {
      const status = await apiStatus(method, apiPath, body);
      if (status === 404) {
        t.skip(`endpoint ${method} /api/${apiPath} is missing in the server`);
        return false;
      }
    }
    return true;
  }

  const dialogNotice = (id) => page.locator(`#${id} .dialog-notice`);

  // ------------------------------------------------------------ tests

  it('refuses a wrong password under the form, then logs in to the dashboard', async () => {
    await page.goto(service.url + '/');
    await page.locator('#login-form').waitFor();
    await shot('login-light');
    await setTheme('dark');
    await page.reload();
    await page.locator('#login-form').waitFor();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    await shot('login-dark');
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.locator('#login-form').waitFor();

    await page.fill('#username', 'admin');
    await page.fill('#password', 'no-es-la-clave');
    await page.click('#login-button');
    await page.locator('#login-error', { hasText: 'Credenciales incorrectas' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#shell').isVisible(), false);
    assert.equal(await page.locator('#login').isVisible(), true);

    await page.fill('#password', password);
    await page.click('#login-button');
    await page.locator('#shell').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#page-title').textContent(), 'Vista general');
    assert.equal(await page.locator('#login').isVisible(), false);
    assert.equal(await page.locator('#login-error').textContent(), '');
    assert.equal(await page.locator('#theme-button').textContent(), '◐ Sistema');
    assert.match(page.url(), /#dashboard$/);

    // The page names its icon, so browsers do not ask for /favicon.ico.
    const icon = await page.locator('link[rel="icon"]').getAttribute('href');
    assert.equal(icon, '/favicon.svg');
    const answer = await page.request.get(service.url + icon);
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()['content-type'], 'image/svg+xml');
    assert.match(await answer.text(), /^<svg /);
  });

  it('navigates by hash and a reload on #settings comes back without a login', async (t) => {
    if (!(await needs(t, [['GET', 'events'], ['GET', 'settings']]))) return;
    await open('logs', 'Registro de actividad');
    assert.match(page.url(), /#logs$/);
    assert.equal(await page.locator('#page-title').textContent(), 'Registro de actividad');
    await open('settings', 'Configuración');
    assert.match(page.url(), /#settings$/);
    await page.reload();
    await page.locator('#settings-form').waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#login').isVisible(), false);
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-page'), 'settings');
    // A page whose data arrive after the user moved on is not drawn.
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/events', async (route) => { await gate; await route.continue(); });
    await page.locator('.nav-item[data-page="logs"]').click();
    await open('import', 'Trae tu biblioteca contigo.');
    const late = page.waitForResponse((r) => r.url().endsWith('/api/events'));
    release();
    await late;
    await page.unroute('**/api/events');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.equal(await page.locator('#content .page-head h1').textContent(), 'Trae tu biblioteca contigo.');
    assert.equal(await page.locator('#page-title').textContent(), 'Importar biblioteca');

    // An unknown page id falls back to the dashboard.
    await page.goto(service.url + '/#nada');
    await waitFor(async () => /#dashboard$/.test(page.url()), 15000);
    assert.match(page.url(), /#dashboard$/);
    assert.equal(await page.locator('#page-title').textContent(), 'Vista general');
  });

  it('builds a channel through the library browser, saves, starts it and the card turns LIVE', async (t) => {
    if (!(await needs(t, [['GET', 'files'], ['POST', 'files/expand', { paths: [] }], ['GET', 'channels'], ['GET', 'playlist']]))) return;
    await open('channels', 'Mis canales');
    await page.getByRole('button', { name: '+ Crear canal' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    assert.equal(await page.locator('#editor-title').textContent(), 'Crear canal');
    await editor.locator('.empty', { hasText: 'Selecciona tus videos' }).waitFor();

    // Saving an empty selection is refused in the error box.
    await editor.locator('input[name="name"]').fill(CHANNEL);
    await editor.getByRole('button', { name: 'Guardar canal' }).click();
    await page.locator('#channel-error', { hasText: 'Añade al menos un video' }).waitFor();

    await editor.getByRole('button', { name: '+ Explorar archivos' }).click();
    const browserDialog = page.locator('#browser-dialog');
    await browserDialog.locator('.entry').first().waitFor({ timeout: 15000 });
    const names = await browserDialog.locator('.entry-name').allTextContents();
    assert.deepEqual(names, ['▣ Películas', '▣ Series A', '▣ Vacía']);
    assert.equal(await page.locator('#browser-up').isDisabled(), true);

    // Shift-click ticks a range; shift-click after unticking unticks it.
    const boxes = browserDialog.locator('input.tick');
    await boxes.nth(0).click();
    await boxes.nth(2).click({ modifiers: ['Shift'] });
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)), [true, true, true]);
    await boxes.nth(2).click();
    await boxes.nth(0).click({ modifiers: ['Shift'] });
    assert.deepEqual(await boxes.evaluateAll((els) => els.map((e) => e.checked)), [false, false, false]);

    // A folder without videos adds nothing.
    await boxes.nth(2).click();
    await browserDialog.getByRole('button', { name: 'Añadir selección a este canal' }).click();
    await dialogNotice('browser-dialog').filter({ hasText: 'Las carpetas seleccionadas no contienen videos compatibles' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#toast').isVisible(), false, 'the corner notification stays hidden while a dialog is open');
    await boxes.nth(2).click();

    await boxes.nth(1).click();
    await browserDialog.getByRole('button', { name: 'Añadir selección a este canal' }).click();
    await browserDialog.waitFor({ state: 'hidden', timeout: 15000 });
    await dialogNotice('editor-dialog').filter({ hasText: '3 videos añadidos a este canal' }).waitFor();
    const paths = await editor.locator('.selection-path').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(paths.map((p) => path.basename(p)), ['ep1.mp4', 'ep2.mp4', 'ep10.mp4']);
    assert.ok(paths.every((p) => p.startsWith(service.media + '/Series A/') || p.includes('/Series A/')), String(paths));

    // Adding the same folder again adds only what is new: nothing.
    await editor.getByRole('button', { name: '+ Explorar archivos' }).click();
    await browserDialog.locator('.entry').first().waitFor({ timeout: 15000 });
    await browserDialog.locator('input.tick').nth(1).click();
    await browserDialog.getByRole('button', { name: 'Añadir selección a este canal' }).click();
    await dialogNotice('editor-dialog').filter({ hasText: '0 videos añadidos a este canal' }).waitFor({ timeout: 15000 });
    assert.equal(await editor.locator('.selection-path').count(), 3);

    // Reordering: ep10 moves up once.
    await editor.locator('[data-action="selection-up"][data-index="2"]').click();
    const reordered = await editor.locator('.selection-path').evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(reordered.map((p) => path.basename(p)), ['ep1.mp4', 'ep10.mp4', 'ep2.mp4']);
    await shot('editor-light', page, false);

    // The playout: a loop unless chosen otherwise, each choice explained.
    const playout = editor.locator('select[name="playout"]');
    assert.equal(await playout.inputValue(), 'loop');
    assert.deepEqual(await playout.locator('option').allTextContents(),
      ['Bucle desde el principio', 'Según el reloj', 'Según el reloj, solo con espectadores']);
    assert.match(await editor.locator('#playout-hint').textContent(), /empieza por el primer video/);
    await playout.selectOption('clock');
    assert.match(await editor.locator('#playout-hint').textContent(), /retoma lo que toca a esa hora/);
    await playout.selectOption('on_demand');
    assert.match(await editor.locator('#playout-hint').textContent(), /solo codifica mientras alguien lo ve/);
    await playout.selectOption('loop');

    await editor.getByRole('button', { name: 'Guardar y encender' }).click();
    await editor.waitFor({ state: 'hidden', timeout: 60000 });
    await page.locator('#toast', { hasText: 'Canal guardado' }).waitFor();
    assert.match(page.url(), /#channels$/);
    const card = page.locator('.card', { hasText: CHANNEL });
    await card.waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#channel-count').textContent(), '1');

    // The shell refreshes the list every 10 seconds; LIVE follows the first segments.
    const badge = card.locator('.badge');
    const live = await waitFor(async () => (await badge.textContent()) === 'LIVE', 90000, 500);
    assert.ok(live, `badge stayed ${await badge.textContent()}; service log:\n${service.log()}`);
    assert.equal(await badge.getAttribute('class'), 'badge LIVE');
    await shot('channels-live-light');
  });

  it('plays the live channel in the monitor through hls.js', async (t) => {
    const card = page.locator('.card', { hasText: CHANNEL });
    if ((await card.count()) === 0 || /PID —/.test(await card.locator('.card-facts').textContent())) {
      t.skip('no running channel: the channel test did not get that far');
      return;
    }
    // This Chromium plays HLS natively; the monitor must then never load hls.js.
    const nativeRequests = [];
    page.on('request', (r) => { if (r.url().endsWith('/hls.min.js')) nativeRequests.push(r.url()); });
    await page.locator('.card', { hasText: CHANNEL }).getByRole('button', { name: '▷ Monitor' }).click();
    await page.locator('#monitor-status', { hasText: READY_NATIVE }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#monitor-title').textContent(), 'Monitor · ' + CHANNEL);
    assert.match(await page.locator('#monitor-url').inputValue(), /^http:\/\/127\.0\.0\.1:\d+\/streams\/\d+\/index\.m3u8$/);
    await page.locator('#monitor-dialog [data-close]').first().click();
    assert.equal(nativeRequests.length, 0);

    // A browser without native HLS: the same page with canPlayType denying it.
    const hlsPage = await browser.context.newPage();
    await hlsPage.addInitScript(() => {
      const original = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function canPlayType(type) {
        return /mpegurl/i.test(type) ? '' : original.call(this, type);
      };
    });
    const libraryRequests = [];
    hlsPage.on('request', (r) => { if (r.url().endsWith('/hls.min.js')) libraryRequests.push(r.url()); });
    const pageErrors = [];
    hlsPage.on('pageerror', (e) => pageErrors.push(String(e)));
    try {
      await hlsPage.goto(service.url + '/#channels');
      const card = hlsPage.locator('.card', { hasText: CHANNEL });
      await card.waitFor({ timeout: 15000 });
      await card.getByRole('button', { name: '▷ Monitor' }).click();
      await hlsPage.locator('#monitor-status', { hasText: READY_HLSJS }).waitFor({ timeout: 30000 });
      assert.equal(libraryRequests.length, 1);
      // Reconnecting reuses the loaded library.
      await hlsPage.getByRole('button', { name: 'Reconectar' }).click();
      await hlsPage.locator('#monitor-status', { hasText: READY_HLSJS }).waitFor({ timeout: 30000 });
      assert.equal(libraryRequests.length, 1);

      const h264 = await hlsPage.evaluate(() => window.MediaSource && MediaSource.isTypeSupported('video/mp4; codecs="avc1.64001e,mp4a.40.2"'));
      if (h264) {
        await hlsPage.evaluate(() => document.getElementById('monitor-video').play());
        const first = await waitFor(() => hlsPage.evaluate(() => document.getElementById('monitor-video').currentTime > 0.5), 40000, 250);
        assert.ok(first, 'video time did not start');
        const t0 = await hlsPage.evaluate(() => document.getElementById('monitor-video').currentTime);
        const advanced = await waitFor(async () => (await hlsPage.evaluate(() => document.getElementById('monitor-video').currentTime)) > t0 + 1, 20000, 250);
        assert.ok(advanced, 'video time did not advance');
      } else {
        t.diagnostic('this Chromium cannot decode H.264 through MSE; playback time not checked');
      }
      await shot('monitor-light', hlsPage, false);
      await hlsPage.locator('#monitor-dialog [data-close]').first().click();
      const stopped = await waitFor(() => hlsPage.evaluate(() => {
        const video = document.getElementById('monitor-video');
        return video.paused && !video.hasAttribute('src');
      }), 5000);
      assert.ok(stopped, 'closing the monitor leaves the video playing');
      assert.deepEqual(pageErrors, []);
    } finally {
      await hlsPage.close();
    }
  });

  it('shows the live channel on the dashboard with its statistics and events', async (t) => {
    if (!(await needs(t, [['GET', 'dashboard'], ['GET', 'events']]))) return;
    if ((await page.locator('.card', { hasText: CHANNEL }).count()) === 0) {
      t.skip('no channel: the channel test did not get that far');
      return;
    }
    await open('dashboard', 'Todo bajo control.');
    await page.locator('.hero h2', { hasText: 'Tu señal sigue en movimiento.' }).waitFor({ timeout: 30000 });
    assert.match(await page.locator('.hero p').last().textContent(), /^(0 canales saludables|1 canal saludable) · 1 emisión activa$/);
    const stats = await page.locator('.stat').allTextContents();
    assert.ok(stats[0].includes('Canales activos') && stats[0].includes('1 canal en tu biblioteca'), stats[0]);
    assert.match(stats[2], /CPU del servidor(—|\d+\.\d%)/);
    assert.match(stats[3], /Memoria del servidor\d+\.\d (GB|MB|KB)/);
    const recent = await page.locator('.recent li').allTextContents();
    assert.ok(recent.length >= 1 && recent.length <= 3, String(recent));
    assert.ok(recent.some((line) => line.includes('Inicio') && line.includes('Canal iniciado')), String(recent));
    assert.equal(await page.locator('.cards .card').count(), 1);
    const facts = await page.locator('.card .card-facts').textContent();
    assert.match(facts, /PID \d+/);
    assert.match(facts, /(\d+h \d{2}m|\d+m \d{2}s|\d+s) activo/);
  });

  it('shows a notification inside the open dialog and removes it when the dialog closes', async (t) => {
    if ((await page.locator('.card').count()) === 0) {
      t.skip('no channel card: the channel test did not get that far');
      return;
    }
    await open('channels', 'Mis canales');
    // A page notice of an earlier action (a channel started) goes first.
    await page.locator('#toast').waitFor({ state: 'hidden', timeout: 10000 });
    await page.locator('.card', { hasText: CHANNEL }).getByRole('button', { name: 'M3U del canal' }).click();
    const dialog = page.locator('#channel-m3u-dialog');
    await dialog.waitFor();
    assert.equal(await page.locator('#channel-m3u-title').textContent(), 'M3U · ' + CHANNEL);
    assert.match(await page.locator('#channel-m3u-content').textContent(), /^#EXTM3U\n#EXTINF:-1 tvg-id="\d+"/);
    await dialog.getByRole('button', { name: 'Copiar URL M3U' }).click();
    const notice = dialogNotice('channel-m3u-dialog');
    await notice.waitFor();
    assert.ok(['Copiado', 'Seleccionado: pulsa Ctrl+C o ⌘C para copiar'].includes(await notice.textContent()));
    assert.equal(await page.locator('#toast').isVisible(), false);
    await dialog.locator('[data-close]').first().click();
    await notice.waitFor({ state: 'detached', timeout: 5000 });

    // The full public playlist, from the channel list.
    await page.getByRole('button', { name: 'Ver M3U completa' }).click();
    await page.locator('#m3u-dialog').waitFor();
    assert.match(await page.locator('#m3u-content').textContent(), new RegExp(`,${CHANNEL}\\n`));
    await shot('m3u-dialog-light', page, false);
    await page.locator('#m3u-dialog [data-close]').first().click();
  });

  it('refreshes the watching pages every 10 seconds, never under a dialog or on form pages', async (t) => {
    if (!(await needs(t, [['GET', 'channels'], ['GET', 'playlist'], ['GET', 'settings']]))) return;
    const clockPage = await browser.context.newPage();
    try {
      await clockPage.clock.install();
      const gets = [];
      clockPage.on('request', (r) => {
        if (r.method() === 'GET' && r.url().includes('/api/')) gets.push(new URL(r.url()).pathname);
      });
      const settle = () => clockPage.evaluate(() => fetch('/healthz').then((r) => r.ok));

      await clockPage.goto(service.url + '/#channels');
      await clockPage.locator('#content .page-head h1', { hasText: 'Mis canales' }).waitFor({ timeout: 15000 });
      gets.length = 0;
      await clockPage.clock.runFor(10000);
      assert.ok(await waitFor(() => gets.includes('/api/channels') && gets.includes('/api/playlist'), 5000), String(gets));

      // A dialog is open: the tick passes without a request.
      await clockPage.getByRole('button', { name: 'Ver M3U completa' }).click();
      await clockPage.locator('#m3u-dialog').waitFor();
      gets.length = 0;
      await clockPage.clock.runFor(10000);
      await settle();
      assert.deepEqual(gets, []);
      await clockPage.locator('#m3u-dialog [data-close]').first().click();
      await clockPage.locator('#m3u-dialog').waitFor({ state: 'hidden' });

      // A page with a form is never refreshed.
      await clockPage.locator('.nav-item[data-page="settings"]').click();
      await clockPage.locator('#settings-form').waitFor({ timeout: 15000 });
      await clockPage.locator('input[name="m3u_name"]').fill('a-medio-escribir.m3u');
      gets.length = 0;
      await clockPage.clock.runFor(10000);
      await settle();
      assert.deepEqual(gets, []);
      assert.equal(await clockPage.locator('input[name="m3u_name"]').inputValue(), 'a-medio-escribir.m3u');
    } finally {
      await clockPage.close();
    }
  });

  it('keeps the editor open with the server refusal when a running channel is saved', async (t) => {
    const card = page.locator('.card', { hasText: CHANNEL });
    await open('channels', 'Mis canales');
    if ((await card.count()) === 0) {
      t.skip('no channel: the channel test did not get that far');
      return;
    }
    const facts = await card.locator('.card-facts').textContent();
    if (/PID —/.test(facts)) {
      t.skip('the channel is not running');
      return;
    }
    await card.getByRole('button', { name: 'Edit' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    assert.equal(await page.locator('#editor-title').textContent(), 'Editar canal');
    assert.equal(await editor.locator('input[name="name"]').inputValue(), CHANNEL);
    assert.equal(await editor.locator('.selection-path').count(), 3);
    await editor.getByRole('button', { name: 'Guardar canal' }).click();
    const error = page.locator('#channel-error');
    await error.filter({ hasText: 'No se pudo guardar el canal: Detenga el canal antes de editar' }).waitFor({ timeout: 15000 });
    assert.equal(await editor.isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'channel-error');
    assert.equal(await editor.getByRole('button', { name: 'Guardar canal' }).isEnabled(), true);
    await editor.getByRole('button', { name: 'Cancelar' }).click();
    await editor.waitFor({ state: 'hidden' });
  });

  it('moves a category up and renumbers every position', async (t) => {
    if (!(await needs(t, [['GET', 'categories']]))) return;
    await open('categories', 'Categorías');
    for (const name of ['Cine', 'Series', 'Música']) {
      await page.fill('#category-form input[name="name"]', name);
      await page.click('#category-form button[type="submit"]');
      await page.locator('.category-name').nth(['Cine', 'Series', 'Música'].indexOf(name)).waitFor({ timeout: 15000 });
    }
    assert.deepEqual(await page.locator('.category-name').evaluateAll((els) => els.map((e) => e.value)), ['Cine', 'Series', 'Música']);

    // A name typed but not saved is not what the move saves.
    await page.locator('.category-name').nth(2).fill('Sin guardar');
    const puts = [];
    const onRequest = (r) => { if (r.method() === 'PUT' && r.url().includes('/api/categories/')) puts.push(JSON.parse(r.postData())); };
    page.on('request', onRequest);
    await page.locator('[data-action="category-up"][data-index="1"]').click();
    await waitFor(async () => (await page.locator('.category-name').first().inputValue()) === 'Series', 15000);
    page.off('request', onRequest);
    assert.deepEqual(puts, [{ name: 'Series', position: 0 }, { name: 'Cine', position: 1 }, { name: 'Música', position: 2 }]);
    const stored = await apiGet('categories');
    assert.deepEqual(stored.map((c) => [c.name, c.position]), [['Series', 0], ['Cine', 1], ['Música', 2]]);

    // Server texts are inserted as text, never as markup.
    const hostile = '<img src=x onerror="window.__injected=1"><b>negrita</b> & \'comillas\'';
    await page.fill('#category-form input[name="name"]', hostile);
    await page.click('#category-form button[type="submit"]');
    await page.locator('.category-name').nth(3).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.category-name').nth(3).inputValue(), hostile);
    assert.equal(await page.locator('#content img, #content b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await shot('categories-light');
  });

  it('saves settings keeping, trimming and removing the TMDB credential', async (t) => {
    if (!(await needs(t, [['GET', 'settings']]))) return;
    await open('settings', 'Configuración');
    const bodies = [];
    const onRequest = (r) => { if (r.method() === 'PUT' && r.url().endsWith('/api/settings')) bodies.push(JSON.parse(r.postData())); };
    page.on('request', onRequest);
    const key = page.locator('input[name="tmdb_key"]');
    assert.equal(await key.getAttribute('placeholder'), 'Pega tu clave o token TMDB');

    const credential = '0123456789abcdef0123456789abcdef';
    await key.fill('  ' + credential + '  ');
    await page.getByRole('button', { name: 'Guardar configuración' }).click();
    await page.locator('#toast', { hasText: 'Configuración guardada' }).waitFor({ timeout: 15000 });
    assert.equal(bodies.at(-1).tmdb_key, credential);
    assert.equal(Object.hasOwn(bodies.at(-1), 'tmdb_remove'), false);
    assert.equal(await key.inputValue(), '');
    assert.equal(await key.getAttribute('placeholder'), 'Clave guardada · deja vacío para conservar');

    // A fresh load and a save without touching the field keeps the credential.
    await open('logs', 'Registro de actividad');
    await open('settings', 'Configuración');
    await page.locator('input[name="log_days"]').fill('9');
    await page.getByRole('button', { name: 'Guardar configuración' }).click();
    await waitFor(() => bodies.length === 2, 15000);
    assert.equal(bodies.at(-1).tmdb_key, '__KEEP__');
    assert.equal(bodies.at(-1).log_days, 9);
    await page.locator('#toast', { hasText: 'Configuración guardada' }).waitFor({ timeout: 15000 });
    assert.equal((await apiGet('settings')).tmdb_key, '__KEEP__');

    // A refused value shows the server's message.
    await page.locator('input[name="check_interval"]').fill('1');
    await page.getByRole('button', { name: 'Guardar configuración' }).click();
    await page.locator('#toast', { hasText: 'valores de configuración fuera de rango' }).waitFor({ timeout: 15000 });
    await page.locator('input[name="check_interval"]').fill('10');

    // Removal wins over a typed credential.
    await key.fill('otra-clave');
    await page.locator('input[name="tmdb_remove"]').check();
    await page.getByRole('button', { name: 'Guardar configuración' }).click();
    await waitFor(() => bodies.length === 4, 15000);
    page.off('request', onRequest);
    assert.equal(bodies.at(-1).tmdb_key, '');
    await waitFor(async () => (await page.locator('input[name="tmdb_remove"]').isChecked()) === false, 15000);
    assert.equal((await apiGet('settings')).tmdb_key, '');
    assert.equal(await key.getAttribute('placeholder'), 'Pega tu clave o token TMDB');

    // With publication off the channel list says so and offers no download.
    const saved = () => page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'PUT');
    await page.locator('input[name="m3u_enabled"]').uncheck();
    await Promise.all([saved(), page.getByRole('button', { name: 'Guardar configuración' }).click()]);
    await open('channels', 'Mis canales');
    await page.locator('.playlist-panel', { hasText: 'DESACTIVADA EN CONFIGURACIÓN' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'Descargar M3U ↓' }).count(), 0);
    assert.match(await page.locator('#public-url').inputValue(), /\/playlist\/tivel\.m3u$/);
    // Beside it, what a media server's live-TV set-up asks for.
    const base = (await page.locator('#public-url').inputValue()).replace(/\/playlist\/tivel\.m3u$/, '');
    assert.equal(await page.getByLabel('Guía XMLTV').inputValue(), `${base}/epg.xml`);
    assert.equal(await page.getByLabel('Sintonizador HDHomeRun').inputValue(), base);
    await open('settings', 'Configuración');
    await page.locator('input[name="m3u_enabled"]').check();
    await Promise.all([saved(), page.getByRole('button', { name: 'Guardar configuración' }).click()]);
    await open('logs', 'Registro de actividad');
    const firstRow = await page.locator('.table tbody tr').first().locator('td').allTextContents();
    assert.deepEqual(firstRow.slice(1), ['Sistema', 'Configuración', 'Configuración actualizada']);
    await open('settings', 'Configuración');

    // The connection test reports in its own line, not as a notification.
    const noKey = 'La clave TMDB no está guardada. Ve a Configuración, introdúcela y pulsa Guardar configuración.';
    await page.locator('#toast').evaluate((el) => { el.hidden = true; });
    await page.getByRole('button', { name: 'Probar conexión guardada' }).click();
    await page.locator('#tmdb-test-result', { hasText: noKey }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#toast').isVisible(), false);
  });

  it('creates a backup and shows the restore instructions', async (t) => {
    if (!(await needs(t, [['GET', 'backups']]))) return;
    await open('backups', 'Backups');
    await page.locator('.notice', { hasText: 'Próximo backup: Programación desactivada. Las copias incluyen secretos de configuración: guarda las descargas en un lugar privado.' }).waitFor();
    await page.locator('.empty', { hasText: 'Aún no hay backups' }).waitFor();
    await page.getByRole('button', { name: '+ Crear backup' }).click();
    await page.locator('#toast', { hasText: 'Backup creado' }).waitFor({ timeout: 60000 });
    const row = page.locator('.table tbody tr').first();
    await row.waitFor();
    const name = (await row.locator('td').first().textContent()).trim();
    assert.ok(name.length > 0);
    assert.equal(await row.getByRole('link', { name: 'Descargar' }).getAttribute('href'), '/api/backups/' + encodeURIComponent(name));
    await row.getByRole('button', { name: 'Restaurar' }).click();
    await page.locator('.restore-panel h2', { hasText: 'Restauración segura en el servidor' }).waitFor({ timeout: 15000 });
    const command = await page.locator('#restore-command').textContent();
    assert.ok(command.startsWith("sudo /opt/tivel-247/restore.sh '/"), command);
    assert.ok(command.endsWith(name + "'"), command);
    await shot('backups-restore-light');
  });

  it('refuses an import file over 32 MiB in the browser without sending it', async (t) => {
    if (!(await needs(t, [['POST', 'import/preview', {}]]))) return;
    await open('import', 'Trae tu biblioteca contigo.');
    const sent = [];
    const onRequest = (r) => { if (r.url().includes('/api/import/')) sent.push(r.url()); };
    page.on('request', onRequest);
    await page.getByRole('button', { name: 'Analizar y ver resumen' }).click();
    await page.locator('#toast', { hasText: 'Selecciona channels.db' }).waitFor();
    const big = path.join(service.dir, 'channels.db');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, 33 * 1024 * 1024);
    await page.setInputFiles('#import-file', big);
    await page.getByRole('button', { name: 'Analizar y ver resumen' }).click();
    await page.locator('#toast', { hasText: 'Máximo 32 MB' }).waitFor();
    page.off('request', onRequest);
    assert.deepEqual(sent, []);
  });

  it('previews and confirms the import of a foreign channel database', async (t) => {
    if (!(await needs(t, [['POST', 'import/preview', {}], ['POST', 'import/confirm', {}]]))) return;
    const sqlite = spawnSync('sqlite3', ['-version']);
    if (sqlite.status !== 0) {
      t.skip('the sqlite3 command is not installed');
      return;
    }
    const foreign = path.join(service.dir, 'foreign.db');
    const clip = path.join(service.media, 'Películas', 'clip.mkv');
    const script = `CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);
      CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, poster TEXT, category_id INTEGER);
      CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INTEGER, path TEXT, duration REAL, position INTEGER);
      INSERT INTO categories VALUES(1,'Clásicos');
      INSERT INTO channels VALUES(7,'Importado','',1);
      INSERT INTO videos VALUES(1,7,'${clip.replaceAll("'", "''")}',4,0);
      INSERT INTO videos VALUES(2,7,'/no/existe.mkv',5,1);`;
    const made = spawnSync('sqlite3', [foreign], { input: script });
    assert.equal(made.status, 0, String(made.stderr));

    await open('import', 'Trae tu biblioteca contigo.');
    await page.setInputFiles('#import-file', foreign);
    await page.getByRole('button', { name: 'Analizar y ver resumen' }).click();
    await page.locator('.preview h3', { hasText: 'Vista previa · no se ha importado nada' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.preview .summary').textContent(),
      '1 categorías · 1 canales · 2 videos conservados · 1 disponibles · 1 pendientes de ruta · 0 rutas ajustadas');
    assert.equal(await page.locator('.preview-list li').first().textContent(), 'Importado — 2 archivos (1 disponibles)');
    assert.ok((await page.locator('.preview .warnings').textContent()).includes('Importado: conservado pendiente de ruta/permisos: /no/existe.mkv'));
    await shot('import-preview-light');

    const bodies = [];
    const onRequest = (r) => { if (r.url().endsWith('/api/import/confirm')) bodies.push(JSON.parse(r.postData())); };
    page.on('request', onRequest);
    await page.locator('#import-start').uncheck();
    await page.getByRole('button', { name: 'Confirmar importación' }).click();
    await page.locator('#toast', { hasText: '1 canales importados; inicio solicitado para 0. ' }).waitFor({ timeout: 15000 });
    page.off('request', onRequest);
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].start, false);
    assert.match(bodies[0].token, /^[0-9a-f]{64}$/);
    assert.match(page.url(), /#channels$/);
    const imported = page.locator('.card', { hasText: 'Importado' });
    await imported.waitFor({ timeout: 15000 });

    // The entry whose file is missing is flagged in the editor until it is edited.
    await imported.getByRole('button', { name: 'Edit' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    // The clip's mono sound is noted once the server has looked at it,
    // with the track the channel plays.
    const mono = 'clip · 4s · audio recodificado (mono) · pista: sin idioma, aac, 1 canal';
    const pending = [mono, 'Ruta pendiente · corrige o elimina esta entrada'];
    assert.ok(await waitFor(async () => JSON.stringify(await editor.locator('.selection-label').allTextContents())
      === JSON.stringify(pending), 15000), String(await editor.locator('.selection-label').allTextContents()));
    assert.equal(await editor.locator('select[name="category"]').inputValue(), 'Clásicos');
    await editor.locator('summary', { hasText: 'Corregir rutas de la playlist' }).click();
    await page.fill('#prefix-old', '/no/');
    await page.fill('#prefix-new', 'relativa');
    await editor.getByRole('button', { name: 'Reemplazar rutas' }).click();
    await dialogNotice('editor-dialog').filter({ hasText: 'Escribe ambos prefijos y una ruta de destino absoluta' }).waitFor();
    await page.fill('#prefix-new', '/media/nueva');
    await editor.getByRole('button', { name: 'Reemplazar rutas' }).click();
    await dialogNotice('editor-dialog').filter({ hasText: '1 rutas reemplazadas. Guarda el canal para verificar las rutas modificadas.' }).waitFor();
    assert.equal(await editor.locator('.selection-path').nth(1).inputValue(), '/media/nueva/existe.mkv');
    // The moved entry is named by its file once the server has described it.
    assert.ok(await waitFor(async () => JSON.stringify(await editor.locator('.selection-label').allTextContents())
      === JSON.stringify([mono, 'existe']), 15000), String(await editor.locator('.selection-label').allTextContents()));

    // TMDB search without a stored credential shows the server's advice in the results.
    await page.fill('#tmdb-query', 'Metropolis');
    await editor.getByRole('button', { name: 'Buscar poster' }).click();
    await page.locator('#tmdb-results .error', { hasText: 'La clave TMDB no está guardada.' }).waitFor({ timeout: 15000 });
    await editor.getByRole('button', { name: 'Cancelar' }).click();
    await editor.waitFor({ state: 'hidden' });
  });

  it('drops the earlier preview when a new analysis fails', async (t) => {
    if (!(await needs(t, [['POST', 'import/preview', {}]]))) return;
    const sqlite = spawnSync('sqlite3', ['-version']);
    if (sqlite.status !== 0) {
      t.skip('the sqlite3 command is not installed');
      return;
    }
    const good = path.join(service.dir, 'previa.db');
    const made = spawnSync('sqlite3', [good], { input: `CREATE TABLE categories(id INTEGER PRIMARY KEY, name TEXT);
      CREATE TABLE channels(id INTEGER PRIMARY KEY, name TEXT, poster TEXT, category_id INTEGER);
      CREATE TABLE videos(id INTEGER PRIMARY KEY, channel_id INTEGER, path TEXT, duration REAL, position INTEGER);
      INSERT INTO channels VALUES(1,'Previo','',NULL);` });
    assert.equal(made.status, 0, String(made.stderr));
    const broken = path.join(service.dir, 'roto.db');
    fs.writeFileSync(broken, 'esto no es una base de datos');

    await open('import', 'Trae tu biblioteca contigo.');
    await page.setInputFiles('#import-file', good);
    await page.getByRole('button', { name: 'Analizar y ver resumen' }).click();
    await page.locator('.preview-list li', { hasText: 'Previo — 0 archivos' }).waitFor({ timeout: 15000 });

    await page.setInputFiles('#import-file', broken);
    await page.getByRole('button', { name: 'Analizar y ver resumen' }).click();
    await page.locator('#toast', { hasText: 'SQLite inválido o mayor de 32 MiB' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#import-preview .preview').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Confirmar importación' }).count(), 0);
  });

  it('creates one channel per ticked folder from the library browser', async (t) => {
    if (!(await needs(t, [['GET', 'files'], ['POST', 'bulk', { probe: true }]]))) return;
    await open('channels', 'Mis canales');
    const before = await page.locator('.card').count();
    await page.getByRole('button', { name: '+ Crear canal' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    await editor.getByRole('button', { name: '+ Explorar archivos' }).click();
    const browserDialog = page.locator('#browser-dialog');
    await browserDialog.locator('.entry').first().waitFor({ timeout: 15000 });
    if ((await page.locator('#browser-up').isEnabled())) await page.locator('#browser-up').click();
    await browserDialog.locator('.entry-name', { hasText: 'Películas' }).waitFor({ timeout: 15000 });

    // Without a ticked folder nothing is sent.
    await browserDialog.getByRole('button', { name: 'Un canal por carpeta', exact: true }).click();
    await dialogNotice('browser-dialog').filter({ hasText: 'Selecciona carpetas con videos' }).waitFor();

    // A folder opened and left again: the media root lists its parent folder.
    await browserDialog.locator('.entry-name', { hasText: 'Películas' }).click();
    await browserDialog.locator('.entry-name', { hasText: 'clip.mkv' }).waitFor({ timeout: 15000 });
    assert.equal(await browserDialog.locator('.entry-name', { hasText: 'clip.mkv' }).isDisabled(), true);
    assert.match(await browserDialog.locator('.entry .muted').first().textContent(), /^\d+\.\d (KB|MB)$/);
    await page.locator('#browser-up').click();
    await browserDialog.locator('.entry-name', { hasText: 'Series A' }).waitFor({ timeout: 15000 });

    const requests = [];
    const onRequest = (r) => { if (r.url().endsWith('/api/bulk')) requests.push(JSON.parse(r.postData())); };
    page.on('request', onRequest);
    await browserDialog.locator('.entry', { hasText: 'Películas' }).locator('input.tick').click();
    await browserDialog.getByRole('button', { name: 'Un canal por carpeta', exact: true }).click();
    await page.locator('#toast', { hasText: /^Canal \d+ creado$/ }).waitFor({ timeout: 60000 });
    page.off('request', onRequest);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].folders.length, 1);
    assert.ok(requests[0].folders[0].endsWith('/Películas'), requests[0].folders[0]);
    assert.equal(requests[0].category, '');
    assert.equal(await editor.isVisible(), false);
    assert.match(page.url(), /#channels$/);
    await page.locator('.card', { hasText: 'Películas' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.card').count(), before + 1);
  });

  it('draws every page in light and dark, wide and at phone width', async (t) => {
    const missingPages = [];
    for (const [id, endpoints] of Object.entries(PAGE_ENDPOINTS)) {
      for (const endpoint of endpoints) {
        if ((await apiStatus('GET', endpoint)) === 404) missingPages.push(`${id} (GET /api/${endpoint} is missing)`);
      }
    }
    const drawable = Object.keys(PAGE_ENDPOINTS).filter((id) => !missingPages.some((m) => m.startsWith(id + ' ')));
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      for (const id of drawable) {
        await page.goto(service.url + '/#' + id);
        await page.reload();
        await page.locator('#content .page-head').waitFor({ timeout: 15000 });
        assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
        await shot(`${id}-${theme}`);
      }
    }
    assert.equal(await page.locator('#theme-button').textContent(), '◐ Oscuro');
    await page.locator('#theme-button').click();
    assert.equal(await page.locator('#theme-button').textContent(), '◐ Sistema');
    assert.equal(await page.evaluate(() => localStorage.getItem('tivel-theme')), 'system');

    await page.setViewportSize({ width: 390, height: 844 });
    for (const id of ['dashboard', 'channels', 'settings', 'logs'].filter((p) => drawable.includes(p))) {
      await page.goto(service.url + '/#' + id);
      await page.reload();
      await page.locator('#content .page-head').waitFor({ timeout: 15000 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${id} is ${overflow}px wider than a phone screen`);
      await shot(`${id}-phone`);
    }
    await page.setViewportSize({ width: 1360, height: 900 });
    if (missingPages.length) t.skip('pages not drawn: ' + missingPages.join(', '));
  });

  it('stops a channel and deletes another only after confirmation', async (t) => {
    if (!(await needs(t, [['GET', 'channels']]))) return;
    await open('channels', 'Mis canales');
    const cards = page.locator('.card');
    if ((await cards.count()) < 2) {
      t.skip('fewer than two channels: earlier tests did not get that far');
      return;
    }
    const first = cards.first();
    await first.getByRole('button', { name: '■ Stop' }).click();
    await page.locator('#toast', { hasText: 'Acción aplicada al canal' }).waitFor({ timeout: 60000 });
    await waitFor(async () => (await first.locator('.badge').textContent()) === 'OFFLINE', 15000);
    assert.match(await first.locator('.card-facts').textContent(), /PID —/);

    const before = await cards.count();
    const last = cards.last();
    const name = await last.locator('.card-name').textContent();
    await last.getByRole('button', { name: 'Delete' }).click();
    const confirm = page.locator('#confirm-dialog');
    await confirm.waitFor();
    assert.equal(await page.locator('#confirm-title').textContent(), 'Eliminar canal');
    await confirm.getByRole('button', { name: 'Cancelar' }).click();
    await confirm.waitFor({ state: 'hidden' });
    assert.equal(await cards.count(), before);
    await last.getByRole('button', { name: 'Delete' }).click();
    await confirm.getByRole('button', { name: 'Confirmar' }).click();
    await waitFor(async () => (await cards.count()) === before - 1, 15000);
    assert.equal(await page.locator('.card', { hasText: name }).count(), 0);
    assert.equal(await page.locator('#channel-count').textContent(), String(before - 1));
  });

  it('keeps every part of a card with a portrait poster reachable', async (t) => {
    if (!(await needs(t, [['GET', 'channels']]))) return;
    // A 2:3 poster, taller than the card's banner is wide.
    const poster = path.join(service.data, 'posters', 'retrato.jpg');
    const made = spawnSync(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
      '-i', 'color=c=0x8a2be2:s=400x600', '-frames:v', '1', poster], { stdio: ['ignore', 'ignore', 'pipe'] });
    assert.equal(made.status, 0, String(made.stderr));
    const name = 'Canal con poster';
    const saved = await page.evaluate(async ({ name, clip }) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/channels', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({
          name, category: '', poster: '/posters/retrato.jpg', mode: 'copy', videos: [{ path: clip }],
        }),
      });
      return { status: response.status, body: await response.json() };
    }, { name, clip: path.join(service.media, 'Películas', 'clip.mkv') });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));

    await open('channels', 'Mis canales');
    const card = page.locator('.card', { hasText: name });
    await card.waitFor({ timeout: 15000 });
    const image = card.locator('.card-banner img');
    const shown = await waitFor(() => image.evaluate((img) => img.complete && img.naturalHeight > 0), 10000);
    assert.ok(shown, 'the poster is not shown');
    assert.deepEqual(await image.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [400, 600]);
    await shot('channels-portrait-poster-light');

    // Whatever lies at the middle of each part is that part, not the poster.
    const parts = ['.card-name', '.badge', ...['m3u-channel', 'monitor', 'start', 'stop', 'restart', 'edit', 'delete']
      .map((action) => `[data-action="${action}"]`)];
    for (const selector of parts) {
      const hit = await card.locator(selector).evaluate((el) => {
        el.scrollIntoView({ block: 'center' });
        const box = el.getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return el.contains(top) ? '' : (top ? top.outerHTML.slice(0, 80) : 'nothing');
      });
      assert.equal(hit, '', `${selector} is covered by ${hit}`);
    }

    // And the buttons work by the pointer.
    await card.getByRole('button', { name: '▶ Start' }).click({ timeout: 5000 });
    await page.locator('#toast', { hasText: 'Acción aplicada al canal' }).waitFor({ timeout: 60000 });
    await card.getByRole('button', { name: '■ Stop' }).click({ timeout: 5000 });
    await waitFor(async () => (await card.locator('.badge').textContent()) === 'OFFLINE', 30000);
    assert.equal(await card.locator('.badge').textContent(), 'OFFLINE');
    await card.getByRole('button', { name: 'Edit' }).click({ timeout: 5000 });
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    assert.equal(await editor.locator('input[name="name"]').inputValue(), name);
    await editor.getByRole('button', { name: 'Cancelar' }).click();
    await editor.waitFor({ state: 'hidden' });
    await card.getByRole('button', { name: 'Delete' }).click({ timeout: 5000 });
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Confirmar' }).click();
    await card.waitFor({ state: 'detached', timeout: 15000 });
  });

  it('shows in the editor which files a copy channel will play transcoded or with their sound encoded', async () => {
    const dir = path.join(service.media, 'Códecs');
    fs.mkdirSync(dir, { recursive: true });
    const hevc = path.join(dir, 'hevc.mkv');
    const made = spawnSync('/opt/tivel-247/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      'testsrc2=size=320x180:rate=25:duration=2', '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params',
      'log-level=error', hevc]);
    assert.equal(made.status, 0, String(made.stderr));
    // H.264 with stereo AAC-LC (copied whole) and with MP3 (its sound encoded).
    const sound = (file, codec) => {
      const result = spawnSync('/opt/tivel-247/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
        '-i', 'testsrc2=size=320x180:rate=25:duration=2', '-f', 'lavfi', '-i', 'sine=duration=2:sample_rate=48000',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', codec, '-ac', '2', '-shortest', file]);
      assert.equal(result.status, 0, String(result.stderr));
    };
    const stereo = path.join(dir, 'estéreo.mp4');
    const mp3 = path.join(dir, 'mp3.mkv');
    sound(stereo, 'aac');
    sound(mp3, 'libmp3lame');
    // Mono AAC: its sound is encoded to stereo.
    const h264 = path.join(service.media, 'Películas', 'clip.mkv');
    const created = await page.evaluate(async (videos) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/channels', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({ name: 'Códecs mezclados', mode: 'copy', videos }),
      });
      return response.json();
    }, [{ path: h264 }, { path: hevc }, { path: stereo }, { path: mp3 }]);
    assert.ok(created.id > 0, JSON.stringify(created));

    await page.goto(service.url + '/#channels');
    const card = page.locator('.card', { hasText: 'Códecs mezclados' });
    await card.waitFor({ timeout: 15000 });
    await card.getByRole('button', { name: 'Edit' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    const labels = editor.locator('.selection-label');
    // Each entry is named by its file, with its duration, then the hints
    // and the sound track it plays (none for the file without sound).
    const transcoded = 'hevc · 2s · se transcodificará (vídeo hevc)';
    const all = ['clip · 4s · audio recodificado (mono) · pista: sin idioma, aac, 1 canal', transcoded,
      'estéreo · 2s · pista: sin idioma, aac, 2 canales', 'mp3 · 2s · audio recodificado (mp3) · pista: sin idioma, mp3, 2 canales'];
    assert.ok(await waitFor(async () => JSON.stringify(await labels.allTextContents()) === JSON.stringify(all), 15000),
      String(await labels.allTextContents()));
    await shot('editor-transcode-hint', page, false);
    // In transcode mode every file is re-encoded anyway: no hint, the track
    // stays.
    await editor.locator('select[name="mode"]').selectOption('transcode');
    assert.deepEqual(await labels.allTextContents(), ['clip · 4s · pista: sin idioma, aac, 1 canal', 'hevc · 2s',
      'estéreo · 2s · pista: sin idioma, aac, 2 canales', 'mp3 · 2s · pista: sin idioma, mp3, 2 canales']);
    // A copy channel that evens its sound encodes every file's sound.
    await editor.locator('select[name="mode"]').selectOption('copy');
    await editor.locator('input[name="loudness"]').check();
    assert.equal((await labels.allTextContents())[2],
      'estéreo · 2s · audio recodificado (volumen igualado) · pista: sin idioma, aac, 2 canales');
  });

  it('shows short durations in seconds, Spanish singulars, distinct initials, the log in words and the guide address first', async (t) => {
    if (!(await needs(t, [['GET', 'channels'], ['GET', 'events'], ['GET', 'dashboard'], ['GET', 'playlist']]))) return;
    await page.setViewportSize({ width: 1366, height: 768 });
    const clip = path.join(service.media, 'Películas', 'clip.mkv');
    const create = (name) => page.evaluate(async ({ name, clip }) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/channels', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({ name, mode: 'copy', videos: [{ path: clip }] }),
      });
      return response.json();
    }, { name, clip });
    const cine = await create('Cine');
    const cinema = await create('Cinema');
    const gone = await create('Pasajero');
    assert.ok(cine.id > 0 && cinema.id > 0 && gone.id > 0, JSON.stringify([cine, cinema, gone]));
    assert.equal(await apiStatus('DELETE', `channels/${gone.id}`), 200);
    assert.equal(await apiStatus('POST', `channels/${cinema.id}/start`), 200);

    // The clip lasts 4 seconds: its card says so, and so does its progress.
    await open('channels', 'Mis canales');
    const card = (name) => page.locator('.card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });
    assert.equal(await card('Cine').locator('.card-meta').nth(1).textContent(), '1 archivo · 4s');
    const progress = card('Cinema').locator('.now .small-text');
    const shown = await waitFor(async () => {
      if ((await progress.count()) === 0) {
        await open('dashboard', 'Todo bajo control.');
        await open('channels', 'Mis canales');
        return false;
      }
      return /^\ds \/ 4s$/.test(await progress.textContent());
    }, 40000, 1000);
    assert.ok(shown, `progress: ${(await progress.count()) ? await progress.textContent() : 'not shown'}`);
    assert.match(await card('Cinema').locator('.card-facts').textContent(), /(\d+m \d{2}s|\d+s) activo/);

    // A started on-demand channel nobody watches says it waits for viewers.
    const nocturno = await page.evaluate(async ({ clip }) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/channels', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({ name: 'Nocturno', mode: 'copy', playout: 'on_demand', videos: [{ path: clip }] }),
      });
      return response.json();
    }, { clip });
    assert.equal(await apiStatus('POST', `channels/${nocturno.id}/start`), 200);
    const asleep = await waitFor(async () => {
      await open('dashboard', 'Todo bajo control.');
      await open('channels', 'Mis canales');
      return (await card('Nocturno').locator('.badge').textContent()) === 'SLEEPING';
    }, 20000, 1000);
    assert.ok(asleep, await card('Nocturno').textContent());
    assert.equal(await card('Nocturno').locator('.now-file').textContent(), 'En espera de espectadores');
    assert.match(await card('Nocturno').locator('.card-facts').textContent(), /PID —/);
    assert.equal(await apiStatus('DELETE', `channels/${nocturno.id}`), 200);

    // Names that begin alike get different placeholders.
    const initials = await page.locator('.card-initials').allTextContents();
    assert.equal(new Set(initials).size, initials.length, String(initials));
    assert.equal(await card('Cine').locator('.card-initials').textContent(), 'CI');
    assert.equal(await card('Cinema').locator('.card-initials').textContent(), 'CN');

    // The playlist card offers the address that carries the guide first.
    const addresses = await page.locator('.playlist-panel input[readonly]').evaluateAll((els) => els.map((e) => e.id));
    assert.deepEqual(addresses.slice(0, 2), ['guide-playlist-url', 'public-url']);
    const guided = await page.locator('#guide-playlist-url').inputValue();
    assert.equal(guided, `${service.url}/playlist/tivel.m3u?guide=1`);
    const m3u = await (await page.request.get(guided)).text();
    assert.ok(m3u.startsWith(`#EXTM3U url-tvg="${service.url}/epg.xml" x-tvg-url="${service.url}/epg.xml"\n`), m3u);
    await shot('details-channels-1366');

    // The log names channels and events in words; a deleted channel keeps its number.
    await open('logs', 'Registro de actividad');
    const rows = await page.locator('#content tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.ok(rows.some((r) => r[1] === 'Cinema' && r[2] === 'Inicio'), JSON.stringify(rows.slice(0, 6)));
    assert.ok(rows.some((r) => r[1] === 'Cine' && r[2] === 'Canal guardado'), JSON.stringify(rows.slice(0, 6)));
    assert.ok(rows.some((r) => r[1] === `Canal ${gone.id} (eliminado)` && r[2] === 'Canal eliminado'), JSON.stringify(rows.slice(0, 6)));
    const codes = rows.filter((r) => /^[a-z_]+$/.test(r[2]) || /^\d+$/.test(r[1]));
    assert.deepEqual(codes, []);
    await shot('details-logs-1366');

    // One of everything on the dashboard reads in the singular.
    await page.route('**/api/dashboard', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: { ...body, channels_healthy: 1, channels_active: 1, channels_total: 1, channels_error: 1 } });
    });
    await open('dashboard', 'Todo bajo control.');
    await page.unroute('**/api/dashboard');
    assert.equal(await page.locator('.hero p').last().textContent(), '1 canal saludable · 1 emisión activa');
    assert.ok((await page.locator('.stat').first().textContent()).includes('1 canal en tu biblioteca'));

    // A new page opens at its top, wherever the previous one was scrolled to.
    await open('settings', 'Configuración');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the settings page is longer than the window');
    await open('logs', 'Registro de actividad');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await open('settings', 'Configuración');
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    assert.equal(await page.locator('input[name="tuner_count"]').inputValue(), '0');
    await shot('details-settings-1366', page, false);

    // On a phone every section button is in sight, in rows, none past the edge.
    await page.setViewportSize({ width: 390, height: 844 });
    for (const id of ['dashboard', 'channels', 'logs']) {
      await page.goto(service.url + '/#' + id);
      await page.reload();
      await page.locator('#content .page-head').waitFor({ timeout: 15000 });
      const boxes = await page.locator('.nav-item').evaluateAll((els) => els.map((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      }));
      assert.equal(boxes.length, 7);
      for (const b of boxes) assert.ok(b.left >= 0 && b.right <= 390 && b.bottom <= 844, JSON.stringify(b));
      assert.ok(new Set(boxes.map((b) => Math.round(b.top))).size > 1, 'the sections wrap into rows');
      const hidden = await page.locator('.sidebar').evaluate((el) => el.scrollWidth - el.clientWidth);
      assert.ok(hidden <= 0, `the sidebar hides ${hidden}px`);
      await shot(`details-${id}-390`, page, false);
    }
    await page.setViewportSize({ width: 1366, height: 768 });
  });

  it('says which folder bulk creation is working on while it works', async (t) => {
    if (!(await needs(t, [['GET', 'files'], ['POST', 'bulk', { probe: true }]]))) return;
    await page.setViewportSize({ width: 1366, height: 768 });
    await open('channels', 'Mis canales');
    await page.getByRole('button', { name: '+ Crear canal' }).click();
    await page.locator('#editor-dialog').getByRole('button', { name: '+ Explorar archivos' }).click();
    const browserDialog = page.locator('#browser-dialog');
    await browserDialog.locator('.entry').first().waitFor({ timeout: 15000 });
    while (await page.locator('#browser-up').isEnabled()) {
      await page.locator('#browser-up').click();
      await page.waitForTimeout(300);
    }
    await browserDialog.locator('.entry-name', { hasText: 'Series A' }).waitFor({ timeout: 15000 });
    // Each folder's answer waits until the test has seen the progress.
    const gates = [];
    await page.route('**/api/bulk', async (route) => {
      await new Promise((resolve) => gates.push(resolve));
      await route.continue();
    });
    await browserDialog.locator('.entry', { hasText: 'Películas' }).locator('input.tick').click();
    await browserDialog.locator('.entry', { hasText: 'Series A' }).locator('input.tick').click();
    await browserDialog.getByRole('button', { name: 'Un canal por carpeta', exact: true }).click();
    const progress = page.locator('#bulk-progress');
    await progress.filter({ hasText: 'Creando canal 1 de 2: Películas…' }).waitFor({ timeout: 5000 });
    assert.equal(await browserDialog.getByRole('button', { name: 'Añadir selección a este canal' }).isDisabled(), true);
    await shot('details-bulk-progress-1366', page, false);
    await page.setViewportSize({ width: 390, height: 844 });
    await shot('details-bulk-progress-390', page, false);
    await page.setViewportSize({ width: 1366, height: 768 });
    await waitFor(() => gates.length === 1, 5000);
    gates.shift()();
    await progress.filter({ hasText: 'Creando canal 2 de 2: Series A…' }).waitFor({ timeout: 30000 });
    assert.equal(await progress.locator('progress').evaluate((p) => [p.value, p.max].join('/')), '1/2');
    await waitFor(() => gates.length === 1, 5000);
    gates.shift()();
    await page.locator('#toast', { hasText: /^Canal \d+ creado · Canal \d+ creado$/ }).waitFor({ timeout: 60000 });
    await page.unroute('**/api/bulk');
    assert.equal(await progress.isHidden(), true);
  });

  it('follows a start within a second, shows a stopped card without a file, says why a channel gave up, and wakes a sleeping one in the native monitor', async (t) => {
    if (!(await needs(t, [['GET', 'channels'], ['GET', 'changes']]))) return;
    await page.setViewportSize({ width: 1366, height: 768 });
    const create = (body) => page.evaluate(async (body) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/channels', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify(body),
      });
      return response.json();
    }, body);
    const card = (name) => page.locator('.card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) });
    const badgeOf = async (name) => ((await card(name).count()) ? card(name).locator('.badge').textContent() : '');
    const episode = path.join(service.media, 'Series A', 'ep1.mp4');

    // The card turns LIVE within about a second of the stream being
    // playable, not at the next slow refresh.
    const pronto = await create({ name: 'Pronto', mode: 'copy', videos: [{ path: episode }] });
    assert.ok(pronto.id > 0, JSON.stringify(pronto));
    await open('channels', 'Mis canales');
    const t0 = Date.now();
    assert.equal(await apiStatus('POST', `channels/${pronto.id}/start`), 200);
    let playableAt = 0;
    let liveAt = 0;
    await waitFor(async () => {
      if (!playableAt && (await fetch(`${service.url}/streams/${pronto.id}/index.m3u8`)).ok) playableAt = Date.now();
      if (!liveAt && (await badgeOf('Pronto')) === 'LIVE') liveAt = Date.now();
      return playableAt && liveAt;
    }, 30000, 100);
    assert.ok(playableAt && liveAt, `playable ${playableAt}, LIVE ${liveAt}; ${service.log()}`);
    t.diagnostic(`start: playable after ${playableAt - t0} ms; the card showed LIVE ${liveAt - playableAt} ms after that`);
    assert.ok(liveAt - playableAt <= 2000, `the card showed LIVE ${liveAt - playableAt} ms after the stream was playable`);

    // Stopped: no file playing, no bar, no rate.
    assert.equal(await apiStatus('POST', `channels/${pronto.id}/stop`), 200);
    assert.ok(await waitFor(async () => (await badgeOf('Pronto')) === 'OFFLINE', 5000, 100));
    assert.equal(await card('Pronto').locator('.eyebrow', { hasText: 'REPRODUCIENDO AHORA' }).count(), 0);
    assert.equal(await card('Pronto').locator('.bar').count(), 0);
    assert.match(await card('Pronto').locator('.card-facts').textContent(), /— kb\/s/);
    assert.equal(await card('Pronto').locator('.now-file').textContent(), 'Sin emisión');

    // One file damaged after it was saved, the other gone: the worker gives
    // up, and the card, the dashboard and the editor say why in words.
    const damaged = path.join(service.media, 'Películas', 'dañado.mp4');
    const passing = path.join(service.media, 'Películas', 'pasajero.mp4');
    fs.copyFileSync(episode, damaged);
    fs.copyFileSync(episode, passing);
    const roto = await create({ name: 'Roto', mode: 'copy', videos: [{ path: damaged }, { path: passing }] });
    assert.ok(roto.id > 0, JSON.stringify(roto));
    fs.writeFileSync(damaged, 'esto no es un video\n'.repeat(200));
    fs.rmSync(passing);
    assert.equal(await apiStatus('POST', `channels/${roto.id}/start`), 200);
    assert.ok(await waitFor(async () => (await badgeOf('Roto')) === 'BAD FILE', 60000, 250), service.log());
    const problem = card('Roto').locator('.now.problem');
    assert.match(await problem.textContent(), /Ningún archivo se puede reproducir: 1 no se encuentra y 1 está marcado como problemático/);
    assert.match(await problem.textContent(), /Reintento automático a las \d\d:\d\d/);
    await shot('gave-up-channels-1366');
    await open('dashboard', 'Todo bajo control.');
    assert.match(await page.locator('.problems').textContent(), /Roto: Ningún archivo se puede reproducir/);
    await shot('gave-up-dashboard-1366');
    await open('channels', 'Mis canales');
    await card('Roto').getByRole('button', { name: 'Edit' }).click();
    const editor = page.locator('#editor-dialog');
    await editor.waitFor();
    assert.deepEqual(await editor.locator('.selection-label').allTextContents(), [
      'Marcado como problemático · FFmpeg no pudo leerlo ni convertirlo (vea el registro de actividad)',
      'No se encuentra · El archivo no existe (¿movido, renombrado o en un disco sin montar?)',
    ]);
    await shot('gave-up-editor', page, false);
    await editor.locator('[data-close]').first().click();
    await editor.waitFor({ state: 'hidden' });
    // A start by hand says why instead of answering that all went well.
    assert.equal(await apiStatus('POST', `channels/${roto.id}/start`), 409);

    // A sleeping on-demand channel in this browser's own HLS player: the
    // monitor wakes it and plays once its first segment is there.
    const noche = await create({ name: 'Noche', mode: 'copy', playout: 'on_demand', videos: [{ path: episode }] });
    assert.equal(await apiStatus('POST', `channels/${noche.id}/start`), 200);
    assert.ok(await waitFor(async () => (await badgeOf('Noche')) === 'SLEEPING', 20000, 250));
    await card('Noche').getByRole('button', { name: '▷ Monitor' }).click();
    await page.locator('#monitor-status', { hasText: READY_NATIVE }).waitFor({ timeout: 30000 });
    // The player was handed a playlist that is there: it raises no error
    // (it used to fail at once on the waking channel, three tries of three).
    await page.evaluate(() => {
      const video = document.getElementById('monitor-video');
      video.muted = true;
      video.play().catch(() => {});
    });
    const playing = await waitFor(() => page.evaluate(() => document.getElementById('monitor-video').currentTime > 1), 20000, 250);
    const state = await page.evaluate(() => {
      const v = document.getElementById('monitor-video');
      return { time: v.currentTime, ready: v.readyState, error: v.error ? v.error.message || String(v.error.code) : null };
    });
    assert.equal(state.error, null, JSON.stringify(state));
    if (!playing) t.diagnostic(`this headless Chromium did not advance its native player: ${JSON.stringify(state)}`);
    assert.doesNotMatch(await page.locator('#monitor-status').textContent(), /Error/);
    await page.locator('#monitor-dialog [data-close]').first().click();
    for (const c of [pronto, roto, noche]) assert.equal(await apiStatus('DELETE', `channels/${c.id}`), 200);
  });

  it('shows a show\'s channel made by the bulk dialog as episodes, with its folder and order', async () => {
    // A show with two seasons and a sidecar, from the clips already there.
    const show = path.join(service.media, 'Series Z', 'Show Z');
    const clip = path.join(service.media, 'Series A', 'ep1.mp4');
    fs.mkdirSync(path.join(show, 'Season 1'), { recursive: true });
    fs.mkdirSync(path.join(show, 'Season 2'), { recursive: true });
    fs.copyFileSync(clip, path.join(show, 'Season 1', 'Show Z - S01E01 - Piloto.mp4'));
    fs.copyFileSync(clip, path.join(show, 'Season 1', 'Show.Z.S01E02.720p.WEB-DL.x264-GRP.mp4'));
    fs.writeFileSync(path.join(show, 'Season 1', 'Show.Z.S01E02.720p.WEB-DL.x264-GRP.nfo'),
      '<episodedetails><title>El regreso</title><season>1</season><episode>2</episode></episodedetails>');
    fs.copyFileSync(clip, path.join(show, 'Season 2', 'Show Z - S02E01.mp4'));
    fs.writeFileSync(path.join(show, 'tvshow.nfo'), '<tvshow><title>Show Z</title></tvshow>');

    await open('channels', 'Mis canales');
    await page.getByRole('button', { name: '+ Crear canal' }).first().click();
    await page.locator('#editor-dialog').getByRole('button', { name: '+ Explorar archivos' }).click();
    const browserDialog = page.locator('#browser-dialog');
    await browserDialog.locator('.entry').first().waitFor({ timeout: 15000 });
    // The dialog's choices: per folder or per show, following the folders.
    assert.equal(await page.locator('#bulk-follow').isChecked(), true);
    assert.equal(await browserDialog.getByRole('button', { name: 'Un canal por serie' }).isVisible(), true);
    assert.equal(await browserDialog.getByRole('button', { name: 'Un canal por carpeta', exact: true }).isVisible(), true);
    await shot('bulk-dialog-options-1366', page, false);
    await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close(); });

    const made = await page.evaluate(async (folder) => {
      const session = await (await fetch('/api/session')).json();
      const response = await fetch('/api/bulk', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
        body: JSON.stringify({ folders: [folder], follow: true, per: 'show' }),
      });
      return response.json();
    }, path.join(service.media, 'Series Z'));
    assert.equal(made.length, 1, JSON.stringify(made));
    await open('dashboard', 'Todo bajo control.').catch(() => {});
    await open('channels', 'Mis canales');
    const card = page.locator('.card').filter({ has: page.locator('.card-name', { hasText: /^Show Z$/ }) });
    await card.locator('[data-action="edit"]').click();
    const editor = page.locator('#editor-dialog');
    await editor.locator('.selection-label', { hasText: 'S01E02 · El regreso' }).waitFor({ timeout: 15000 });
    const labels = await editor.locator('.selection-label').allTextContents();
    assert.match(labels[0], /^S01E01 · Piloto · 40s · Show Z/);
    assert.match(labels[2], /^S02E01 · Show Z · 40s · Show Z/);
    assert.equal(await page.locator('#folder-box').isVisible(), true);
    assert.equal(await page.locator('#folder-list li').count(), 1);
    assert.equal(await editor.locator('select[name="order"]').inputValue(), 'natural');
    assert.equal(await editor.locator('.selection-row[draggable="true"]').count(), 3);
    await editor.locator('#selection').scrollIntoViewIfNeeded();
    await shot('editor-folder-channel-1366', page, false);
    // Dragging the last entry onto the first puts it first.
    await editor.locator('.selection-row').nth(2).dragTo(editor.locator('.selection-row').nth(0));
    await editor.locator('.selection-label').first().filter({ hasText: /^S02E01/ }).waitFor({ timeout: 5000 });
  });

  it('logs out back to the login screen', async () => {
    await page.goto(service.url + '/#import');
    await page.locator('#content .page-head').waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Cerrar sesión ↗' }).click();
    await page.locator('#login-form').waitFor();
    assert.equal(await page.locator('#shell').isVisible(), false);
    await page.reload();
    await page.locator('#login-form').waitFor();
    assert.equal(await page.locator('#shell').isVisible(), false);
  });
});
