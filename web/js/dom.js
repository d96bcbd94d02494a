// Small element builder: h('button.primary', {onclick, type: 'button'}, 'text', child…).
import { icon } from './icons.js';

export function h(spec, props, ...children) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (props && (typeof props !== 'object' || props instanceof Node || Array.isArray(props))) {
    children.unshift(props);
    props = null;
  }
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className += (el.className ? ' ' : '') + v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k === 'style' && typeof v === 'object') {
      for (const [sk, sv] of Object.entries(v)) {
        if (sk.startsWith('--')) el.style.setProperty(sk, sv);
        else el.style[sk] = sv;
      }
    }
    else if (k === 'value') el.value = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

/** A button with an icon and an optional visible label; the label is also its accessible name. */
export function iconButton(name, label, props = {}, { showLabel = false, size = 18 } = {}) {
  const cls = props.class ? `icon-btn ${props.class}` : 'icon-btn';
  const b = h('button', { type: 'button', title: label, 'aria-label': label, ...props, class: undefined }, icon(name, size));
  b.className = cls + (showLabel ? ' with-label' : '');
  if (showLabel) b.append(h('span', label));
  return b;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

export function spinner(label = '加载中') {
  return h('span.spinner', { role: 'status', 'aria-label': label });
}

/** Text with a leading icon, for headings and list rows. */
export function withIcon(name, text, size = 18) {
  return h('span.with-icon', icon(name, size), h('span', text));
}
