// How every view writes values: HTML escaping, sizes, durations, shares and
// times. Pure functions without the page, so they run under node as well.

// Every server text inserted into markup passes through this.
export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function isMissing(value) {
  return value === null || value === undefined || value === '' || Number.isNaN(Number(value));
}

export function fmtBytes(value) {
  if (isMissing(value)) return '—';
  const n = Number(value);
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1024).toFixed(1) + ' KB';
}

export function fmtDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function fmtPercent(value) {
  if (isMissing(value)) return '—';
  return Number(value).toFixed(1) + '%';
}

export function fmtDateTime(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return String(text ?? '');
  return d.toLocaleString('es-ES');
}

export function fmtTime(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return String(text ?? '');
  return d.toLocaleString('es-ES', { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' });
}

// A share for a bar width: a number in 0–100, 0 for anything else.
export function clampPct(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// The first max characters (code points, so an emoji is never split).
export function cut(text, max) {
  return Array.from(String(text ?? '')).slice(0, max).join('');
}

export function baseName(path) {
  const parts = String(path ?? '').split('/');
  return parts[parts.length - 1] || String(path ?? '');
}
