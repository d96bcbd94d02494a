// Sign-in: password or SMS code, register, forgot password, administrator; remembered numbers
// (this machine only, through the client preferences — phone numbers, never a password); the
// "signed in elsewhere" notice and the forced password change of a fresh administrator.
import { h, clear } from './dom.js';
import { icon } from './icons.js';
import { get, post, ApiError } from './api.js';
import { openDialog } from './dialog.js';
import { toast } from './toast.js';
import { maskPhone } from './format.js';
import { isLocalPage } from './store.js';

const ACCOUNTS_KEY = 'zuno:accounts';
const ADMIN_KEY = 'zuno:adminAccount';
const MAX_REMEMBERED = 6;

let prefsCache = null;

async function loadPrefs() {
  if (prefsCache) return prefsCache;
  try {
    const r = await get('/api/client-prefs');
    prefsCache = r && typeof r.prefs === 'object' && r.prefs ? r.prefs : {};
  } catch {
    prefsCache = {};
  }
  return prefsCache;
}

// The preferences keep every value as text: a list arrives as its JSON text.
function parsedPref(value) {
  if (typeof value !== 'string' || !/^\s*[[{]/.test(value)) return value;
  try { return JSON.parse(value); } catch { return value; }
}

function phonesOf(value) {
  value = parsedPref(value);
  if (!Array.isArray(value)) return [];
  return value.map((v) => (typeof v === 'string' ? v : v && v.phone)).filter((p) => typeof p === 'string' && /^\d{11}$/.test(p));
}

function adminPhoneOf(value) {
  value = parsedPref(value);
  const p = typeof value === 'string' ? value : value && value.phone;
  return typeof p === 'string' ? p : '';
}

async function savePref(key, value) {
  // Only the server's own machine keeps preferences; other machines would be refused.
  if (!isLocalPage()) return;
  try {
    await post('/api/client-prefs', { key, value });
    if (prefsCache) prefsCache[key] = value;
  } catch { /* other machines may not store preferences here; nothing to tell the user */ }
}

export async function rememberPhone(phone, admin) {
  const prefs = await loadPrefs();
  if (admin) {
    if (adminPhoneOf(prefs[ADMIN_KEY]) !== phone) await savePref(ADMIN_KEY, phone);
    return;
  }
  const list = phonesOf(prefs[ACCOUNTS_KEY]).filter((p) => p !== phone);
  list.unshift(phone);
  await savePref(ACCOUNTS_KEY, list.slice(0, MAX_REMEMBERED));
}

async function forgetPhone(phone) {
  const prefs = await loadPrefs();
  const list = phonesOf(prefs[ACCOUNTS_KEY]).filter((p) => p !== phone);
  await savePref(ACCOUNTS_KEY, list.length ? list : null);
}

const normPhone = (s) => String(s || '').replace(/[\s-]/g, '').replace(/^\+?86/, '');

function field(id, label, input, extra) {
  return h('div.field', h('label', { for: id }, label), input, extra);
}

/**
 * Draws the sign-in card into `root`. options: {admin: start on (and only offer) the
 * administrator login, kicked: show the elsewhere notice, onSignedIn(answer, password)}.
 */
export function renderSignIn(root, { admin = false, adminOnly = false, kicked = false, notice = '', onSignedIn } = {}) {
  let mode = admin || adminOnly ? 'admin' : 'password';
  let countdown = 0;
  let timer = 0;
  const page = h('main.signin-page');
  const card = h('section.signin-card', { 'aria-label': '登录' });
  page.append(card);
  clear(root).append(page);

  const state = { phone: '' };

  const titles = {
    password: '登录', code: '登录', register: '注册账号', forgot: '找回密码', admin: '管理员登录',
  };

  function sendCodeButton(phoneInput, errBox) {
    const btn = h('button.btn', { type: 'button' }, '获取验证码');
    const tick = () => {
      if (countdown > 0) {
        btn.disabled = true;
        btn.textContent = `${countdown} 秒后重发`;
      } else {
        btn.disabled = false;
        btn.textContent = '获取验证码';
      }
    };
    tick();
    btn.addEventListener('click', async () => {
      errBox.textContent = '';
      const phone = normPhone(phoneInput.value);
      if (!/^1\d{10}$/.test(phone)) { errBox.textContent = '请输入 11 位手机号'; phoneInput.focus(); return; }
      btn.disabled = true;
      try {
        await post('/api/login', { method: 'send_code', phone });
        toast('验证码已发送', 'ok');
        countdown = 60;
        clearInterval(timer);
        timer = setInterval(() => {
          countdown -= 1;
          if (!btn.isConnected) { if (countdown <= 0) clearInterval(timer); return; }
          tick();
          if (countdown <= 0) clearInterval(timer);
        }, 1000);
      } catch (e) {
        errBox.textContent = e.message;
      }
      tick();
    });
    return btn;
  }

  async function remembered(phoneInput) {
    const wrap = h('div.remembered', { 'aria-label': '记住的手机号' });
    const prefs = await loadPrefs();
    const phones = mode === 'admin' ? [adminPhoneOf(prefs[ADMIN_KEY])].filter(Boolean) : phonesOf(prefs[ACCOUNTS_KEY]);
    if (!phones.length) return null;
    if (!phoneInput.value) phoneInput.value = phones[0];
    for (const p of phones) {
      const chip = h('span.chip', h('span', { role: 'button', tabindex: '0', 'aria-label': `使用 ${p}` }, maskPhone(p)));
      chip.firstChild.addEventListener('click', () => { phoneInput.value = p; phoneInput.dispatchEvent(new Event('input')); });
      chip.firstChild.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); phoneInput.value = p; } });
      if (mode !== 'admin') {
        const x = h('button', { type: 'button', title: '不再记住', 'aria-label': `不再记住 ${p}` }, icon('x', 12));
        x.addEventListener('click', async (e) => { e.stopPropagation(); chip.remove(); await forgetPhone(p); });
        chip.append(x);
      }
      wrap.append(chip);
    }
    return wrap;
  }

  function draw() {
    clear(card);
    const brand = h('div.signin-brand',
      h('div.brand-mark', icon('search', 30)),
      h('h1', 'Zuno系统'),
      h('p', mode === 'admin' ? '管理员登录' : '设计素材以图找图'));
    card.append(brand);
    if (kicked) {
      card.append(h('div.banner', { role: 'alert', style: { marginBottom: '16px' } }, icon('alert', 16), h('span', '账号已在其他地方登录，请重新登录。')));
    } else if (notice) {
      card.append(h('div.banner.info', { role: 'status', style: { marginBottom: '16px' } }, icon('info', 16), h('span', notice)));
    }

    const form = h('form', { novalidate: true, 'aria-label': titles[mode] });
    const err = h('div.form-error', { role: 'alert', 'aria-live': 'assertive' });
    const phone = h('input.input', { id: 'signin-phone', type: 'tel', inputmode: 'numeric', autocomplete: 'username', placeholder: mode === 'admin' ? '管理员手机号' : '11 位手机号', maxlength: '16', value: state.phone });
    phone.addEventListener('input', () => { state.phone = phone.value; });

    if (mode === 'password' || mode === 'code') {
      const tabs = h('div.segmented.tabs', { role: 'tablist', 'aria-label': '登录方式' },
        h('button', { type: 'button', role: 'tab', 'aria-selected': String(mode === 'password'), onclick: () => { mode = 'password'; draw(); } }, '密码登录'),
        h('button', { type: 'button', role: 'tab', 'aria-selected': String(mode === 'code'), onclick: () => { mode = 'code'; draw(); } }, '验证码登录'));
      form.append(tabs);
    } else {
      form.append(h('h2', titles[mode]));
    }

    const phoneField = field('signin-phone', '手机号', phone);
    form.append(phoneField);
    remembered(phone).then((chips) => { if (chips && phoneField.isConnected) phoneField.append(chips); });

    let password = null;
    let code = null;
    let remember = null;
    if (mode === 'password' || mode === 'admin' || mode === 'register' || mode === 'forgot') {
      const label = mode === 'register' ? '设置密码' : mode === 'forgot' ? '新密码' : '密码';
      password = h('input.input', {
        id: 'signin-password', type: 'password',
        autocomplete: mode === 'register' || mode === 'forgot' ? 'new-password' : 'current-password',
        placeholder: mode === 'register' || mode === 'forgot' ? '6-30 位' : '请输入密码',
      });
      if (mode === 'register' || mode === 'forgot') {
        code = h('input.input', { id: 'signin-code', type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', placeholder: '6 位验证码', maxlength: '6' });
        form.append(field('signin-code', '短信验证码', h('div.code-row', code, sendCodeButton(phone, err))));
      }
      form.append(field('signin-password', label, password));
    }
    if (mode === 'code') {
      code = h('input.input', { id: 'signin-code', type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', placeholder: '6 位验证码', maxlength: '6' });
      form.append(field('signin-code', '短信验证码', h('div.code-row', code, sendCodeButton(phone, err))));
    }
    if (mode !== 'forgot') {
      remember = h('input', { type: 'checkbox', id: 'signin-remember', checked: true });
      const links = h('div.signin-links', h('label.check', { for: 'signin-remember' }, remember, '记住我'));
      if (mode === 'password') links.append(h('button.link-btn', { type: 'button', onclick: () => { mode = 'forgot'; draw(); } }, '忘记密码'));
      form.append(links);
    }
    form.append(err);
    const submitText = { password: '登录', code: '登录', register: '注册并登录', forgot: '重置密码', admin: '登录' }[mode];
    const submit = h('button.btn.primary.big.block', { type: 'submit' }, submitText);
    form.append(submit);

    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      err.textContent = '';
      const p = normPhone(phone.value);
      if (mode !== 'admin' && !/^1\d{10}$/.test(p)) { err.textContent = '请输入 11 位手机号'; phone.focus(); return; }
      submit.disabled = true;
      try {
        if (mode === 'forgot') {
          await post('/api/reset-password', { phone: p, code: code.value.trim(), new_password: password.value });
          toast('密码已重置，请用新密码登录', 'ok');
          state.phone = p;
          mode = 'password';
          draw();
          return;
        }
        const body = { method: { password: 'password', code: 'phone_code', register: 'register', admin: 'admin' }[mode], phone: p, remember: !!(remember && remember.checked) };
        if (password) body.password = password.value;
        if (code) body.code = code.value.trim();
        const answer = await post('/api/login', body, { quiet401: true });
        if (remember && remember.checked) rememberPhone(p, mode === 'admin' || (answer.user && answer.user.role === 'admin'));
        clearInterval(timer);
        if (onSignedIn) onSignedIn(answer, password ? password.value : '');
      } catch (ex) {
        err.textContent = ex instanceof ApiError ? ex.message : '登录失败，请重试';
      } finally {
        if (submit.isConnected) submit.disabled = false;
      }
    });
    card.append(form);

    const foot = h('div.signin-foot');
    if (adminOnly) {
      foot.append(h('a', { href: '/' }, '返回主页'));
    } else if (mode === 'password' || mode === 'code') {
      foot.append(
        h('button.link-btn', { type: 'button', onclick: () => { mode = 'register'; draw(); } }, '注册账号'),
        h('button.link-btn.muted', { type: 'button', onclick: () => { mode = 'admin'; draw(); } }, '管理员登录'));
    } else {
      foot.append(h('button.link-btn', { type: 'button', onclick: () => { mode = 'password'; draw(); } }, '返回登录'));
    }
    card.append(foot);
    (state.phone || mode === 'admin' ? (password || phone) : phone).focus();
  }
  draw();
  return { destroy: () => clearInterval(timer) };
}

/**
 * The administrator still has the initial password: a dialog that cannot be dismissed until a
 * new one is set. Resolves when done.
 */
export function mustChangePassword({ oldPassword = '' } = {}) {
  return new Promise((resolve) => {
    const oldInput = h('input.input', { id: 'mcp-old', type: 'password', autocomplete: 'current-password', value: oldPassword });
    const newInput = h('input.input', { id: 'mcp-new', type: 'password', autocomplete: 'new-password', placeholder: '6-30 位' });
    const again = h('input.input', { id: 'mcp-again', type: 'password', autocomplete: 'new-password' });
    const err = h('div.form-error', { role: 'alert' });
    const ok = h('button.btn.primary', { type: 'submit' }, '保存新密码');
    const form = h('form.stack', { novalidate: true },
      h('p.muted', '这是管理员的初始密码。为了安全，请先设置一个新密码，之后才能继续使用。'),
      oldPassword ? null : field('mcp-old', '当前密码', oldInput),
      field('mcp-new', '新密码', newInput),
      field('mcp-again', '再输入一次', again),
      err,
      h('div.dialog-actions', ok));
    const dlg = openDialog({ title: '请修改管理员密码', body: form, blocking: true });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      err.textContent = '';
      if (newInput.value.length < 6 || newInput.value.length > 30) { err.textContent = '新密码需要 6-30 位'; newInput.focus(); return; }
      if (newInput.value !== again.value) { err.textContent = '两次输入的新密码不一致'; again.focus(); return; }
      ok.disabled = true;
      try {
        await post('/api/change-password', { old_password: oldInput.value, new_password: newInput.value });
        toast('管理员密码已更新', 'ok');
        dlg.close();
        resolve();
      } catch (ex) {
        err.textContent = ex.message;
      } finally {
        ok.disabled = false;
      }
    });
  });
}

/** Change-password form for any signed-in user (settings). */
export function changePasswordDialog() {
  const oldInput = h('input.input', { id: 'cp-old', type: 'password', autocomplete: 'current-password', placeholder: '用验证码注册、从没设过密码时可留空' });
  const newInput = h('input.input', { id: 'cp-new', type: 'password', autocomplete: 'new-password', placeholder: '6-30 位' });
  const err = h('div.form-error', { role: 'alert' });
  const ok = h('button.btn.primary', { type: 'submit' }, '保存');
  const cancel = h('button.btn', { type: 'button' }, '取消');
  const form = h('form.stack', { novalidate: true }, field('cp-old', '当前密码', oldInput), field('cp-new', '新密码', newInput), err, h('div.dialog-actions', cancel, ok));
  const dlg = openDialog({ title: '修改密码', body: form });
  cancel.addEventListener('click', () => dlg.close());
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    err.textContent = '';
    ok.disabled = true;
    try {
      await post('/api/change-password', { old_password: oldInput.value, new_password: newInput.value });
      toast('密码已修改', 'ok');
      dlg.close();
    } catch (ex) {
      err.textContent = ex.message;
    } finally {
      ok.disabled = false;
    }
  });
}
