// Modal dialogs on the native <dialog> element: focus stays inside, Esc closes unless blocking.
import { h } from './dom.js';

/**
 * openDialog({title, body, actions, blocking, wide}) → {el, close}. `actions` are built by the
 * caller; `onClose` runs once when the dialog goes away.
 */
export function openDialog({ title, body, blocking = false, wide = false, onClose, label }) {
  const heading = h('h2', { id: `dlg-${Math.random().toString(36).slice(2)}` }, title);
  const el = h('dialog.dialog', { 'aria-labelledby': heading.id, 'aria-label': label },
    h('div.dialog-body', heading, body));
  if (wide) el.classList.add('wide');
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    el.close();
    el.remove();
    if (onClose) onClose();
  };
  el.addEventListener('cancel', (e) => {
    e.preventDefault();
    if (!blocking) close();
  });
  if (!blocking) {
    el.addEventListener('click', (e) => { if (e.target === el) close(); });
  }
  document.body.append(el);
  el.showModal();
  const first = el.querySelector('input, textarea, select');
  if (first) first.focus();
  return { el, close };
}

/** A yes/no question; resolves true when confirmed. */
export function confirmDialog(title, message, { okText = '确定', danger = false } = {}) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = h(`button.btn.${danger ? 'danger' : 'primary'}`, { type: 'button' }, okText);
    const cancel = h('button.btn', { type: 'button' }, '取消');
    const dlg = openDialog({
      title,
      body: [h('p.muted', message), h('div.dialog-actions', cancel, ok)],
      onClose: () => resolve(answer),
    });
    ok.addEventListener('click', () => { answer = true; dlg.close(); });
    cancel.addEventListener('click', () => dlg.close());
    ok.focus();
  });
}

/** A one-field form; resolves to the text or null when cancelled. */
export function promptDialog(title, { label, placeholder = '', value = '', type = 'text', okText = '确定', hint = '', validate } = {}) {
  return new Promise((resolve) => {
    let result = null;
    const input = h('input.input', { type, placeholder, value, id: 'prompt-input', autocomplete: type === 'password' ? 'new-password' : 'off' });
    const err = h('div.form-error', { role: 'alert' });
    const ok = h('button.btn.primary', { type: 'submit' }, okText);
    const cancel = h('button.btn', { type: 'button' }, '取消');
    const form = h('form.stack',
      h('div.field', h('label', { for: 'prompt-input' }, label || title), input, hint ? h('div.hint', hint) : null),
      err, h('div.dialog-actions', cancel, ok));
    const dlg = openDialog({ title, body: form, onClose: () => resolve(result) });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const msg = validate ? validate(input.value) : '';
      if (msg) { err.textContent = msg; input.focus(); return; }
      result = input.value;
      dlg.close();
    });
    cancel.addEventListener('click', () => dlg.close());
  });
}
