// Administrator console (/admin): users, activity, feedback, tutorial editor, runtime logs and
// diagnostics. Every datum comes from the administrator endpoints.
import { h, clear, iconButton, spinner } from './dom.js';
import { icon, ICON_SET_NAMES, iconPicture } from './icons.js';
import { get, post } from './api.js';
import { store } from './store.js';
import { toast } from './toast.js';
import { openDialog, confirmDialog, promptDialog } from './dialog.js';
import { installWindowChrome } from './titlebar.js';
import { renderSignIn, mustChangePassword } from './signin.js';
import { dateTime, ago, maskPhone, num } from './format.js';

const root = document.getElementById('app');

const TABS = [
  { id: 'users', label: '用户', icon: 'grid' },
  { id: 'activity', label: '动态', icon: 'history' },
  { id: 'feedback', label: '工单', icon: 'edit' },
  { id: 'tutorial', label: '教程', icon: 'list' },
  { id: 'logs', label: '运行日志', icon: 'filter' },
  { id: 'diagnostics', label: '诊断', icon: 'eye' },
];

const RELATIONS = [
  { v: '', label: '无标签' },
  { v: 'vip', label: 'VIP' },
  { v: 'friend', label: '朋友' },
  { v: 'followup', label: '待跟进' },
  { v: 'colleague', label: '同事' },
];
const METHOD_LABELS = { password: '密码', phone_code: '验证码', admin: '管理员' };

