// Transient messages in one polite live region at the bottom of the page.
import { h } from './dom.js';
import { icon } from './icons.js';

let region;

function ensureRegion() {
  if (!region) {
    region = h('div.toasts', { 'aria-live': 'polite', role: 'status' });
    document.body.append(region);
  }
  return region;
}

/** kind: 'info' | 'ok' | 'error' | 'warn' */
export function toast(message, kind = 'info', ms = 3200) {
  if (!message) return;
  const glyph = { ok: 'check', error: 'alert', warn: 'alert', info: 'info' }[kind] || 'info';
  const el = h(`div.toast.${kind}`, icon(glyph, 16), h('span', String(message)));
  ensureRegion().append(el);
  requestAnimationFrame(() => el.classList.add('in'));
  setTimeout(() => {
    el.classList.remove('in');
    setTimeout(() => el.remove(), 250);
  }, kind === 'error' ? Math.max(ms, 5000) : ms);
}
