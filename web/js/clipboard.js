// Copy text. The asynchronous clipboard exists only in secure contexts (https, localhost); on a
// plain-HTTP LAN address the page falls back to a hidden text area and the copy command.
import { toast } from './toast.js';

function legacyCopy(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none';
  const active = document.activeElement;
  document.body.append(ta);
  ta.select();
  ta.setSelectionRange(0, text.length);
  let ok = false;
  try { ok = document.execCommand('copy'); } catch { ok = false; }
  ta.remove();
  if (active && typeof active.focus === 'function') active.focus({ preventScroll: true });
  return ok;
}

export async function copyText(text, { silent = false } = {}) {
  text = String(text ?? '');
  let ok = false;
  if (navigator.clipboard && window.isSecureContext) {
    try { await navigator.clipboard.writeText(text); ok = true; } catch { ok = false; }
  }
  if (!ok) ok = legacyCopy(text);
  if (!silent) toast(ok ? '已复制' : '复制失败，请手动选中文字复制', ok ? 'ok' : 'error', 1800);
  return ok;
}
