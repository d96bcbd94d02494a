// The large view: the preview fitted, zoom (wheel/pinch, buttons, 1:1), ←/→ between results, Esc
// closes; a region hit's band drawn over the picture and scrolled into view; compare with the
// query side by side or over each other with a divider.
import { h, clear, iconButton } from './dom.js';
import { icon } from './icons.js';
import { copyText } from './clipboard.js';
import { bytes } from './format.js';
import { isLocalPage } from './store.js';
import { resultPaths, openFolder, VARIANT_LABELS } from './search.js';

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
  const loading = h('div.lb-loading', h('span.spinner', { style: { width: '28px', height: '28px', borderWidth: '3px' } }));
  canvas.append(img, band);
  const zoomText = h('span.lb-zoom', '100%');
  const btnFit = iconButton('expand', '适应窗口', { onclick: () => setZoom(1) });
  const btnOne = iconButton('image', '原始大小 1:1', { onclick: () => setZoom(fitScale ? 1 / fitScale : 1) });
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
    const r = results[index] || {};
    const tall = natural.h / natural.w > 2.2;
    // A tall page with a region hit is shown at the stage width, so the band is readable.
    // Previews of tall pages are small (1600 px on the long side): show them at the stage width
    // (at most the original width) so that the matched band can be read.
    fitScale = tall && r.match_type === 'region' ? Math.min(sw, 760, r.width || natural.w) / natural.w : Math.min(sw / natural.w, sh / natural.h, 1);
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

  function showBand(r) {
    if (r.match_type !== 'region' || !r.height || !(r.region_height > 0)) { band.hidden = true; return; }
    const top = Math.max(0, Math.min(100, (r.region_y / r.height) * 100));
    const hgt = Math.max(0.5, Math.min(100 - top, (r.region_height / r.height) * 100));
    band.style.top = `${top}%`;
    band.style.height = `${hgt}%`;
    band.querySelector('span').textContent = r.region_label || '局部命中';
    band.hidden = false;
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
    if (r.match_type === 'region') dl.append(h('dt', '命中'), h('dd', r.region_label || '局部命中'));
    if (r.query_variant && VARIANT_LABELS[r.query_variant]) dl.append(h('dt', '查找方式'), h('dd', `按查询图的${VARIANT_LABELS[r.query_variant]}找到`));
    if (r.query_match_type === 'region' && r.query_region_label) dl.append(h('dt', '查询图'), h('dd', `查询图的${r.query_region_label.replace('局部命中 ', '')}部分`));
    const paths = h('div.path-list');
    for (const p of resultPaths(r)) {
      const acts = h('div.acts', h('button.btn.small', { type: 'button', onclick: () => copyText(p.value) }, icon('copy', 14), p.copyLabel));
      paths.append(h('div.path-item', h('div.os', p.label), h('div.mono', p.value), acts));
    }
    const buttons = h('div.row');
    if (isLocalPage()) buttons.append(h('button.btn', { type: 'button', onclick: () => openFolder(r.path) }, icon('folder', 16), '打开所在文件夹'));
    if (query && query.url) {
      buttons.append(h('button.btn', { type: 'button', 'aria-pressed': String(mode !== 'view'), onclick: () => setMode(mode === 'view' ? 'side' : 'view') }, icon('compare', 16), mode === 'view' ? '与查询图对比' : '返回大图'));
    }
    panel.append(close, h('h2', r.name), h('div.muted.small', `${index + 1} / ${results.length}`), dl, buttons, h('h3', '文件位置'), paths);
  }

  function load() {
    const r = results[index];
    if (!r) return;
    natural = { w: r.width || 0, h: r.height || 0 };
    zoom = 1;
    loading.hidden = false;
    band.hidden = true;
    img.alt = r.name;
    img.onload = () => {
      loading.hidden = true;
      natural = { w: img.naturalWidth || natural.w, h: img.naturalHeight || natural.h };
      fit();
      showBand(r);
      stage.scrollTop = 0;
      requestAnimationFrame(scrollBandIntoView);
      root.dataset.loaded = String(r.id);
    };
    img.onerror = () => { loading.hidden = true; };
    if (r.width && r.height) { natural = { w: r.width, h: r.height }; fit(); }
    img.src = `/api/preview?id=${encodeURIComponent(r.id)}`;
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
    const hitSrc = `/api/preview?id=${encodeURIComponent(r.id)}`;
    if (mode === 'side') {
      compareHost.append(h('div.compare-body',
        h('div.compare-side', h('img', { src: query.url, alt: '查询图片' }), h('span.cap', `查询图：${query.name}`)),
        h('div.compare-side', h('img', { src: hitSrc, alt: r.name }), h('span.cap', `结果：${r.name} · ${Number(r.score).toFixed(1)}%`))));
    } else {
      const region = r.match_type === 'region' && r.region_height > 0 && r.height > 0;
      const ar = region ? r.width / r.region_height : r.width && r.height ? r.width / r.height : 1;
      const slider = h('input', { type: 'range', min: '0', max: '100', value: '50', 'aria-label': '对比分界线位置' });
      // For a region hit only the matched band of the tall page lies under the query.
      const hitImg = h('img.hit', { src: hitSrc, alt: r.name });
      if (region) {
        Object.assign(hitImg.style, {
          height: `${(r.height / r.region_height) * 100}%`, top: `${-(r.region_y / r.region_height) * 100}%`, bottom: 'auto', objectFit: 'fill',
        });
      }
      const wrap = h('div.overlay-wrap', { style: { '--ar': String(ar) } },
        hitImg,
        h('img.top', { src: query.url, alt: '查询图片' }),
        h('div.divider'), slider);
      slider.addEventListener('input', () => wrap.style.setProperty('--split', `${slider.value}%`));
      compareHost.append(h('div.compare-body', h('div.compare-side', wrap, h('span.cap', '左侧：查询图 · 右侧：结果，拖动分界线对比'))));
    }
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
  const onResize = () => fit();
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