function tabFromHash() {
  const id = (location.hash.match(/^#\/([\w-]+)/) || [])[1];
  return TABS.some((t) => t.id === id) ? id : 'users';
}

function errorBox(e) {
  return h('div.banner.error', { role: 'alert' }, icon('alert', 16), h('span', e.message));
}

// ---------------------------------------------------------------- users
function usersView() {
  const body = h('div', spinner());
  const filter = h('input.input', { type: 'search', placeholder: '按手机号、姓名、备注筛选', 'aria-label': '筛选用户' });
  const create = h('button.btn.primary', { type: 'button' }, icon('plus', 16), '新建账号');
  const count = h('span.muted');
  let users = [];
  filter.addEventListener('input', paint);
  create.addEventListener('click', createDialog);

  async function act(u, action, extra = {}, okText = '已保存') {
    try {
      await post('/api/user-update', { key: u.key, action, ...extra });
      toast(okText, 'ok');
      load();
      return true;
    } catch (e) { toast(e.message, 'error'); return false; }
  }

  function createDialog() {
    const phone = h('input.input', { id: 'nu-phone', type: 'tel', inputmode: 'numeric', placeholder: '11 位手机号', autocomplete: 'off' });
    const pw = h('input.input', { id: 'nu-pw', type: 'text', placeholder: '6-30 位', autocomplete: 'off' });
    const role = h('select.input', { id: 'nu-role' }, h('option', { value: 'user' }, '普通用户'), h('option', { value: 'admin' }, '管理员'));
    const err = h('div.form-error', { role: 'alert' });
    const ok = h('button.btn.primary', { type: 'submit' }, '创建');
    const cancel = h('button.btn', { type: 'button' }, '取消');
    const form = h('form.stack', { novalidate: true },
      h('div.field', h('label', { for: 'nu-phone' }, '手机号'), phone),
      h('div.field', h('label', { for: 'nu-pw' }, '初始密码'), pw, h('div.hint', '把密码告诉同事，登录后可以在「设置」里自己修改。')),
      h('div.field', h('label', { for: 'nu-role' }, '角色'), role), err, h('div.dialog-actions', cancel, ok));
    const dlg = openDialog({ title: '新建账号', body: form });
    cancel.addEventListener('click', () => dlg.close());
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      err.textContent = '';
      ok.disabled = true;
      try {
        await post('/api/user-create', { phone: phone.value.trim(), password: pw.value, role: role.value });
        toast('账号已创建', 'ok');
        dlg.close();
        load();
      } catch (ex) { err.textContent = ex.message; }
      ok.disabled = false;
    });
  }

  function editDialog(u) {
    const name = h('input.input', { id: 'eu-name', type: 'text', value: u.cust_name || '', maxlength: '20' });
    const note = h('textarea.input', { id: 'eu-note', maxlength: '500', value: u.note || '' });
    const err = h('div.form-error', { role: 'alert' });
    const ok = h('button.btn.primary', { type: 'submit' }, '保存');
    const cancel = h('button.btn', { type: 'button' }, '取消');
    const form = h('form.stack',
      h('div.field', h('label', { for: 'eu-name' }, '姓名'), name),
      h('div.field', h('label', { for: 'eu-note' }, '备注'), note), err, h('div.dialog-actions', cancel, ok));
    const dlg = openDialog({ title: `编辑 ${maskPhone(u.phone)}`, body: form });
    cancel.addEventListener('click', () => dlg.close());
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (await act(u, 'set_profile', { name: name.value, note: note.value })) dlg.close();
    });
  }

  function row(u) {
    const self = store.user && u.phone && u.phone === store.user.phone;
    const tag = h('select.input', { 'aria-label': `标签：${u.phone}`, style: { height: '30px', width: '96px', padding: '0 6px' } },
      RELATIONS.map((r) => h('option', { value: r.v, selected: (u.relation || '') === r.v }, r.label)));
    tag.addEventListener('change', () => act(u, 'set_relation', { relation: tag.value }, '标签已更新'));
    const ipDetail = (u.login_ips || []).map((x) => `${x.ip} · ${x.count} 次 · 最近 ${dateTime(x.last)}`).join('\n');
    const state = u.disabled ? h('span.chip.danger', '已禁用') : h('span.chip.ok', '正常');
    const role = u.role === 'admin' ? h('span.chip.accent', '管理员') : h('span.chip', '用户');
    const acts = h('td.cell-actions',
      iconButton('edit', `编辑 ${u.phone}`, { onclick: () => editDialog(u) }, { size: 16 }),
      h('button.btn.small', { type: 'button', disabled: self && !u.disabled, onclick: () => act(u, u.disabled ? 'enable' : 'disable', {}, u.disabled ? '已启用' : '已禁用') }, u.disabled ? '启用' : '禁用'),
      h('button.btn.small', {
        type: 'button', disabled: !!self,
        onclick: async () => {
          const to = u.role === 'admin' ? 'user' : 'admin';
          if (await confirmDialog('修改角色', `把 ${maskPhone(u.phone)} 设为${to === 'admin' ? '管理员' : '普通用户'}？对方需要重新登录。`)) act(u, 'set_role', { role: to }, '角色已修改');
        },
      }, u.role === 'admin' ? '取消管理员' : '设为管理员'),
      h('button.btn.small', {
        type: 'button',
        onclick: async () => {
          const pw = await promptDialog('重置密码', { label: `${maskPhone(u.phone)} 的新密码`, placeholder: '至少 6 位', validate: (v) => (v.length < 6 ? '新密码至少 6 位' : '') });
          if (pw !== null) act(u, 'reset_password', { new_password: pw }, '密码已重置');
        },
      }, '重置密码'),
      iconButton('trash', `删除 ${u.phone}`, {
        disabled: !!self,
        onclick: async () => {
          if (await confirmDialog('删除用户', `删除 ${maskPhone(u.phone)} 的账号？此操作不能撤销。`, { okText: '删除', danger: true })) act(u, 'delete', {}, '已删除');
        },
      }, { size: 16 }));
    return h('tr',
      h('td.nowrap', h('div', h('strong', maskPhone(u.phone) || u.key)), u.provider ? h('div.muted.small', u.provider) : null),
      h('td', { dataset: { label: '标签' } }, tag),
      h('td', { dataset: { label: '姓名 / 备注' } }, h('div', u.cust_name || h('span.muted', '—')), u.note ? h('div.muted.small.clip', { title: u.note }, u.note) : null),
      h('td.nowrap.hide-phone', dateTime(u.created_at)),
      h('td.nowrap', { dataset: { label: '最近登录' } }, u.last_login_at ? ago(u.last_login_at) : '从未'),
      h('td.nowrap.hide-phone', { title: ipDetail || '近 7 天没有登录记录' }, u.role === 'admin' ? '—' : `${num(u.ip_diversity_7d)} 个 IP · ${num(u.device_diversity_7d)} 台设备`),
      h('td.nowrap.hide-phone', (u.login_methods || []).map((m) => METHOD_LABELS[m] || m).join('、') || '—'),
      h('td.nowrap', role, ' ', state),
      acts);
  }

  function paint() {
    const q = filter.value.trim().toLowerCase();
    const list = users.filter((u) => !q || `${u.phone} ${u.cust_name} ${u.note} ${u.key}`.toLowerCase().includes(q));
    count.textContent = `共 ${num(users.length)} 个账号`;
    clear(body);
    if (!list.length) { body.append(h('div.card-box', h('div.empty', icon('grid', 40), h('strong', users.length ? '没有符合筛选的用户' : '还没有用户')))); return; }
    body.append(h('div.table-wrap', h('table.table.stacked',
      h('thead', h('tr', h('th', '手机号'), h('th', '标签'), h('th', '姓名 / 备注'), h('th.hide-phone', '注册'), h('th', '最近登录'), h('th.hide-phone', '近 7 天'), h('th.hide-phone', '登录方式'), h('th', '状态'), h('th', h('span.sr-only', '操作')))),
      h('tbody', list.map(row)))));
  }

  async function load() {
    try {
      const r = await get('/api/users');
      users = r.users || [];
      paint();
    } catch (e) { clear(body).append(errorBox(e)); }
  }
  load();
  return h('div', h('div.toolbar', filter, count, h('span.grow'), create), body);
}

