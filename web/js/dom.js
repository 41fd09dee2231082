// Short forms of the two element queries every module makes, and the bar
// widths that markup cannot carry.
import { clampPct } from './format.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// Widths cannot be written as style attributes (the content security policy
// forbids inline style), so markup carries data-pct and this sets them.
export function applyBars(root) {
  for (const el of $$('[data-pct]', root)) el.style.width = clampPct(el.dataset.pct) + '%';
}
