// The large view: the preview fitted, zoom (wheel/pinch, buttons, 1:1 with the original file),
// ←/→ between results, Esc closes; the matched band or crop box outlined with the rest dimmed and
// scrolled into view; compare with the query side by side or over each other with a divider, the
// query laid exactly over the matched part.
import { h, clear, iconButton } from './dom.js';
import { icon } from './icons.js';
import { copyText } from './clipboard.js';
import { bytes, dateTime } from './format.js';
import { isLocalPage } from './store.js';
import { resultPaths, openFolder, VARIANT_LABELS, matchBadges } from './search.js';
import { folderText, fullFolder } from './places.js';

/** The matched part of a hit in its own pixels: a crop box, a long page's band, or nothing. */
export function matchBox(r) {
  const c = r.crop_box;
  if (c && c.width > 0 && c.height > 0) return { x: Number(c.x) || 0, y: Number(c.y) || 0, w: Number(c.width), h: Number(c.height), kind: 'crop' };
  if (r.match_type === 'region' && r.region_height > 0 && r.height > 0) return { x: 0, y: Number(r.region_y) || 0, w: Number(r.width), h: Number(r.region_height), kind: 'region' };
  return null;
}

const previewSrc = (r) => `/api/preview?id=${encodeURIComponent(r.id)}`;
const originalSrc = (r) => `/api/original?id=${encodeURIComponent(r.id)}`;

let current = null;

export function openLightbox(results, index, query) {
  if (current) current.close();
  current = createLightbox(results, index, query);
}