// ---------------------------------------------------------------- activity
function activityView() {
  const body = h('div', spinner());
  const TYPE = { login: '登录', register: '注册', login_failed: '登录失败', register_failed: '注册失败', delete: '注销' };
  get('/api/admin-activity').then((r) => {
    clear(body);
    const events = r.events || [];
    if (!events.length) { body.append(h('div.card-box', h('div.empty', icon('history', 40), h('strong', '还没有动态')))); return; }
    const list = h('div.timeline.card-box', { role: 'list' });
    for (const e of events) {
      list.append(h(`div.tl-item.${e.type}`, { role: 'listitem' },
        h('span.when', dateTime(e.ts)), h('span.mark'),
        h('span', h('strong', maskPhone(e.phone) || '—'), ' · ', h('span.muted', TYPE[e.type] || e.type), ' · ', e.text)));
    }
    body.append(list);
  }).catch((e) => clear(body).append(errorBox(e)));
  return body;
}

// ---------------------------------------------------------------- feedback
function feedbackView() {
  const body = h('div', spinner());
  let onlyOpen = false;
  const toggle = h('input', { type: 'checkbox', role: 'switch', id: 'fb-open' });
  toggle.addEventListener('change', () => { onlyOpen = toggle.checked; load(); });
  async function load() {
    try {
      const r = await get('/api/feedback');
      clear(body);
      const items = (r.items || []).filter((it) => !onlyOpen || it.status !== 'done');
      if (!items.length) { body.append(h('div.card-box', h('div.empty', icon('edit', 40), h('strong', '没有工单')))); return; }
      const list = h('div.tickets');
      for (const it of items) {
        const reply = h('textarea.input', { 'aria-label': `回复 ${it.phone} 的工单`, placeholder: '回复内容，最多 500 字', maxlength: '500', value: it.reply || '' });
        const send = h('button.btn.primary.small', { type: 'button' }, it.reply ? '更新回复' : '回复');
        send.addEventListener('click', async () => {
          send.disabled = true;
          try {
            await post('/api/feedback-reply', { id: it.id, reply: reply.value });
            toast('已回复', 'ok');
            load();
          } catch (e) { toast(e.message, 'error'); send.disabled = false; }
        });
        list.append(h('div.ticket.card-box', { style: { padding: '16px' } },
          h('div.meta', h(`span.chip.${it.status === 'done' ? 'ok' : 'warn'}`, it.status === 'done' ? '已回复' : '待处理'), h('strong', maskPhone(it.phone)), h('span', dateTime(it.created_at)), it.contact ? h('span', `联系方式：${it.contact}`) : null, it.pushed ? h('span', '已推送微信') : null),
          h('div.content', it.content),
          it.reply ? h('div.reply', h('strong', '已回复：'), it.reply, h('div.muted.small', dateTime(it.replied_at))) : null,
          h('div.stack', reply, h('div', send))));
      }
      body.append(list);
    } catch (e) { clear(body).append(errorBox(e)); }
  }
  load();
  return h('div', h('div.toolbar', h('label.switch', { for: 'fb-open' }, toggle, h('span.track'), h('span', '只看待处理'))), body);
}

