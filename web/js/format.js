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

// Seconds while short ("48s"), then minutes and seconds ("12m 05s"), then
// hours and minutes ("2h 05m"); floored, never negative.
export function fmtDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const two = (n) => String(n).padStart(2, '0');
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
}

// A count with its noun in Spanish singular or plural: "1 canal", "2 canales".
export function plural(count, one, many) {
  const n = Number(count) || 0;
  return `${n} ${n === 1 ? one : many}`;
}

// The letters and digits of a text, upper-cased, one entry per character.
function initialsLetters(text) {
  return Array.from(String(text ?? '').toUpperCase()).filter((c) => /[\p{L}\p{N}]/u.test(c));
}

// The two-character placeholders of channels without a poster, one per
// name and distinct among them: the first letters of the first two words
// ("Series A" → "SA"), else the first two letters; when those are taken,
// the first letter with a later one ("Cinema" beside "Cine" → "CN"), and a
// number as the last resort.
export function placeholderInitials(names) {
  const used = new Set();
  return names.map((name) => {
    const words = String(name ?? '').split(/\s+/).map(initialsLetters).filter((w) => w.length);
    const all = initialsLetters(name);
    const candidates = [];
    if (words.length >= 2) candidates.push(words[0][0] + words[1][0]);
    if (all.length >= 2) candidates.push(all[0] + all[1]);
    for (let i = 2; i < all.length; i++) candidates.push(all[0] + all[i]);
    let pick = candidates.find((c) => !used.has(c)) ?? candidates[0] ?? all[0] ?? '·';
    if (used.has(pick)) {
      let k = 2;
      while (used.has(pick[0] + k)) k++;
      pick = pick[0] + k;
    }
    used.add(pick);
    return pick;
  });
}

// The activity log's event kinds as the administrator reads them.
const EVENT_LABELS = {
  start: 'Inicio',
  stop: 'Parada',
  error: 'Error al iniciar',
  ffmpeg_error: 'Error de FFmpeg',
  watchdog_restart: 'Reinicio del watchdog',
  bad_file: 'Archivo problemático',
  circuit_open: 'Detenido por fallos',
  all_bad: 'Sin archivos reproducibles',
  transcode: 'Transcodificación',
  encoder_leftover: 'Codificadores huérfanos',
  live_space: 'Espacio del directo',
  overload: 'Sobrecarga',
  channel_save: 'Canal guardado',
  channel_delete: 'Canal eliminado',
  bulk: 'Creación masiva',
  category: 'Categorías',
  settings: 'Configuración',
  backup: 'Backup',
  backup_error: 'Error de backup',
  import: 'Importación',
  encoder_broken: 'Codificador averiado',
  encoder_ok: 'Codificador recuperado',
  file_missing: 'Archivo no encontrado',
  file_back: 'Archivo de nuevo disponible',
  retry: 'Reintento automático',
  rescan: 'Revisión de carpetas',
};

// The label of an event kind; a kind this panel does not know shows as it is.
export function eventLabel(kind) {
  return Object.hasOwn(EVENT_LABELS, kind) ? EVENT_LABELS[kind] : String(kind ?? '');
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
