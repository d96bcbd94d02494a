// The search scope picker: 全部素材 → library roots → folders, children fetched when expanded.
import { h, clear, spinner } from './dom.js';
import { icon } from './icons.js';
import { get } from './api.js';
import { num } from './format.js';

/**
 * createScopePicker({value, label, onChange(scopeId, label)}) → {el, set(scopeId,label), reset()}.
 */
export function createScopePicker({ value = '', label = '全部素材', onChange }) {
  let current = value;
  let currentLabel = label;
  const text = h('span', currentLabel);
  const btn = h('button.scope-btn', { type: 'button', 'aria-haspopup': 'tree', 'aria-expanded': 'false', id: 'scope-btn' }, icon('folder', 16), text, icon('chevron-down', 16));
  const pop = h('div.scope-pop', { role: 'tree', 'aria-label': '搜索范围', hidden: true });
  const wrap = h('div', { style: { position: 'relative' } }, btn, pop);
  const cache = new Map();

  async function children(scopeId) {
    if (cache.has(scopeId)) return cache.get(scopeId);
    const node = await get(`/api/scope-children?scope_id=${encodeURIComponent(scopeId)}`);
    cache.set(scopeId, node);
    return node;
  }

  function choose(id, lbl) {
    current = id;
    currentLabel = lbl;
    text.textContent = lbl;
    close();
    if (onChange) onChange(id, lbl);
  }

  function row(item, depth, labelText) {
    const hasKids = item.has_children !== false;
    const kids = h('div.tree-children', { role: 'group', hidden: true });
    const twist = h('button.twist', { type: 'button', 'aria-label': `展开 ${item.name}` }, icon('chevron-right', 14));
    const pick = h('button.pick', { type: 'button', role: 'treeitem', 'aria-selected': String(current === item.scope_id) },
      icon(depth === 0 ? 'folder' : 'folder', 16), h('span.label', item.name), item.indexed_count !== undefined && item.indexed_count !== null ? h('span.n', num(item.indexed_count)) : null);
    const r = h('div.tree-row', twist, pick);
    if (current === item.scope_id) r.classList.add('selected');
    if (!hasKids) twist.classList.add('leaf');
    let loaded = false;
    twist.addEventListener('click', async () => {
      const open = kids.hidden;
      kids.hidden = !open;
      twist.replaceChildren(icon(open ? 'chevron-down' : 'chevron-right', 14));
      twist.setAttribute('aria-label', `${open ? '收起' : '展开'} ${item.name}`);
      if (open && !loaded) {
        loaded = true;
        kids.replaceChildren(h('div.row', { style: { padding: '6px 8px' } }, spinner(), h('span.muted.small', '正在读取文件夹…')));
        try {
          const node = await children(item.scope_id);
          clear(kids);
          const list = node.children || [];
          if (!list.length) {
            kids.append(h('div.muted.small', { style: { padding: '4px 30px' } }, '没有子文件夹'));
            twist.classList.add('leaf');
          }
          for (const c of list) kids.append(row(c, depth + 1, node.label));
        } catch (e) {
          kids.replaceChildren(h('div.small', { style: { padding: '4px 30px', color: 'var(--danger)' } }, e.message));
          loaded = false;
        }
      }
    });
    pick.addEventListener('click', async () => {
      let lbl = item.label;
      if (!lbl) {
        lbl = depth === 0 ? `素材库：${item.name}` : `${labelText} / ${item.name}`.replace(/^素材库：/, '');
      }
      choose(item.scope_id, lbl);
    });
    return h('div', r, kids);
  }

  async function open() {
    pop.hidden = false;
    btn.setAttribute('aria-expanded', 'true');
    pop.replaceChildren(h('div.row', { style: { padding: '8px' } }, spinner(), h('span.muted.small', '正在读取素材库…')));
    try {
      const top = await children('');
      clear(pop);
      const all = h('div.tree-row', h('span.twist.leaf'), h('button.pick', { type: 'button', role: 'treeitem', 'aria-selected': String(current === '') }, icon('grid', 16), h('span.label', top.label || '全部素材')));
      if (current === '') all.classList.add('selected');
      all.querySelector('.pick').addEventListener('click', () => choose('', top.label || '全部素材'));
      pop.append(all);
      for (const c of top.children || []) pop.append(row(c, 0, ''));
      if (!(top.children || []).length) pop.append(h('div.muted.small', { style: { padding: '8px 12px' } }, '还没有素材库，请先在「素材库」页添加文件夹'));
      const sel = pop.querySelector('.selected .pick') || pop.querySelector('.pick');
      if (sel) sel.focus();
    } catch (e) {
      pop.replaceChildren(h('div.small', { style: { padding: '8px 12px', color: 'var(--danger)' } }, e.message));
    }
  }

  function close() {
    pop.hidden = true;
    btn.setAttribute('aria-expanded', 'false');
  }

  btn.addEventListener('click', () => (pop.hidden ? open() : close()));
  document.addEventListener('click', (e) => { if (!pop.hidden && !e.composedPath().includes(wrap)) close(); });
  wrap.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !pop.hidden) { e.stopPropagation(); close(); btn.focus(); } });

  return {
    el: wrap,
    get value() { return current; },
    get label() { return currentLabel; },
    set(id, lbl) { current = id; currentLabel = lbl; text.textContent = lbl; },
    invalidate() { cache.clear(); },
  };
}