// ---------------------------------------------------------------- tutorial editor
function tutorialView() {
  let steps = [];
  const list = h('div.stack', { style: { gap: '12px' } }, spinner());
  const add = h('button.btn', { type: 'button' }, icon('plus', 16), '添加一步');
  const save = h('button.btn.primary', { type: 'button' }, '保存教程');
  const preview = h('div.card-box');
  add.addEventListener('click', () => { steps.push({ icon: 'pin', title: '', body: '' }); paint(); list.lastChild.querySelector('input').focus(); });
  save.addEventListener('click', async () => {
    save.disabled = true;
    try {
      const r = await post('/api/tutorial', { steps });
      steps = r.steps || steps;
      toast('教程已保存', 'ok');
      paint();
    } catch (e) { toast(e.message, 'error'); }
    save.disabled = false;
  });

  function pickIcon(i, btn) {
    const grid = h('div.icon-picker', { role: 'group', 'aria-label': '选择图标' });
    const dlg = openDialog({ title: '选择图标', body: grid });
    for (const name of ICON_SET_NAMES) {
      const b = h('button', { type: 'button', title: name, 'aria-label': name, 'aria-pressed': String(steps[i].icon === name) }, icon(name, 20));
      b.addEventListener('click', () => { steps[i].icon = name; btn.replaceChildren(icon(name, 22)); paintPreview(); dlg.close(); });
      grid.append(b);
    }
  }

  function paintPreview() {
    clear(preview).append(h('h2', { style: { marginBottom: '16px' } }, '预览'));
    const box = h('ol.tutorial', { style: { listStyle: 'none', padding: 0, margin: 0 } });
    for (const st of steps) box.append(h('li.tut-step', h('div.ic', iconPicture(st.icon, 26)), h('div', h('div.t', st.title || '（未填标题）'), h('div.b', st.body))));
    preview.append(box);
  }

  function paint() {
    clear(list);
    steps.forEach((st, i) => {
      const icBtn = h('button.ic-btn', { type: 'button', 'aria-label': `第 ${i + 1} 步的图标：${st.icon}` }, icon(ICON_SET_NAMES.includes(st.icon) ? st.icon : 'pin', 22));
      icBtn.addEventListener('click', () => pickIcon(i, icBtn));
      const title = h('input.input', { type: 'text', value: st.title, maxlength: '100', placeholder: '标题', 'aria-label': `第 ${i + 1} 步标题` });
      const body = h('textarea.input', { maxlength: '4000', placeholder: '正文', 'aria-label': `第 ${i + 1} 步正文`, value: st.body });
      title.addEventListener('input', () => { st.title = title.value; paintPreview(); });
      body.addEventListener('input', () => { st.body = body.value; paintPreview(); });
      const move = (d) => { const j = i + d; if (j < 0 || j >= steps.length) return; [steps[i], steps[j]] = [steps[j], steps[i]]; paint(); };
      list.append(h('div.step-editor', icBtn, h('div.stack', title, body),
        h('div.moves',
          iconButton('chevron-up', '上移', { onclick: () => move(-1), disabled: i === 0 }, { size: 16 }),
          iconButton('chevron-down', '下移', { onclick: () => move(1), disabled: i === steps.length - 1 }, { size: 16 }),
          iconButton('trash', '删除这一步', { onclick: () => { steps.splice(i, 1); paint(); } }, { size: 16 }))));
    });
    paintPreview();
  }
  get('/api/tutorial').then((r) => { steps = (r.steps || []).map((s) => ({ icon: s.icon || 'pin', title: s.title || '', body: s.body || '' })); paint(); })
    .catch((e) => clear(list).append(errorBox(e)));
  return h('div.settings-grid', h('div', h('div.toolbar', add, h('span.grow'), save), list), preview);
}