function createLightbox(results, startIndex, query) {
  let index = startIndex;
  let zoom = 1; // relative to the fitted size
  let natural = { w: 0, h: 0 };
  let fitScale = 1;
  let mode = 'view'; // 'view' | 'side' | 'overlay'
  const previousFocus = document.activeElement;

  const stage = h('div.lb-stage', { tabindex: '-1' });
  const canvas = h('div.lb-canvas');
  const img = h('img', { alt: '', decoding: 'async', draggable: 'false' });
  const band = h('div.lb-band', { hidden: true }, h('span'));
  let source = ''; // 'preview' | 'original'
  let previewW = 0; // natural width of the loaded preview
  let box = null;
  const loading = h('div.lb-loading', h('span.spinner', { style: { width: '28px', height: '28px', borderWidth: '3px' } }));
  canvas.append(img, band);
  const zoomText = h('span.lb-zoom', '100%');
  const btnFit = iconButton('expand', '适应窗口', { onclick: () => setZoom(1) });
  const btnOne = iconButton('image', '原始大小 1:1', { onclick: () => { useOriginal(); setZoom(fitScale ? 1 / fitScale : 1); } });
  const btnIn = iconButton('zoom-in', '放大', { onclick: () => setZoom(zoom * 1.25) });
  const btnOut = iconButton('zoom-out', '缩小', { onclick: () => setZoom(zoom / 1.25) });
  const tools = h('div.lb-tools', { role: 'toolbar', 'aria-label': '缩放' }, btnOut, zoomText, btnIn, btnFit, btnOne);
  const compareHost = h('div.compare', { hidden: true });
  stage.append(canvas, loading, compareHost);

  const prev = h('button.lb-nav.prev', { type: 'button', 'aria-label': '上一张' }, icon('chevron-left', 22));
  const next = h('button.lb-nav.next', { type: 'button', 'aria-label': '下一张' }, icon('chevron-right', 22));
  prev.addEventListener('click', () => go(-1));
  next.addEventListener('click', () => go(1));

  const panel = h('aside.lb-panel', { 'aria-label': '图片信息' });
  const root = h('div.lightbox', { role: 'dialog', 'aria-modal': 'true', 'aria-label': '大图' }, stage, tools, panel, prev, next);
  document.body.append(root);
  document.body.style.overflow = 'hidden';

  function fit() {
    if (!natural.w) return;
    const sw = stage.clientWidth - 48;
    const sh = stage.clientHeight - 48;
    const tall = natural.h / natural.w > 2.2;
    // A tall page with a matched part is shown at the stage width (at most its own), so that the
    // part can be read; it comes from the original file, so it stays sharp.
    fitScale = tall && box ? Math.min(sw, 760, natural.w) / natural.w : Math.min(sw / natural.w, sh / natural.h, 1);
    if (!Number.isFinite(fitScale) || fitScale <= 0) fitScale = 1;
    layout();
  }

  function layout() {
    const w = Math.max(1, Math.round(natural.w * fitScale * zoom));
    const hgt = Math.max(1, Math.round(natural.h * fitScale * zoom));
    canvas.style.width = `${w}px`;
    canvas.style.height = `${hgt}px`;
    stage.classList.toggle('scroll', hgt > stage.clientHeight - 24);
    zoomText.textContent = `${Math.round(fitScale * zoom * 100)}%`;
    // Beyond what the preview holds, the original file takes over.
    if (source === 'preview' && previewW && w > previewW * 1.05) useOriginal();
  }

  function useOriginal() {
    const r = results[index];
    if (!r || source === 'original') return;
    source = 'original';
    root.dataset.source = 'original';
    img.src = originalSrc(r);
  }

  function setZoom(z) {
    const before = { x: stage.scrollLeft + stage.clientWidth / 2, y: stage.scrollTop + stage.clientHeight / 2, z: zoom };
    zoom = Math.max(0.1, Math.min(z, 8 / Math.max(fitScale, 0.01)));
    layout();
    const k = zoom / before.z;
    stage.scrollLeft = before.x * k - stage.clientWidth / 2;
    stage.scrollTop = before.y * k - stage.clientHeight / 2;
  }

  stage.addEventListener('wheel', (e) => {
    if (mode !== 'view') return;
    if (!(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    setZoom(zoom * Math.exp(-e.deltaY * 0.0025));
  }, { passive: false });

  // Two-finger pinch on touch screens.
  let pinch = null;
  stage.addEventListener('touchstart', (e) => {
    if (e.touches.length === 2) {
      const [a, b] = e.touches;
      pinch = { d: Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY), z: zoom };
    }
  }, { passive: true });
  stage.addEventListener('touchmove', (e) => {
    if (pinch && e.touches.length === 2) {
      const [a, b] = e.touches;
      const d = Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
      setZoom(pinch.z * (d / pinch.d));
    }
  }, { passive: true });
  stage.addEventListener('touchend', () => { pinch = null; });

  // The matched part outlined, the rest of the picture dimmed; its own colours are left alone.
  function showBand(r) {
    if (!box || !natural.w || !natural.h) { band.hidden = true; canvas.classList.remove('marked'); return; }
    const left = Math.max(0, Math.min(100, (box.x / natural.w) * 100));
    const top = Math.max(0, Math.min(100, (box.y / natural.h) * 100));
    band.style.left = `${left}%`;
    band.style.top = `${top}%`;
    band.style.width = `${Math.max(0.5, Math.min(100 - left, (box.w / natural.w) * 100))}%`;
    band.style.height = `${Math.max(0.5, Math.min(100 - top, (box.h / natural.h) * 100))}%`;
    band.querySelector('span').textContent = matchBadges(r)[0] ? matchBadges(r)[0].text : '局部命中';
    band.hidden = false;
    canvas.classList.add('marked');
  }

  function scrollBandIntoView() {
    if (band.hidden) return;
    const bandTop = band.offsetTop + canvas.offsetTop;
    const target = bandTop - Math.max(24, (stage.clientHeight - band.offsetHeight) / 2);
    stage.scrollTop = Math.max(0, target);
  }

  function paintPanel(r) {
    clear(panel);
    const close = iconButton('x', '关闭（Esc）', { class: 'close', onclick: () => api.close() });
    const dl = h('dl.kv',
      h('dt', '相似度'), h('dd', `${Number(r.score).toFixed(1)}%`),
      h('dt', '尺寸'), h('dd', r.width && r.height ? `${r.width} × ${r.height}` : '—'),
      h('dt', '大小'), h('dd', r.file_size_label || bytes(r.file_size)));
    if (r.place && r.place.mtime) dl.append(h('dt', '日期'), h('dd', dateTime(r.place.mtime)));
    dl.append(h('dt', '文件夹'), h('dd.mono', r.place && r.place.root !== undefined ? `${folderText(r.place)}` : fullFolder(r.path)));
    if (box) dl.append(h('dt', '命中'), h('dd', matchBadges(r)[0].text));
    if (r.query_variant && VARIANT_LABELS[r.query_variant]) dl.append(h('dt', '查找方式'), h('dd', `按查询图的${VARIANT_LABELS[r.query_variant]}找到`));
    else dl.append(h('dt', '查找方式'), h('dd', box ? (box.kind === 'crop' ? '查询图与结果的一部分相同' : '查询图与长图的一段相同') : '整张图片比对'));
    if (r.query_match_type === 'region' && r.query_region_label) dl.append(h('dt', '查询图'), h('dd', `查询图的${r.query_region_label.replace('局部命中 ', '')}部分`));
    const paths = h('div.path-list');
    for (const p of resultPaths(r)) {
      const acts = h('div.acts', h('button.btn.small', { type: 'button', onclick: () => copyText(p.value) }, icon('copy', 14), `复制${p.label}`));
      paths.append(h('div.path-item', h('div.os', p.label), h('div.mono', p.value), acts));
    }
    const others = (r.places || []).filter((c) => c.id !== r.id);
    if (others.length) {
      paths.append(h('h3', `相同副本 · 共 ${r.places.length} 处`));
      for (const c of others) {
        paths.append(h('div.path-item', h('div.os', folderText(c)), h('div.mono', c.mac_path || c.path),
          h('div.acts', h('button.btn.small', { type: 'button', onclick: () => copyText(c.mac_path || c.path) }, icon('copy', 14), '复制路径'))));
      }
    }
    const buttons = h('div.row');
    if (isLocalPage()) buttons.append(h('button.btn', { type: 'button', onclick: () => openFolder(r.path) }, icon('folder', 16), '打开所在文件夹'));
    if (query && (query.displayUrl || query.previewReady)) {
      buttons.append(h('button.btn', { type: 'button', 'aria-pressed': String(mode !== 'view'), onclick: () => setMode(mode === 'view' ? 'side' : 'view') }, icon('compare', 16), mode === 'view' ? '与查询图对比' : '返回大图'));
    }
    panel.append(close, h('h2', r.name), h('div.muted.small', `${index + 1} / ${results.length}`), dl, buttons, h('h3', '文件位置'), paths);
  }

  function load() {
    const r = results[index];
    if (!r) return;
    // Geometry is in the file's own pixels whichever picture is shown (preview or original).
    natural = { w: r.width || 0, h: r.height || 0 };
    box = matchBox(r);
    zoom = 1;
    loading.hidden = false;
    band.hidden = true;
    img.alt = r.name;
    let first = true;
    previewW = 0;
    img.onload = () => {
      loading.hidden = true;
      if (source === 'preview') previewW = img.naturalWidth;
      if (!natural.w || !natural.h) natural = { w: img.naturalWidth, h: img.naturalHeight };
      if (!first) return;
      first = false;
      fit();
      showBand(r);
      stage.scrollTop = 0;
      requestAnimationFrame(scrollBandIntoView);
      root.dataset.loaded = String(r.id);
    };
    img.onerror = () => {
      loading.hidden = true;
      // The original may be refused (changed since the index run): the preview stands in.
      if (source === 'original') { source = 'preview'; img.src = previewSrc(r); }
    };
    if (natural.w && natural.h) fit();
    // Matched parts of a page are shown from the original, sharp; the rest starts from the preview.
    source = box ? 'original' : 'preview';
    root.dataset.source = source;
    img.src = box ? originalSrc(r) : previewSrc(r);
    prev.disabled = index <= 0;
    next.disabled = index >= results.length - 1;
    prev.hidden = results.length < 2;
    next.hidden = results.length < 2;
    paintPanel(r);
    if (mode !== 'view') paintCompare();
  }

  function go(step) {
    const n = index + step;
    if (n < 0 || n >= results.length) return;
    index = n;
    load();
  }

  function setMode(m) {
    mode = m;
    const compare = m !== 'view';
    compareHost.hidden = !compare;
    root.classList.toggle('comparing', compare);
    canvas.hidden = compare;
    tools.hidden = compare;
    if (compare) paintCompare();
    paintPanel(results[index]);
  }

  function paintCompare() {
    const r = results[index];
    clear(compareHost);
    const seg = h('div.segmented', { role: 'group', 'aria-label': '对比方式' },
      h('button', { type: 'button', 'aria-pressed': String(mode === 'side'), onclick: () => setMode('side') }, '并排'),
      h('button', { type: 'button', 'aria-pressed': String(mode === 'overlay'), onclick: () => setMode('overlay') }, '叠加'));
    compareHost.append(h('div.compare-bar', seg));
    const b = matchBox(r);
    const hitSrc = b ? originalSrc(r) : previewSrc(r);
    const queryImg = (cls, alt) => {
      const q = h(cls, { alt });
      if (query.displayUrl) q.src = query.displayUrl;
      else query.previewReady.then((url) => { if (url) q.src = url; });
      return q;
    };
    const body = h('div.compare-body');
    compareHost.append(body);
    if (mode === 'side') {
      body.append(
        h('div.compare-side', queryImg('img', '查询图片'), h('span.cap', `查询图：${query.name}`)),
        h('div.compare-side', h('img', { src: hitSrc, alt: r.name }), h('span.cap', `结果：${r.name} · ${Number(r.score).toFixed(1)}%`)));
      return;
    }
    // Overlay: the frame has the shape of the matched part (or of the whole hit) in the hit's own
    // pixels; the hit is placed so that exactly that part fills the frame and the query fills it too.
    const W = Number(r.width) || 1;
    const H = Number(r.height) || 1;
    const part = b || { x: 0, y: 0, w: W, h: H };
    const slider = h('input', { type: 'range', min: '0', max: '100', value: '50', 'aria-label': '对比分界线位置' });
    const hitImg = h('img.hit', { src: hitSrc, alt: r.name });
    const top = queryImg('img.top', '查询图片');
    const wrap = h('div.overlay-wrap', hitImg, top, h('div.divider'), slider);
    const cap = h('span.cap', '左侧：查询图 · 右侧：结果，拖动分界线对比');
    body.append(h('div.compare-side.overlay', wrap, cap));
    const place = () => {
      const aw = Math.max(40, body.clientWidth - 48);
      const ah = Math.max(40, body.clientHeight - 40);
      // Never above 1:1, so that at full size the two line up pixel for pixel.
      const k = Math.min(aw / part.w, ah / part.h, 1);
      const fw = Math.max(1, Math.round(part.w * k));
      const fh = Math.max(1, Math.round(part.h * k));
      const kx = fw / part.w;
      const ky = fh / part.h;
      wrap.style.width = `${fw}px`;
      wrap.style.height = `${fh}px`;
      Object.assign(hitImg.style, { width: `${W * kx}px`, height: `${H * ky}px`, left: `${-part.x * kx}px`, top: `${-part.y * ky}px` });
      wrap.dataset.scale = String(kx);
    };
    slider.addEventListener('input', () => wrap.style.setProperty('--split', `${slider.value}%`));
    requestAnimationFrame(place);
    relayoutCompare = place;
  }

  function onKey(e) {
    if (e.key === 'Escape') { e.preventDefault(); api.close(); }
    else if (e.key === 'ArrowLeft') { e.preventDefault(); go(-1); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); go(1); }
    else if ((e.key === '+' || e.key === '=') && mode === 'view') setZoom(zoom * 1.25);
    else if (e.key === '-' && mode === 'view') setZoom(zoom / 1.25);
    else if (e.key === 'Tab') {
      const f = Array.from(root.querySelectorAll('button:not([disabled]):not([hidden]), input, [tabindex="0"]')).filter((x) => x.offsetParent !== null);
      if (!f.length) return;
      const first = f[0];
      const last = f[f.length - 1];
      if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
    }
  }
  document.addEventListener('keydown', onKey, true);
  let relayoutCompare = null;
  const onResize = () => { fit(); if (mode === 'overlay' && relayoutCompare) relayoutCompare(); };
  window.addEventListener('resize', onResize);

  const api = {
    close() {
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', onResize);
      root.remove();
      document.body.style.overflow = '';
      if (current === api) current = null;
      if (previousFocus && previousFocus.focus) previousFocus.focus();
    },
  };
  load();
  panel.querySelector('.close').focus();
  return api;
}
