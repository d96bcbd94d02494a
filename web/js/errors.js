// 错误: the files the last index run could not process; 忽略 hides one, 恢复 shows it again.
import { h, clear, iconButton } from './dom.js';
import { icon } from './icons.js';
import { get, post } from './api.js';
import { store, isAdmin } from './store.js';
import { toast } from './toast.js';
import { copyText } from './clipboard.js';
import { num, dateTime, dirname } from './format.js';

export function createView() {
  let data = null;
  let showIgnored = false;
  const filter = h('input.input', { type: 'search', placeholder: '按文件名、文件夹或错误筛选', 'aria-label': '筛选错误', id: 'errors-filter' });
  const toggle = h('input', { type: 'checkbox', role: 'switch', id: 'show-ignored' });
  const summary = h('span.muted');
  const body = h('div');
  filter.addEventListener('input', paint);
  toggle.addEventListener('change', () => { showIgnored = toggle.checked; paint(); });

  const el = h('section.view', { 'aria-label': '错误' },
    h('div.view-head', h('h1', '索引错误'), summary),
    h('p.muted', { style: { marginBottom: '16px' } }, isAdmin() ? '这些文件在上次更新索引时没能处理，所以搜不到。请检查共享盘连接、修复或删除损坏的文件后再更新索引；不重要的文件可以忽略。' : '这些文件在上次更新索引时没能处理，所以搜不到。需要处理时请告诉管理员。'),
    h('div.toolbar', filter, h('label.switch', { for: 'show-ignored' }, toggle, h('span.track'), h('span', '显示已忽略'))),
    body);

  async function act(kind, path) {
    try {
      const r = await post(kind === 'ignore' ? '/api/ignore-index-error' : '/api/unignore-index-error', { path });
      data = r.index_errors || data;
      toast(kind === 'ignore' ? '已忽略' : '已恢复显示', 'ok');
      paint();
      store.emit('errors-changed');
    } catch (e) { toast(e.message, 'error'); }
  }

  function matches(text) {
    const q = filter.value.trim().toLowerCase();
    return !q || String(text).toLowerCase().includes(q);
  }

  function paint() {
    clear(body);
    if (!data) return;
    summary.textContent = `${num(data.count || 0)} 个错误${data.ignored_count ? ` · 已忽略 ${num(data.ignored_count)}` : ''}`;
    const entries = (data.entries || []).filter((e) => matches(`${e.name} ${e.path} ${e.message}`));
    if (!(data.entries || []).length) {
      body.append(h('div.card-box', h('div.empty', icon('check', 40), h('strong', '没有索引错误'), h('span', '上次更新索引时每个文件都处理成功了。'))));
    } else if (!entries.length) {
      body.append(h('div.card-box', h('div.empty', icon('filter', 40), h('strong', '没有符合筛选的错误'))));
    } else {
      const tbody = h('tbody');
      for (const e of entries.slice().reverse()) {
        tbody.append(h('tr',
          h('td', h('div.row', { style: { flexWrap: 'nowrap' } }, icon('image', 16), h('span.clip', { title: e.path }, e.name || e.path))),
          h('td.hide-phone', h('span.mono.clip', { title: dirname(e.path), style: { display: 'inline-block', maxWidth: '280px' } }, dirname(e.path))),
          h('td.wrap', e.message),
          h('td.nowrap.hide-phone', dateTime(e.time)),
          h('td.cell-actions',
            iconButton('copy', '复制路径', { onclick: () => copyText(e.path) }, { size: 16 }),
            isAdmin() ? h('button.btn.small', { type: 'button', onclick: () => act('ignore', e.path), 'aria-label': `忽略 ${e.name}` }, '忽略') : null)));
      }
      body.append(h('div.table-wrap', h('table.table', h('thead', h('tr', h('th', '文件'), h('th.hide-phone', '文件夹'), h('th', '错误'), h('th.hide-phone', '时间'), h('th', h('span.sr-only', '操作')))), tbody)));
      if (data.has_more) body.append(h('p.hint', { style: { marginTop: '8px' } }, `只显示最近的 ${num((data.entries || []).length)} 个错误。`));
    }
    if (showIgnored) {
      const ignored = (data.ignored_entries || []).filter((e) => matches(`${e.name} ${e.path}`));
      const box = h('div.section', { style: { marginTop: '24px' } }, h('h2', `已忽略（${num(data.ignored_count || 0)}）`));
      if (!ignored.length) box.append(h('p.muted', '没有已忽略的错误。'));
      else {
        const tbody = h('tbody');
        for (const e of ignored) {
          tbody.append(h('tr',
            h('td', h('span.clip', { title: e.path }, e.name || e.path)),
            h('td.hide-phone', h('span.mono.clip', { title: e.path, style: { display: 'inline-block', maxWidth: '360px' } }, dirname(e.path))),
            h('td.nowrap.hide-phone', dateTime(e.ignored_at)),
            h('td.cell-actions', isAdmin() ? h('button.btn.small', { type: 'button', onclick: () => act('restore', e.path), 'aria-label': `恢复 ${e.name}` }, '恢复') : null)));
        }
        box.append(h('div.table-wrap', h('table.table', h('thead', h('tr', h('th', '文件'), h('th.hide-phone', '文件夹'), h('th.hide-phone', '忽略时间'), h('th', h('span.sr-only', '操作')))), tbody)));
      }
      body.append(box);
    }
  }

  async function load() {
    try {
      data = await get('/api/index-errors');
      paint();
    } catch (e) {
      clear(body).append(h('div.banner.error', icon('alert', 16), h('span', e.message)));
    }
  }
  store.on('index-finished', load);
  return { el, show: load };
}
