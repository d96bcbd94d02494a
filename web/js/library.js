// 素材库: the library folders (tick, availability, indexed counts, remove, add), the two preview
// cache folders with their counts, and 更新索引 / 完整重建.
import { h, clear, iconButton, spinner } from './dom.js';
import { icon } from './icons.js';
import { get, post } from './api.js';
import { store, isAdmin } from './store.js';
import { toast } from './toast.js';
import { copyText } from './clipboard.js';
import { confirmDialog } from './dialog.js';
import { num } from './format.js';
import { startIndex } from './status.js';

const PLACEHOLDER = 'D:\\设计素材 或 \\\\服务器\\共享盘\\素材';

export function createView() {
  let stats = null;
  let refreshTimer = 0;
  let busy = false;

  const rootsBox = h('div.roots', { role: 'list', 'aria-label': '素材库文件夹' });
  const addInput = h('input.input.mono', { type: 'text', id: 'root-add', placeholder: PLACEHOLDER, autocomplete: 'off', spellcheck: 'false' });
  const addBtn = h('button.btn.primary', { type: 'submit' }, icon('plus', 16), '添加');
  const pickBtn = h('button.btn', { type: 'button', hidden: true }, icon('folder', 16), '选择文件夹');
  const addForm = h('form.input-group', { 'aria-label': '添加素材库' }, addInput, pickBtn, addBtn);
  const rootsNote = h('div.hint');
  const banner = h('div');
  const cacheGrid = h('div.cache-grid');
  const answer = h('p.answer', { 'aria-live': 'polite' });
  const update = h('button.btn.primary.big', { type: 'button' }, icon('sync', 18), '更新索引');
  const full = h('button.btn', { type: 'button' }, '完整重建');
  const recount = h('button.btn.ghost', { type: 'button' }, icon('sync', 16), '重新统计');
  update.addEventListener('click', () => startIndex('new', answer));
  full.addEventListener('click', () => startIndex('full', answer));
  recount.addEventListener('click', async () => {
    try {
      const r = await post('/api/refresh-counts', {});
      toast(r.message || '正在重新统计', 'ok');
      scheduleRefresh(1500);
    } catch (e) { toast(e.message, 'error'); }
  });

  const totalLine = h('span.muted');
  const addField = h('div.field', h('label', { for: 'root-add' }, '添加文件夹'), addForm, rootsNote);
  const cacheSection = h('div.card-box.section.spaced',
    h('div.section-head', h('h2', '预览图缓存')),
    h('p.muted.small', '缩略图和大图预览放在这里。本机素材库的缓存放本机最快；共享盘素材库的缓存放在共享盘上，同事们可以共用。'),
    cacheGrid);
  const indexSection = h('div.card-box.section.spaced',
    h('div.section-head', h('h2', '索引')),
    h('p.muted.small', '「更新索引」只处理新增和修改过的图片，通常很快；「完整重建」会重新检查每一个文件。'),
    h('div.cta', update, full, answer));
  const el = h('section.view', { 'aria-label': '素材库' },
    h('div.view-head', h('h1', '素材库'), totalLine),
    banner,
    h('div.card-box.section',
      h('div.section-head', h('h2', '素材库文件夹'), recount),
      rootsBox,
      addField),
    cacheSection,
    indexSection);

  function scheduleRefresh(ms) {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(load, ms);
  }

  async function saveRoots(roots, okText) {
    if (busy) return false;
    busy = true;
    try {
      const r = await post('/api/set-roots', { roots });
      toast(r.message || okText || '已保存', 'ok');
      store.emit('roots-changed');
      await load();
      return true;
    } catch (e) {
      toast(e.message, 'error');
      await load();
      return false;
    } finally {
      busy = false;
    }
  }

  function currentRoots() {
    return (stats && stats.roots ? stats.roots : []).map((r) => ({ path: r.path, enabled: !!r.enabled }));
  }

  addForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const path = addInput.value.trim();
    if (!path) { toast('请填写素材库路径', 'warn'); addInput.focus(); return; }
    const roots = currentRoots();
    roots.push({ path, enabled: true });
    addBtn.disabled = true;
    if (await saveRoots(roots, '已添加素材库')) addInput.value = '';
    addBtn.disabled = false;
  });

  pickBtn.addEventListener('click', async () => {
    try {
      const r = await post('/api/pick-folder', { kind: 'root', path: addInput.value.trim() });
      if (r.path) { addInput.value = r.path; addInput.focus(); }
    } catch (e) { toast(e.message, 'error'); }
  });

  // An ordinary user sees the folders and their counts; the administrator edits them.
  function rootRowReadOnly(r, i) {
    const per = (stats.per_root || [])[i] || {};
    const missing = (stats.missing_roots || []).includes(r.path);
    const dot = h(`span.dot.${!r.enabled ? 'off' : missing ? 'bad' : 'ok'}`, { role: 'img', 'aria-label': !r.enabled ? '未勾选' : missing ? '当前不可用' : '可用' });
    const countEl = per.indexed_count === null || per.indexed_count === undefined
      ? h('span.count', spinner('正在统计'), '统计中')
      : h('span.count', `${num(per.indexed_count)} 张`);
    return h('div.root-row.readonly', { role: 'listitem' },
      h('div.path', dot, h('div.grow',
        h('div.row.nowrap-row', h('span.mono', { title: r.path }, r.path), iconButton('copy', '复制路径', { onclick: () => copyText(r.path) }, { size: 14 })),
        h('div.row', per.label ? h('span.muted.small', per.label) : null, !r.enabled ? h('span.chip', '未参与搜索') : null, missing && r.enabled ? h('span.chip.danger', '不可用') : null))),
      countEl);
  }

  function rootRow(r, i) {
    const per = (stats.per_root || [])[i] || {};
    const missing = (stats.missing_roots || []).includes(r.path);
    const tick = h('input', { type: 'checkbox', checked: !!r.enabled, 'aria-label': `参与索引和搜索：${r.path}` });
    tick.addEventListener('change', () => {
      const roots = currentRoots();
      roots[i].enabled = tick.checked;
      saveRoots(roots, tick.checked ? '已勾选' : '已取消勾选');
    });
    const dot = h(`span.dot.${!r.enabled ? 'off' : missing ? 'bad' : 'ok'}`, { title: !r.enabled ? '未勾选' : missing ? '当前不可用（共享盘未连接？）' : '可用' });
    const countEl = per.indexed_count === null || per.indexed_count === undefined
      ? h('span.count', spinner('正在统计'), '统计中')
      : h('span.count', `${num(per.indexed_count)} 张`);
    const remove = iconButton('trash', `移除 ${r.path}`, {
      onclick: async () => {
        const ok = await confirmDialog('移除素材库', `从列表中移除「${r.path}」？文件不会被删除。`, { okText: '移除', danger: true });
        if (!ok) return;
        const roots = currentRoots();
        roots.splice(i, 1);
        saveRoots(roots, '已移除素材库');
      },
    });
    const labelText = per.label ? h('span.muted.small', per.label) : null;
    return h('div.root-row', { role: 'listitem' },
      h('label.check', tick),
      h('div.path', dot, h('div.grow', { style: { minWidth: 0 } },
        h('div.row', { style: { gap: '6px', flexWrap: 'nowrap' } }, h('span.mono', { title: r.path }, r.path), iconButton('copy', '复制路径', { onclick: () => copyText(r.path) }, { size: 14 })),
        h('div.row', { style: { gap: '8px' } }, labelText, r.is_cloud ? h('span.chip.accent', icon('cloud', 12), '网络盘') : null, missing && r.enabled ? h('span.chip.danger', '不可用') : null))),
      countEl, remove);
  }

  function cacheBox(kind) {
    const isCloud = kind === 'cloud';
    const value = isCloud ? stats.cloud_cache_dir : stats.local_cache_dir;
    const input = h('input.input.mono', { type: 'text', id: `cache-${kind}`, value: value || '', placeholder: isCloud ? '例如 \\\\服务器\\共享盘\\预览缓存（留空用默认位置）' : '例如 D:\\Zuno预览缓存（留空用默认位置）', spellcheck: 'false' });
    const save = h('button.btn', { type: 'submit' }, '保存');
    const pick = h('button.btn', { type: 'button', hidden: !stats.can_pick_folder }, icon('folder', 16), '选择');
    const form = h('form.input-group', input, pick, save);
    const counts = stats.cache_counts || {};
    const missing = String(stats.cache_missing || '');
    const needed = missing.includes(isCloud ? '云盘' : '本机');
    async function choose(path) {
      if (path) {
        try {
          const probe = await post('/api/cache-probe', { path });
          if (!probe.has_cache) {
            const ok = await confirmDialog('这个文件夹里还没有预览图', '选它之后，缩略图和预览图要重新生成一遍（下次更新索引时进行），图片多时会花一些时间。确定使用这个文件夹吗？', { okText: '使用这个文件夹' });
            if (!ok) return;
          }
        } catch { /* the probe only decides whether to warn */ }
      }
      try {
        await post('/api/set-cache-root', { cache_root: path, kind });
        toast(path ? '预览图缓存路径已保存' : '已恢复默认位置', 'ok');
        load();
      } catch (e) { toast(e.message, 'error'); }
    }
    form.addEventListener('submit', (e) => { e.preventDefault(); choose(input.value.trim()); });
    pick.addEventListener('click', async () => {
      try {
        const r = await post('/api/pick-folder', { kind: 'cache', path: input.value.trim() });
        if (r.path) { input.value = r.path; choose(r.path); }
      } catch (e) { toast(e.message, 'error'); }
    });
    return h('div.cache-box',
      h('div.row', h('strong.grow', isCloud ? '网络素材库' : '本机素材库'), needed ? h('span.chip.warn', '需要选择') : value ? h('span.chip.ok', '已设置') : h('span.chip', '默认位置')),
      h('label.sr-only', { for: `cache-${kind}` }, isCloud ? '网络素材库预览图缓存路径' : '本机素材库预览图缓存路径'),
      form,
      !isCloud && stats.cache_dir && !value && !needed ? h('div.hint', '当前使用：', h('span.mono', stats.cache_dir)) : null,
      needed ? h('div.hint', isCloud ? '共享盘上的素材库需要一个大家都能访问的缓存文件夹。' : '请选择本机的缓存文件夹，或直接保存留空以使用默认位置。') : null,
      !isCloud && counts.thumbs !== undefined && counts.thumbs !== null ? h('div.hint', `缓存中已有缩略图 ${num(counts.thumbs)} 张，预览图 ${num(counts.previews || 0)} 张`) : null);
  }

  function paint() {
    clear(rootsBox);
    const admin = isAdmin();
    const roots = stats.roots || [];
    if (!roots.length) {
      rootsBox.append(h('div.empty', icon('folder', 40), h('strong', '还没有素材库'),
        h('span', admin ? '把设计素材所在的文件夹路径贴到下面，例如共享盘上的素材目录。' : '素材库由管理员添加；添加并更新索引后就可以找图了。')));
    }
    roots.forEach((r, i) => rootsBox.append(admin ? rootRow(r, i) : rootRowReadOnly(r, i)));
    addField.hidden = !admin;
    cacheSection.hidden = !admin;
    indexSection.hidden = !admin;
    recount.hidden = false;
    pickBtn.hidden = !stats.can_pick_folder;
    rootsNote.textContent = stats.can_pick_folder
      ? '只有勾选的文件夹参与索引和搜索。'
      : '只有勾选的文件夹参与索引和搜索。在同事电脑上请直接粘贴服务器上的路径。';
    totalLine.textContent = stats.indexed_count === null || stats.indexed_count === undefined
      ? (stats.index_counts_refreshing ? '正在统计已索引的图片…' : '')
      : `已索引 ${num(stats.indexed_count)} 张`;
    clear(banner);
    if (stats.cache_missing) {
      banner.append(h('div.banner', { role: 'status', style: { marginBottom: '16px' } }, icon('alert', 16),
        h('span', `请先在下面选好${stats.cache_missing}预览图缓存路径，再更新索引。`)));
    } else if ((stats.missing_roots || []).length) {
      banner.append(h('div.banner', { role: 'status', style: { marginBottom: '16px' } }, icon('alert', 16),
        h('span', `这些已勾选的素材库当前不可用：${stats.missing_roots.join('；')}。请先连接共享盘，或取消勾选。`)));
    }
    clear(cacheGrid);
    cacheGrid.append(cacheBox('cloud'), cacheBox('local'));
    const running = !!(store.indexStatus && store.indexStatus.running);
    update.disabled = running;
    full.disabled = running;
    if (stats.index_counts_refreshing || (stats.per_root || []).some((p) => p.indexed_count === null)) scheduleRefresh(1500);
  }

  async function load() {
    try {
      stats = await get('/api/stats');
      paint();
    } catch (e) {
      clear(rootsBox).append(h('div.banner.error', icon('alert', 16), h('span', e.message)));
    }
  }

  store.on('index-status', (s) => {
    update.disabled = !!s.running;
    full.disabled = !!s.running;
  });
  store.on('index-finished', () => load());

  return { el, show() { load(); }, hide() { clearTimeout(refreshTimer); } };
}
