// Puts the panel together: the view of each page, the one table of the
// actions that buttons name in data-action, and the start-up.
import * as browser from './browser.js';
import * as card from './card.js';
import { closeDialog, initDialogs, toast } from './dialogs.js';
import * as editor from './editor.js';
import * as monitor from './monitor.js';
import * as session from './session.js';
import * as shell from './shell.js';
import * as backups from './views/backups.js';
import * as categories from './views/categories.js';
import * as channels from './views/channels.js';
import * as dashboard from './views/dashboard.js';
import * as importView from './views/import.js';
import * as logs from './views/logs.js';
import * as settings from './views/settings.js';

// The view of each page id of the shell.
export const VIEWS = { dashboard, channels, categories, backups, import: importView, logs, settings };

// Each module names the actions of its own buttons; a name claimed twice is
// a mistake that must not go unnoticed, as one of the two would never run.
function mergeActions(groups) {
  const table = {};
  for (const group of groups) {
    for (const [name, handler] of Object.entries(group)) {
      if (Object.hasOwn(table, name)) throw new Error(`action "${name}" is defined twice`);
      table[name] = handler;
    }
  }
  return table;
}

export const ACTIONS = mergeActions([
  shell.actions, session.actions, card.actions, monitor.actions, editor.actions, browser.actions,
  ...Object.values(VIEWS).map((view) => view.actions || {}),
]);

// One listener for the whole document: elements with data-close close that
// dialog, data-page navigates, and data-action runs its action with the
// element disabled meanwhile; a failure is notified.
async function onDocumentClick(event) {
  const closer = event.target.closest('[data-close]');
  if (closer) {
    closeDialog(document.getElementById(closer.dataset.close));
    return;
  }
  const pageLink = event.target.closest('[data-page]');
  if (pageLink && !pageLink.dataset.action) {
    shell.navigate(pageLink.dataset.page);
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

export function start() {
  shell.initShell(VIEWS);
  session.initSession();
  document.addEventListener('click', onDocumentClick);
  initDialogs();
  editor.initEditor();
  browser.initBrowser();
  monitor.initMonitor();
  session.checkSession();
}