// ---------------------------------------------------------------- logs
function logsView() {
  const body = h('div', spinner());
  const level = h('select.input', { 'aria-label': '日志级别', style: { width: '140px' } },
    h('option', { value: '' }, '全部级别'), h('option', { value: 'info' }, '信息'), h('option', { value: 'notice' }, '提示'), h('option', { value: 'warning' }, '警告'), h('option', { value: 'error' }, '错误'));
  const text = h('input.input', { type: 'search', placeholder: '按事件或内容筛选', 'aria-label': '筛选日志' });
  const reload = h('button.btn', { type: 'button' }, icon('sync', 16), '刷新');
  let data = null;
  level.addEventListener('change', paint);
  text.addEventListener('input', paint);
  reload.addEventListener('click', load);
  const LEVEL = { info: '信息', notice: '提示', warning: '警告', error: '错误' };
  function paint() {
    clear(body);
    const q = text.value.trim().toLowerCase();
    const entries = (data.entries || []).filter((e) => (!level.value || e.level === level.value) && (!q || `${e.event} ${e.message}`.toLowerCase().includes(q))).reverse();
    if (!entries.length) { body.append(h('div.card-box', h('div.empty', icon('filter', 40), h('strong', '没有符合条件的日志')))); return; }
    const rows = entries.map((e) => {
      const extra = Object.entries(e).filter(([k]) => !['time', 'time_text', 'level', 'event', 'message', 'pid', 'frozen', 'traceback'].includes(k))
        .map(([k, v]) => `${k}: ${typeof v === 'object' ? JSON.stringify(v) : v}`).join(' · ');
      return h('tr', h('td.nowrap', e.time_text || dateTime(e.time)), h('td', h(`span.log-level.${e.level}`, LEVEL[e.level] || e.level)),
        h('td.mono.hide-phone', e.event), h('td.wrap', h('div', e.message), extra ? h('div.muted.small', extra) : null));
    });
    body.append(h('p.hint', { style: { marginBottom: '8px' } }, `最近 ${num((data.entries || []).length)} 条，共 ${num(data.count)} 条`),
      h('div.table-wrap', h('table.table', h('thead', h('tr', h('th', '时间'), h('th', '级别'), h('th.hide-phone', '事件'), h('th', '内容'))), h('tbody', rows))));
  }
  async function load() {
    try { data = await get('/api/runtime-logs'); paint(); } catch (e) { clear(body).append(errorBox(e)); }
  }
  load();
  return h('div', h('div.toolbar', level, text, h('span.grow'), reload), body);
}

// ---------------------------------------------------------------- diagnostics
function flatten(obj, prefix = '', out = []) {
  for (const [k, v] of Object.entries(obj || {})) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object' && !Array.isArray(v) && out.length < 200) flatten(v, key, out);
    else if (Array.isArray(v)) out.push([key, `${v.length} 项`]);
    else out.push([key, v === null ? '—' : String(v)]);
  }
  return out;
}

const DIAG_GROUPS = {
  概要: '概要', app: '版本', update: '更新源', platform: '系统', system: '系统', index_errors: '索引错误',
  runtime_logs: '运行日志', index_status: '索引状态', roots: '素材库', cache: '缓存', cache_counts: '缓存数量',
  startup: '开机启动', auto_index: '自动索引', share_mappings: '共享盘映射', settings: '设置',
};
const diagValue = (v) => (v === 'true' ? '是' : v === 'false' ? '否' : v === '' ? '—' : v);

