// 找图: drop, paste or choose a picture anywhere on the page and the search starts at once.
import { h, clear, iconButton } from './dom.js';
import { icon } from './icons.js';
import { upload, ApiError } from './api.js';
import { store, saveSearchPrefs, isLocalPage, isAdmin, isApple } from './store.js';
import { toast } from './toast.js';
import { copyText } from './clipboard.js';
import { bytes, num } from './format.js';
import { resultPaths, fetchPlaces, groupCopies, folderText, fullFolder, middleShorten, dateOnly } from './places.js';
import { createScopePicker } from './scope.js';
import { listHistory, addHistory, clearHistory } from './history.js';
import { post, get } from './api.js';

export { resultPaths };

const LIMITS = [10, 20, 50, 100];
const EAGER_THUMBS = 12;

export const VARIANT_LABELS = {
  mirror: '镜像',
  rotate90: '旋转 90°',
  rotate180: '旋转 180°',
  rotate270: '旋转 270°',
  mirror_rotate90: '镜像 + 旋转 90°',
  mirror_rotate180: '镜像 + 旋转 180°',
  mirror_rotate270: '镜像 + 旋转 270°',
};

const IMAGE_EXT = /\.(jpe?g|png|gif|bmp|webp|tiff?|heic|heif|psd|psb|ai)$/i;

function isImageFile(f) {
  return !!f && (String(f.type).startsWith('image/') || IMAGE_EXT.test(f.name || ''));
}

/** How a hit was found, for its badge: a part of a long page, a crop, a turned query. */
export function matchBadges(r) {
  const out = [];
  if (r.query_match_type === 'crop' || r.crop_box) out.push({ cls: 'region', text: r.region_label || '局部命中' });
  else if (r.match_type === 'region') out.push({ cls: 'region', text: r.region_label || '局部命中' });
  if (r.query_variant && VARIANT_LABELS[r.query_variant]) out.push({ cls: 'variant', text: `${VARIANT_LABELS[r.query_variant]}命中` });
  return out;
}

// Formats a browser draws itself; a query in any other one gets its preview from the server.
const DRAWABLE = /^image\/(jpeg|png|gif|webp|bmp|avif|svg\+xml|x-icon)$/;
const DRAWABLE_EXT = /\.(jpe?g|png|gif|webp|bmp|avif|svg)$/i;
export function browserCanDraw(file) {
  const type = String(file.type || '');
  if (type) return DRAWABLE.test(type) && !/\.(psd|psb|tiff?|heic|heif|ai)$/i.test(file.name || '');
  return DRAWABLE_EXT.test(file.name || '');
}

export async function openFolder(path) {
  try {
    const r = await post('/api/open-path', { path });
    toast(r.opened ? `已打开：${r.opened}` : '已打开文件位置', 'ok');
  } catch (e) {
    toast(e.message, 'error');
  }
}

