// Main page: sign-in, then the shell with 找图 (home), 素材库, 状态, 错误 and 设置.
import { h, clear } from './js/dom.js';
import { icon } from './js/icons.js';
import { get, post } from './js/api.js';
import { store, loadSearchPrefs } from './js/store.js';
import { toast } from './js/toast.js';
import { installWindowChrome } from './js/titlebar.js';
import { renderSignIn, mustChangePassword } from './js/signin.js';
import { startIndexWatch } from './js/indexwatch.js';
import { num, eta, maskPhone } from './js/format.js';
import { createView as createSearchView } from './js/search.js';

const root = document.getElementById('app');

const ROUTES = [
  { id: 'search', label: '找图', icon: 'image-search' },
  { id: 'library', label: '素材库', icon: 'folder' },
  { id: 'status', label: '状态', icon: 'sync' },
  { id: 'errors', label: '错误', icon: 'list' },
  { id: 'settings', label: '设置', icon: 'settings' },
];

const loaders = {
  search: async () => ({ createView: createSearchView }),
  library: () => import('./js/library.js'),
  status: () => import('./js/status.js'),
  errors: () => import('./js/errors.js'),
  settings: () => import('./js/settings.js'),
};

let shell = null;

function currentRoute() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1];
  return ROUTES.some((r) => r.id === id) ? id : 'search';
}

function displayName(user) {
  return (user && (user.nickname || maskPhone(user.phone))) || '用户';
}

function buildShell() {
  const nav = h('nav.rail', { 'aria-label': '主导航' },
    h('div.brand', h('div.brand-mark', icon('search', 18)), h('span.brand-name', 'Zuno系统')));
  const links = {};
  for (const r of ROUTES) {
    const a = h('a.nav-item', { href: `#/${r.id}`, dataset: { route: r.id } }, icon(r.icon, 20), h('span', r.label));
    links[r.id] = a;
    nav.append(a);
  }
  const errorCount = h('span.count', { hidden: true, 'aria-label': '错误数' });
  links.errors.append(errorCount);
  const avatar = h('div.avatar');
  const who = h('div.who', h('div.name'), h('div.role'));
  const logout = h('button.icon-btn', { type: 'button', title: '退出登录', 'aria-label': '退出登录' }, icon('logout', 18));
  logout.addEventListener('click', signOut);
  nav.append(h('div.rail-spacer'), h('div.rail-user', avatar, who, logout));

  const strip = h('a.index-strip', { href: '#/status', hidden: true, 'aria-live': 'polite' });
  const viewHost = h('div.view-host');
  const main = h('main.main', { id: 'main' }, strip, viewHost);
  const el = h('div.shell', nav, main);
  return { el, links, errorCount, avatar, who, strip, viewHost, views: {} };
}

function paintUser() {
  if (!shell) return;
  const u = store.user || {};
  shell.avatar.replaceChildren(u.avatar ? h('img', { src: u.avatar, alt: '' }) : String(displayName(u)).slice(0, 1));
  shell.who.querySelector('.name').textContent = displayName(u);
  shell.who.querySelector('.role').textContent = u.role === 'admin' ? '管理员' : maskPhone(u.phone);
}

function paintStrip(status) {
  if (!shell) return;
  const s = status || {};
  if (!s.running) { shell.strip.hidden = true; return; }
  const total = Number(s.total) || 0;
  const done = Number(s.processed) || 0;
  const running = (s.stages || []).find((st) => st.state === 'running');
  const left = running && running.eta_sec !== undefined ? eta(running.eta_sec) : '';
  const text = s.phase === 'scan' || !total
    ? (s.message || '正在更新索引')
    : `正在更新索引 ${num(done)} / ${num(total)}${left ? ` · ${left}` : ''}`;
  const pct = total ? Math.min(100, (done / total) * 100) : 0;
  shell.strip.replaceChildren(h('span.spinner'), h('span.grow', text), h('span.mini-bar', h('i', { style: { width: `${pct}%` } })), h('span', '查看'));
  shell.strip.hidden = false;
}

async function refreshErrorCount() {
  if (!shell) return;
  try {
    const r = await get('/api/index-errors');
    const n = Number(r.count) || 0;
    shell.errorCount.textContent = n > 99 ? '99+' : String(n);
    shell.errorCount.hidden = n === 0;
  } catch { /* the badge is only a hint */ }
}

async function showRoute() {
  if (!shell) return;
  const id = currentRoute();
  for (const [rid, a] of Object.entries(shell.links)) {
    if (rid === id) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  for (const [vid, v] of Object.entries(shell.views)) {
    if (vid !== id && v.el) { v.el.hidden = true; if (v.hide) v.hide(); }
  }
  let view = shell.views[id];
  if (!view) {
    const mod = await loaders[id]();
    if (!shell || currentRoute() !== id) return;
    view = mod.createView();
    shell.views[id] = view;
    shell.viewHost.append(view.el);
  }
  view.el.hidden = false;
  document.title = `${ROUTES.find((r) => r.id === id).label} · Zuno系统`;
  if (view.show) view.show();
}

function startApp() {
  loadSearchPrefs();
  get('/api/version').then((v) => { store.platform = String(v.platform || ''); }).catch(() => {});
  shell = buildShell();
  clear(root).append(shell.el);
  root.classList.remove('boot');
  paintUser();
  // The search view is always there: dropping or pasting a picture works from every view.
  const search = createSearchView();
  search.el.hidden = true;
  shell.views.search = search;
  shell.viewHost.append(search.el);
  store.on('index-status', paintStrip);
  store.on('index-finished', refreshErrorCount);
  store.on('user-changed', paintUser);
  store.on('errors-changed', refreshErrorCount);
  window.addEventListener('hashchange', showRoute);
  showRoute().then(() => requestAnimationFrame(() => performance.mark('zuno:interactive')));
  startIndexWatch();
  refreshErrorCount();
}

async function signOut() {
  try { await post('/api/logout', {}); } catch { /* signed out locally anyway */ }
  location.hash = '';
  location.reload();
}

function showSignIn({ kicked = false } = {}) {
  shell = null;
  root.classList.remove('boot');
  document.title = '登录 · Zuno系统';
  renderSignIn(root, {
    kicked,
    onSignedIn: async (answer, password) => {
      store.user = answer.user || null;
      if (answer.must_change_password) await mustChangePassword({ oldPassword: password });
      await enter();
    },
  });
  requestAnimationFrame(() => performance.mark('zuno:signin-ready'));
}

async function enter() {
  let auth;
  try {
    auth = await get('/api/auth-status');
  } catch (e) {
    root.classList.remove('boot');
    clear(root).append(h('main.signin-page', h('div.signin-card', h('div.empty', icon('alert', 40), h('strong', '连不上服务'), h('span', e.message),
      h('button.btn.primary', { type: 'button', onclick: () => location.reload() }, '重试')))));
    return;
  }
  if (!auth.authenticated) { showSignIn({ kicked: !!auth.kicked }); return; }
  store.user = auth.user || {};
  if (auth.must_change_password) {
    root.classList.remove('boot');
    clear(root);
    await mustChangePassword();
  }
  startApp();
}

let recheck = null;
store.on('unauthorized', () => {
  if (!shell || recheck) return;
  recheck = get('/api/auth-status').then((auth) => {
    if (!auth.authenticated) {
      toast(auth.kicked ? '账号已在其他地方登录' : '登录已过期，请重新登录', 'warn');
      showSignIn({ kicked: !!auth.kicked });
    }
  }).catch(() => {}).finally(() => { recheck = null; });
});

installWindowChrome();
enter();