function diagnosticsView() {
  const body = h('div', spinner());
  const dl = h('button.btn.primary', { type: 'button', disabled: true }, icon('download', 16), '下载完整诊断信息');
  let report = null;
  dl.addEventListener('click', () => {
    const blob = new Blob([JSON.stringify(report, null, 2)], { type: 'application/json' });
    const a = h('a', { href: URL.createObjectURL(blob), download: 'zuno-diagnostics.json' });
    document.body.append(a); a.click(); a.remove();
  });
  get('/api/diagnostics').then((r) => {
    report = r;
    dl.disabled = false;
    clear(body);
    const grid = h('div.diag-grid');
    const groups = new Map();
    for (const [k, v] of flatten(r)) {
      if (k.startsWith('runtime_logs.entries') || k.startsWith('index_errors.entries')) continue;
      const g = k.includes('.') ? k.split('.')[0] : '概要';
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push([k.includes('.') ? k.slice(g.length + 1) : k, v]);
    }
    for (const [g, rows] of groups) {
      grid.append(h('div.card-box', h('h2', { style: { marginBottom: '12px' } }, DIAG_GROUPS[g] || g),
        h('dl.kv', rows.slice(0, 60).map(([k, v]) => [h('dt.mono', k), h('dd', diagValue(v))]))));
    }
    body.append(grid);
  }).catch((e) => clear(body).append(errorBox(e)));
  return h('div', h('div.toolbar', h('p.muted.grow', '版本、系统、素材库、索引状态与最近日志的汇总，可下载后发给开发排查。'), dl), body);
}

const VIEWS = { users: usersView, activity: activityView, feedback: feedbackView, tutorial: tutorialView, logs: logsView, diagnostics: diagnosticsView };

function shell() {
  const tabs = h('nav.admin-tabs', { 'aria-label': '管理功能' });
  for (const t of TABS) tabs.append(h('a', { href: `#/${t.id}`, dataset: { tab: t.id } }, icon(t.icon, 16), t.label));
  const host = h('div');
  const who = h('span.muted.small.who-phone', maskPhone(store.user && store.user.phone));
  const out = iconButton('logout', '退出登录', { onclick: async () => { try { await post('/api/logout', {}); } catch { /* local sign-out still happens */ } location.reload(); } });
  const page = h('div', { style: { paddingTop: 'var(--titlebar-h)' } },
    h('header.admin-top', h('div.brand', h('div.brand-mark', icon('search', 18)), h('span.brand-name', '管理后台')), h('span.grow'),
      h('a.btn.ghost.small', { href: '/' }, icon('chevron-left', 14), '返回主页'), who, out),
    h('main.admin-main', tabs, host));
  clear(root).append(page);
  root.classList.remove('boot');
  const show = () => {
    const id = tabFromHash();
    for (const a of tabs.children) {
      if (a.dataset.tab === id) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    document.title = `${TABS.find((t) => t.id === id).label} · 管理后台 · Zuno系统`;
    clear(host).append(VIEWS[id]());
  };
  window.addEventListener('hashchange', show);
  show();
}

function denied(user) {
  root.classList.remove('boot');
  document.title = '需要管理员权限 · Zuno系统';
  clear(root).append(h('main.signin-page', h('div.signin-card.denied', { role: 'alert' },
    h('div.brand-mark', { style: { width: '56px', height: '56px', borderRadius: '15px' } }, icon('lock', 28)),
    h('h1', '需要管理员权限'),
    h('p.muted', `当前登录的账号 ${maskPhone(user.phone)} 不是管理员，不能使用管理后台。`),
    h('div.row', { style: { justifyContent: 'center' } },
      h('a.btn.primary', { href: '/' }, '返回主页'),
      h('button.btn', { type: 'button', onclick: async () => { try { await post('/api/logout', {}); } catch { /* ignore */ } location.reload(); } }, '换管理员账号登录')))));
}

async function enter() {
  let auth;
  try {
    auth = await get('/api/auth-status');
  } catch (e) {
    root.classList.remove('boot');
    clear(root).append(h('main.signin-page', h('div.signin-card', errorBox(e))));
    return;
  }
  if (!auth.authenticated) {
    root.classList.remove('boot');
    document.title = '管理员登录 · Zuno系统';
    renderSignIn(root, {
      adminOnly: true,
      kicked: !!auth.kicked,
      onSignedIn: async (answer, password) => {
        if (answer.must_change_password) await mustChangePassword({ oldPassword: password });
        enter();
      },
    });
    return;
  }
  store.user = auth.user || {};
  if (store.user.role !== 'admin') { denied(store.user); return; }
  if (auth.must_change_password) {
    root.classList.remove('boot');
    clear(root);
    await mustChangePassword();
  }
  shell();
}

store.on('unauthorized', () => enter());
installWindowChrome();
enter();

