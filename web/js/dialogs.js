// Notifications, modal dialogs, the confirmation dialog and copying to the
// clipboard. A notification goes into the most recently opened dialog when
// one is open, since the modal backdrop hides the corner notification.
import { $, $$ } from './dom.js';

const dialogStack = [];
const closeHandlers = new Map();
let toastTimer = 0;
let confirmResolve = null;

// The most recently opened dialog that is still open. A dialog's close event
// arrives a task after close(), so the stack may still hold a closed one.
export function topDialog() {
  for (let i = dialogStack.length - 1; i >= 0; i--) {
    if (dialogStack[i].open) return dialogStack[i];
  }
  return null;
}

export function toast(message) {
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

export function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
  const at = dialogStack.indexOf(dialog);
  if (at >= 0) dialogStack.splice(at, 1);
  dialogStack.push(dialog);
}

export function closeDialog(dialog) {
  if (dialog && dialog.open) dialog.close();
}

function onDialogClosed(dialog) {
  if (dialog.open) return;  // reopened before its close event arrived
  const at = dialogStack.indexOf(dialog);
  if (at >= 0) dialogStack.splice(at, 1);
  const notice = $('.dialog-notice', dialog);
  if (notice) notice.remove();
  for (const handler of closeHandlers.get(dialog) || []) handler();
}

// Runs handler each time the dialog has closed for good (not when it was
// opened again before its close event arrived).
export function onDialogClose(dialog, handler) {
  if (!closeHandlers.has(dialog)) closeHandlers.set(dialog, []);
  closeHandlers.get(dialog).push(handler);
}

export function anyDialogOpen() {
  return document.querySelector('dialog[open]') !== null;
}

export function confirmAction(title, text) {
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

export async function copyText(text, element) {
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

// Keeps the dialog stack, the dialog notices and the confirmation's answer in
// step with dialogs closed by any means (buttons, Escape, the page itself).
export function initDialogs() {
  for (const dialog of $$('dialog')) {
    dialog.addEventListener('close', () => onDialogClosed(dialog));
  }
  const confirmDialog = $('#confirm-dialog');
  confirmDialog.addEventListener('close', () => {
    const resolve = confirmResolve;
    confirmResolve = null;
    if (resolve) resolve(confirmDialog.returnValue === 'ok');
  });
}
