// Pieces of markup that several pages share. Callers escape what they pass.

export function heading(title, description, action = '') {
  return `<header class="page-head">
    <div><p class="eyebrow">TIVEL / CONTROL CENTER</p><h1>${title}</h1><p class="muted">${description}</p></div>
    ${action}
  </header>`;
}

export const newChannelButton = '<button type="button" class="primary" data-action="new">+ Crear canal</button>';

export function emptyBlock(title, text) {
  return `<div class="empty"><strong>${title}</strong><p class="muted">${text}</p></div>`;
}

export function decoBars(count, className) {
  let out = `<div class="${className}" aria-hidden="true">`;
  for (let i = 0; i < count; i++) out += '<span></span>';
  return out + '</div>';
}