export function createView() {
  const s = store.search;
  let abort = null;
  let rerunTimer = 0;
  let seq = 0;
  let lightbox = null;

  // ---- drop zone ----
  const fileInput = h('input', { type: 'file', accept: 'image/*,.psd,.psb,.heic,.heif,.tif,.tiff,.bmp,.webp,.ai', id: 'query-file', class: 'sr-only', tabindex: '-1', 'aria-label': '选择查询图片' });
  const chooseBtn = h('button.btn.primary', { type: 'button' }, icon('upload', 16), '选择图片');
  const dzEmpty = h('div.dz-empty',
    h('div.dz-icon', icon('image-search', 30)),
    h('strong', '拖入、粘贴或选择一张图片'),
    h('span.muted', '支持 JPG、PNG、WebP、GIF、TIFF、HEIC、PSD、AI；也可以直接按 ', isApple() ? [h('kbd', '⌘'), ' + ', h('kbd', 'V')] : [h('kbd', 'Ctrl'), ' + ', h('kbd', 'V')], ' 粘贴截图'),
    chooseBtn);
  const dropzone = h('div.dropzone', { role: 'region', 'aria-label': '查询图片' }, dzEmpty, fileInput);
  chooseBtn.addEventListener('click', (e) => { e.stopPropagation(); fileInput.click(); });
  dropzone.addEventListener('click', (e) => { if (!store.query && e.target === dropzone) fileInput.click(); });
  dzEmpty.addEventListener('click', (e) => { if (e.target !== chooseBtn) fileInput.click(); });
  fileInput.addEventListener('change', () => {
    const f = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    if (f) startSearch(f);
  });

  // ---- options ----
  const seg = h('div.segmented', { role: 'group', 'aria-label': '结果数量' });
  for (const n of LIMITS) {
    const b = h('button', { type: 'button', 'aria-pressed': String(s.limit === n), dataset: { limit: String(n) } }, `前 ${n} 张`);
    b.addEventListener('click', () => {
      s.limit = n;
      for (const x of seg.children) x.setAttribute('aria-pressed', String(x === b));
      saveSearchPrefs();
      paintToggle();
      scheduleRerun(0);
    });
    seg.append(b);
  }
  const range = h('input', { type: 'range', min: '0', max: '100', step: '1', value: String(s.minScore), id: 'min-score', 'aria-label': '最低相似度' });
  const numIn = h('input', { type: 'number', min: '0', max: '100', step: '1', value: String(s.minScore), 'aria-label': '最低相似度数值' });
  const setScore = (v, rerun) => {
    v = Math.max(0, Math.min(100, Math.round(Number(v))));
    if (!Number.isFinite(v)) return;
    s.minScore = v;
    range.value = String(v);
    numIn.value = String(v);
    saveSearchPrefs();
    paintToggle();
    if (rerun) scheduleRerun(250);
  };
  range.addEventListener('input', () => { numIn.value = range.value; });
  range.addEventListener('change', () => setScore(range.value, true));
  numIn.addEventListener('change', () => setScore(numIn.value, true));
  const scope = createScopePicker({
    value: s.scope,
    label: s.scopeLabel,
    onChange: (id, lbl) => { s.scope = id; s.scopeLabel = lbl; scheduleRerun(0); },
  });
  const variants = h('input', { type: 'checkbox', role: 'switch', id: 'variants', checked: s.variants });
  variants.addEventListener('change', () => { s.variants = variants.checked; saveSearchPrefs(); paintToggle(); scheduleRerun(0); });
  // On a phone the settings fold into one row once a picture is in, so that the results come up.
  const optionsToggle = h('button.btn.options-toggle', { type: 'button', 'aria-expanded': 'true', 'aria-controls': 'search-options' });
  const paintToggle = () => {
    optionsToggle.replaceChildren(icon('settings', 16), h('span', `搜索设置 · 前 ${s.limit} 张 · ≥ ${s.minScore}%${s.variants ? ' · 含镜像/旋转' : ''}`), icon(options.classList.contains('collapsed') ? 'chevron-down' : 'chevron-up', 16));
    optionsToggle.setAttribute('aria-expanded', String(!options.classList.contains('collapsed')));
  };
  optionsToggle.addEventListener('click', () => { options.classList.toggle('collapsed'); paintToggle(); });
  const options = h('section.options', { 'aria-label': '搜索设置', id: 'search-options' },
    optionsToggle,
    h('div.opt-row', h('span.field-label', '结果数量'), seg),
    h('div.opt-row', h('label.field-label', { for: 'min-score' }, '最低相似度', h('span.muted.small', '0–100')), h('div.score-ctl', range, numIn, h('span.muted', '%'))),
    h('div.opt-row', h('label.field-label', { for: 'scope-btn' }, '范围'), scope.el),
    h('label.switch', { for: 'variants' }, variants, h('span.track'), h('span', '同时查找镜像/旋转')));
  paintToggle();

  // ---- history ----
  const historyList = h('div.history-list', { role: 'list' });
  const clearBtn = h('button.btn.ghost.small', { type: 'button' }, '清空');
  const historyRow = h('section.history-row', { 'aria-label': '最近搜索', hidden: true },
    h('span.label', icon('history', 16), '最近搜索'), historyList, clearBtn);
  clearBtn.addEventListener('click', async () => { await clearHistory(); paintHistory(); toast('已清空搜索记录', 'ok'); });

  // ---- results ----
  const banners = h('div.results-banners');
  const meta = h('div.meta', { 'aria-live': 'polite' });
  const resultsHead = h('div.results-head', { hidden: true }, meta);
  const grid = h('div.grid', { role: 'list', 'aria-label': '搜索结果' });
  const emptyBox = h('div');

  const el = h('section.view', { 'aria-label': '找图' },
    h('div.view-head', h('h1', '找图')),
    h('div.search-top', dropzone, options),
    historyRow, banners, resultsHead, grid, emptyBox);

  // ---- drag overlay, paste ----
  const overlay = h('div.drag-overlay', { hidden: true }, h('div', icon('image-search', 28), '松开鼠标，用这张图片找图'));
  document.body.append(overlay);
  let dragDepth = 0;
  const hasFiles = (e) => e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  document.addEventListener('dragenter', (e) => { if (!hasFiles(e)) return; e.preventDefault(); dragDepth++; overlay.hidden = false; });
  document.addEventListener('dragover', (e) => { if (!hasFiles(e)) return; e.preventDefault(); e.dataTransfer.dropEffect = 'copy'; });
  document.addEventListener('dragleave', (e) => { if (!hasFiles(e)) return; dragDepth = Math.max(0, dragDepth - 1); if (!dragDepth) overlay.hidden = true; });
  document.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    dragDepth = 0;
    overlay.hidden = true;
    performance.mark('zuno:drop');
    const f = Array.from(e.dataTransfer.files || []).find(isImageFile);
    if (!f) { toast('请拖入图片文件', 'warn'); return; }
    goSearch(f);
  });
  document.addEventListener('paste', (e) => {
    const items = Array.from((e.clipboardData && e.clipboardData.items) || []);
    const item = items.find((it) => it.kind === 'file' && String(it.type).startsWith('image/'));
    if (!item) return;
    const f = item.getAsFile();
    if (!f) return;
    e.preventDefault();
    performance.mark('zuno:drop');
    const ext = (f.type.split('/')[1] || 'png').replace('jpeg', 'jpg');
    const named = !f.name || /^image\.\w+$/.test(f.name) ? new File([f], `粘贴的图片.${ext}`, { type: f.type }) : f;
    goSearch(named);
  });

  function goSearch(f) {
    if (!location.hash.startsWith('#/search') && location.hash !== '' && location.hash !== '#/') location.hash = '#/search';
    startSearch(f);
  }

  function scheduleRerun(ms) {
    clearTimeout(rerunTimer);
    if (!store.query) return;
    rerunTimer = setTimeout(() => runSearch(store.query.file, { record: false }), ms);
  }

  function paintQuery(q, answer) {
    clear(dropzone);
    dropzone.classList.add('has-query');
    const dims = answer && answer.query ? `${answer.query.width} × ${answer.query.height}` : '';
    const dimsSpan = h('span', dims);
    const img = h('img', { alt: `查询图片：${q.name}`, decoding: 'async', width: '200', height: '160' });
    img.addEventListener('load', () => { if (!dims && !q.previewUrl && img.naturalWidth) dimsSpan.textContent = `${img.naturalWidth} × ${img.naturalHeight}`; }, { once: true });
    const qimg = h('div.qimg', img);
    if (q.displayUrl) img.src = q.displayUrl;
    else {
      img.hidden = true;
      const wait = h('span.spinner', { role: 'status', 'aria-label': '正在生成预览' });
      qimg.append(wait);
      q.previewReady.then((url) => {
        wait.remove();
        if (url) { img.src = url; img.hidden = false; } else qimg.append(h('span.qfallback', icon('image', 28), h('span', '无法预览')));
      });
    }
    const rerun = h('button.btn', { type: 'button' }, icon('sync', 16), '重新搜索');
    rerun.addEventListener('click', () => runSearch(q.file, { record: false }));
    const other = h('button.btn', { type: 'button' }, icon('upload', 16), '换一张');
    other.addEventListener('click', () => fileInput.click());
    dropzone.append(h('div.query-preview',
      qimg,
      h('div.qinfo',
        h('div.qname', { title: q.name }, q.name),
        h('div.muted', dimsSpan, dims || q.size ? ' · ' : '', bytes(q.size)),
        answer && answer.query && answer.query.region_count ? h('div.muted.small', `长图已分成 ${answer.query.region_count} 段一起比对`) : null,
        h('div.qactions', rerun, other),
        h('div.hint', '拖入或粘贴另一张图片可直接换图')),
    ), fileInput);
  }

  function emptyIndexBox() {
    const admin = isAdmin();
    return h('div.empty', icon('folder', 44),
      h('strong', '索引里还没有图片'),
      h('span', admin ? '先在「素材库」添加设计素材所在的文件夹，再点「更新索引」；完成后就能找图了。' : '管理员添加素材库并更新索引后，就能在这里找图了。'),
      h('div.row.center', h('a.btn.primary', { href: '#/library' }, icon('folder', 16), admin ? '去素材库' : '查看素材库')));
  }

  function skeleton(n) {
    clear(grid);
    const count = Math.min(n, 12);
    for (let i = 0; i < count; i++) {
      grid.append(h('div.rcard.sk', { 'aria-hidden': 'true' }, h('div.thumb.skeleton'), h('div.line.skeleton'), h('div.line.short.skeleton')));
    }
  }

  function startSearch(file) {
    if (!isImageFile(file)) { toast('请选择图片文件', 'warn'); return; }
    clearTimeout(rerunTimer); // a new picture runs with the current settings anyway
    const old = store.query;
    if (old) { URL.revokeObjectURL(old.url); if (old.previewUrl) URL.revokeObjectURL(old.previewUrl); }
    if (!store.query) { options.classList.add('collapsed'); paintToggle(); }
    const q = { file, url: URL.createObjectURL(file), name: file.name || '查询图片', size: file.size, previewUrl: '', previewBlob: null };
    if (browserCanDraw(file)) {
      q.displayUrl = q.url;
      q.previewReady = Promise.resolve(q.url);
    } else {
      // PSD, TIFF, HEIC, AI…: the server draws a small JPEG of it, beside the search.
      q.displayUrl = '';
      q.previewReady = queryPreview(file).then((blob) => {
        if (!blob) return '';
        q.previewBlob = blob;
        q.previewUrl = URL.createObjectURL(blob);
        q.displayUrl = q.previewUrl;
        return q.previewUrl;
      });
    }
    store.query = q;
    runSearch(file, { record: true });
  }

  async function queryPreview(file) {
    const form = new FormData();
    form.append('image', file, file.name || 'query');
    try {
      const res = await fetch('/api/query-preview', { method: 'POST', body: form, credentials: 'same-origin' });
      if (!res.ok) return null;
      return await res.blob();
    } catch { return null; }
  }

  async function runSearch(file, { record }) {
    const mySeq = ++seq;
    if (abort) abort.abort();
    abort = new AbortController();
    const q = store.query;
    paintQuery(q, null);
    clear(banners);
    clear(emptyBox);
    resultsHead.hidden = false;
    meta.replaceChildren(h('span.spinner'), ' 正在找图…');
    skeleton(s.limit);
    const form = new FormData();
    form.append('image', file, q.name);
    form.append('limit', String(s.limit));
    form.append('min_score', String(s.minScore));
    form.append('folder', s.scope || '');
    if (s.variants) form.append('variants', '1');
    performance.mark('zuno:search-sent');
    let answer;
    try {
      answer = await upload('/api/search', form, { signal: abort.signal });
    } catch (e) {
      if (e && e.name === 'AbortError') return;
      if (mySeq !== seq) return;
      clear(grid);
      resultsHead.hidden = true;
      const msg = e instanceof ApiError ? e.message : '搜索失败，请重试';
      const noLibrary = e instanceof ApiError && e.status === 400 && msg.includes('素材库');
      banners.append(h('div.banner.error', { role: 'alert' }, icon('alert', 16), h('span', msg),
        noLibrary ? h('a.inline-link.push', { href: '#/library' }, isAdmin() ? '去「素材库」' : '查看素材库') : null));
      if (e instanceof ApiError && e.message.includes('搜索范围已失效')) {
        scope.set('', '全部素材');
        s.scope = '';
        s.scopeLabel = '全部素材';
        scope.invalidate();
      }
      return;
    }
    if (mySeq !== seq) return;
    performance.mark('zuno:search-received');
    if (!(answer.results || []).length) {
      try {
        // The count may still be in the making right after the folders changed: ask a few times.
        for (let i = 0; i < 8; i++) {
          const st = await get('/api/stats');
          if (st.indexed_count !== null && st.indexed_count !== undefined) { answer.index_empty = st.indexed_count === 0; break; }
          await new Promise((res) => setTimeout(res, 250));
          if (mySeq !== seq) return;
        }
      } catch { /* the usual empty answer then */ }
      if (mySeq !== seq) return;
    }
    store.lastResults = answer.results || [];
    paintQuery(q, answer);
    const firstPaint = paintResults(answer);
    performance.mark('zuno:results-rendered');
    // On a phone the drop zone and settings fill the first screen: bring the results up.
    if ((answer.results || []).length && window.matchMedia('(max-width: 719px)').matches) {
      firstPaint.then(() => { if (mySeq === seq) resultsHead.scrollIntoView({ block: 'start', behavior: 'instant' }); });
    }
    if (record) {
      // Kept when the page is idle, so that it never competes with painting the results.
      const settings = { limit: s.limit, minScore: s.minScore, scope: s.scope, scopeLabel: s.scopeLabel, variants: s.variants };
      const save = () => q.previewReady.then(() => addHistory({ name: q.name, size: q.size, type: file.type, blob: file, thumbSource: q.previewBlob, settings })).then(paintHistory);
      // After the first thumbnail is on screen (or soon, when there is none).
      Promise.race([firstPaint, new Promise((r) => setTimeout(r, 2000))]).then(() => setTimeout(save, 50));
    }
  }

  /** Builds the grid; resolves once the first thumbnail is painted (at once when empty). */
  function paintResults(answer) {
    let painted;
    const firstPaint = new Promise((r) => { painted = r; });
    clear(banners);
    clear(grid);
    clear(emptyBox);
    if (answer.warning) banners.append(h('div.banner', { role: 'status' }, icon('alert', 16), h('span', answer.warning)));
    else if ((answer.missing_roots || []).length) banners.append(h('div.banner', { role: 'status' }, icon('alert', 16), h('span', `这些素材库当前不可用：${answer.missing_roots.join('；')}`)));
    if (answer.index_running) {
      banners.append(h('div.banner', { role: 'status' }, icon('sync', 16), h('span', '索引正在更新，结果可能还不完整；更新完成后可以点「重新搜索」。'), h('a', { href: '#/status', style: { marginLeft: 'auto' } }, '查看进度')));
    }
    const results = answer.results || [];
    const scopeText = answer.scope && answer.scope.label && answer.scope.label !== '全部素材' ? ` · ${answer.scope.label}` : '';
    meta.textContent = `找到 ${num(results.length)} 张 · ${num(answer.search_ms)} ms${scopeText}`;
    if (!results.length) {
      resultsHead.hidden = true;
      if (answer.index_empty) {
        emptyBox.append(emptyIndexBox());
        painted();
        return firstPaint;
      }
      const minScore = Number(answer.min_score ?? s.minScore);
      const actions = h('div.row.center');
      if (minScore > 60) {
        actions.append(h('button.btn.primary', { type: 'button', onclick: () => { setScore(60, false); scheduleRerun(0); } }, '降到 60% 再找'));
      } else if (minScore > 0) {
        actions.append(h('button.btn.primary', { type: 'button', onclick: () => { setScore(Math.max(0, minScore - 20), false); scheduleRerun(0); } }, `降到 ${Math.max(0, minScore - 20)}% 再找`));
      }
      if (s.scope) {
        actions.append(h('button.btn', { type: 'button', onclick: () => { scope.set('', '全部素材'); s.scope = ''; s.scopeLabel = '全部素材'; scheduleRerun(0); } }, '在全部素材里找'));
      }
      emptyBox.append(h('div.empty', icon('search', 44),
        h('strong', `没有找到相似度 ≥ ${num(minScore)}% 的图片`),
        h('span', s.scope ? '可以降低最低相似度，或把范围扩大到全部素材。' : '可以降低最低相似度再试；如果刚添加了素材库，请先到「素材库」更新索引。'),
        actions));
      painted();
      return firstPaint;
    }
    let firstPainted = false;
    const entries = results.map((r) => ({ ...r, place: null, places: [], hits: [r] }));
    store.lastResults = entries;
    const cards = new Map();
    entries.forEach((entry, i) => {
      const card = resultCard(entry, i);
      cards.set(entry, card);
      const img = card.el.querySelector('img');
      if (!firstPainted) {
        img.addEventListener('load', () => {
          if (firstPainted) return;
          firstPainted = true;
          requestAnimationFrame(() => setTimeout(() => { performance.mark('zuno:first-thumb'); painted(); }, 0));
        }, { once: true });
        img.addEventListener('error', () => painted(), { once: true });
      }
      grid.append(card.el);
    });
    // Folders, dates and identical copies follow once the first thumbnail is on screen, so that
    // their look-up never competes with it.
    const mySeq = seq;
    firstPaint.then(() => (mySeq === seq ? fetchPlaces(results) : null)).then((places) => {
      if (!places) return;
      if (mySeq !== seq) return;
      const groups = groupCopies(results, places);
      const kept = [];
      for (const g of groups) {
        const entry = entries.find((e) => e.id === g.id);
        Object.assign(entry, { place: g.place, places: g.places, hits: g.hits });
        kept.push(entry);
        for (const other of g.hits.slice(1)) {
          const dup = entries.find((e) => e.id === other.id);
          const c = dup && cards.get(dup);
          if (c) c.el.remove();
        }
        cards.get(entry).update();
      }
      store.lastResults = kept;
      const merged = results.length - kept.length;
      meta.textContent = `找到 ${num(kept.length)} 张 · ${num(answer.search_ms)} ms${scopeText}${merged ? ` · 已合并 ${num(merged)} 个相同副本` : ''}`;
    }).catch(() => { /* folders stay as the full paths show them */ });
    return firstPaint;
  }

  function resultCard(r, i) {
    const score = Number(r.score);
    const badges = h('div.badges', h(`span.badge.score${score >= 95 ? '.high' : ''}`, `${score.toFixed(1)}%`));
    for (const b of matchBadges(r)) badges.append(h(`span.badge.${b.cls}`, b.text));
    const img = h('img', {
      src: `/api/thumb?id=${encodeURIComponent(r.id)}`, alt: '', width: '420', height: '360',
      loading: i < EAGER_THUMBS ? 'eager' : 'lazy', decoding: 'async',
    });
    img.addEventListener('error', () => { img.hidden = true; thumb.classList.add('no-thumb'); }, { once: true });
    if (i < 4) img.setAttribute('fetchpriority', 'high');
    // The name read out starts with the badges' visible texts, so that it can be said as seen.
    const badgeText = Array.from(badges.children).map((b) => b.textContent).join(' ');
    const thumb = h('button.thumb', { type: 'button', 'aria-label': `${badgeText} 查看大图：${r.name}` }, img, badges, h('span.no-thumb-text', { 'aria-hidden': 'true' }, icon('image', 28), '暂无缩略图'));
    thumb.addEventListener('click', () => openLightbox(Math.max(0, store.lastResults.indexOf(r))));
    const folder = h('div.folder', { title: fullFolder(r.path) }, icon('folder', 14), h('span', middleShorten(fullFolder(r.path), 34)));
    const dims = r.width && r.height ? `${r.width} × ${r.height}` : '';
    const sub = h('div.sub');
    const copies = h('div.copies');
    const actions = h('div.actions');
    function paintActions() {
      clear(actions);
      const paths = resultPaths(r);
      paths.forEach((p, k) => {
        const b = h('button.icon-btn.with-label', { type: 'button', title: `复制${p.label}：${p.value}`, 'aria-label': `复制${k === 0 ? '路径' : p.short}`, onclick: () => copyText(p.value) },
          icon('copy', 14), h('span', k === 0 ? '复制路径' : p.short));
        actions.append(b);
      });
      if (isLocalPage()) actions.append(iconButton('folder', '打开所在文件夹', { onclick: () => openFolder(r.path) }, { size: 16 }));
    }
    function paintSub() {
      const date = r.place ? dateOnly(r.place.mtime) : '';
      sub.textContent = [dims, r.file_size_label || bytes(r.file_size), date].filter(Boolean).join(' · ');
    }
    function update() {
      if (r.place && r.place.root !== undefined) {
        const text = folderText(r.place);
        folder.querySelector('span').textContent = middleShorten(text, 34);
        folder.title = fullFolder(r.path);
      }
      paintSub();
      clear(copies);
      if (r.places.length > 1) {
        const list = h('ul.place-list', { hidden: true });
        for (const c of r.places) {
          list.append(h('li', h('span.pl', { title: c.path }, middleShorten(folderText(c) || fullFolder(c.path), 30)),
            h('button.icon-btn', { type: 'button', title: `复制：${c.mac_path || c.path}`, 'aria-label': `复制 ${folderText(c)} 的路径`, onclick: () => copyText(c.mac_path || c.path) }, icon('copy', 14))));
        }
        const toggle = h('button.chip.places-btn', { type: 'button', 'aria-expanded': 'false' }, icon('batch', 12), `${r.places.length} 处`);
        toggle.addEventListener('click', () => {
          list.hidden = !list.hidden;
          toggle.setAttribute('aria-expanded', String(!list.hidden));
        });
        copies.append(toggle, list);
      }
    }
    paintActions();
    paintSub();
    const el = h('article.rcard', { role: 'listitem' }, thumb,
      h('div.body',
        h('div.info', h('div.name', { title: r.path }, r.name), folder, sub, copies),
        actions));
    return { el, update };
  }

  async function openLightbox(index) {
    if (!lightbox) {
      const mod = await import('./lightbox.js');
      lightbox = mod;
    }
    lightbox.openLightbox(store.lastResults, index, store.query);
  }

  let historyUrls = [];
  async function paintHistory() {
    const items = await listHistory();
    for (const u of historyUrls) URL.revokeObjectURL(u);
    historyUrls = [];
    clear(historyList);
    historyRow.hidden = !items.length;
    for (const it of items) {
      const url = it.thumb ? URL.createObjectURL(it.thumb) : '';
      if (url) historyUrls.push(url);
      const st = it.settings || {};
      const label = `再次搜索 ${it.name}（前 ${st.limit || s.limit} 张，最低 ${st.minScore ?? s.minScore}%${st.scopeLabel && st.scope ? `，${st.scopeLabel}` : ''}${st.variants ? '，含镜像/旋转' : ''}）`;
      const b = h('button.history-item', { type: 'button', role: 'listitem', title: label, 'aria-label': label }, url ? h('img', { src: url, alt: '', width: '48', height: '48' }) : icon('image', 20));
      b.addEventListener('click', () => {
        if ([10, 20, 50, 100].includes(st.limit)) {
          s.limit = st.limit;
          for (const x of seg.children) x.setAttribute('aria-pressed', String(x.dataset.limit === String(st.limit)));
        }
        if (Number.isFinite(st.minScore)) setScore(st.minScore, false);
        if (typeof st.scope === 'string') { s.scope = st.scope; s.scopeLabel = st.scopeLabel || '全部素材'; scope.set(s.scope, s.scopeLabel); }
        s.variants = !!st.variants;
        variants.checked = s.variants;
        saveSearchPrefs();
        const file = new File([it.blob], it.name, { type: it.type || it.blob.type });
        startSearch(file);
      });
      historyList.append(b);
    }
  }
  paintHistory();

  return {
    el,
    show() {
      store.emit('search-shown');
    },
  };
}
