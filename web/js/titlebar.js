// The desktop window's own title bar and resize strips. The desktop program injects
// window.zunoWindow before the page's scripts run; in a plain browser nothing here happens.
import { h } from './dom.js';
import { icon } from './icons.js';

const MIN_W = 1024;
const MIN_H = 680;

// The corner that stays put while the user drags a given edge or corner.
const ANCHOR = { e: 'nw', s: 'nw', se: 'nw', w: 'ne', sw: 'ne', n: 'sw', ne: 'sw', nw: 'se' };

function sizeOf(s) {
  if (!s) return { w: 0, h: 0 };
  return { w: Number(s.w ?? s.width) || 0, h: Number(s.h ?? s.height) || 0 };
}

export function installWindowChrome() {
  const bridge = window.zunoWindow;
  if (!bridge || typeof bridge !== 'object') return false;
  const call = (name, ...args) => {
    try {
      const fn = bridge[name];
      return typeof fn === 'function' ? Promise.resolve(fn.apply(bridge, args)).catch(() => null) : Promise.resolve(null);
    } catch { return Promise.resolve(null); }
  };

  document.body.classList.add('has-titlebar');
  const maxIcon = h('span', icon('win-max', 14));
  const maxBtn = h('button.win-btn', { type: 'button', title: '最大化', 'aria-label': '最大化' }, maxIcon);
  const refreshMax = async () => {
    const isMax = !!(await call('window_is_maximized'));
    maxIcon.replaceChildren(icon(isMax ? 'win-restore' : 'win-max', 14));
    maxBtn.title = isMax ? '还原' : '最大化';
    maxBtn.setAttribute('aria-label', maxBtn.title);
  };
  const toggleMax = async () => { await call('window_toggle_maximize'); refreshMax(); };
  const drag = h('div.drag.zuno-drag-region', h('img', { src: '/static/icon.png', alt: '', width: 18, height: 18 }), h('span', 'Zuno系统'));
  drag.addEventListener('dblclick', toggleMax);
  maxBtn.addEventListener('click', toggleMax);
  const bar = h('header.titlebar', { role: 'banner' }, drag,
    h('div.win-btns',
      h('button.win-btn', { type: 'button', title: '最小化', 'aria-label': '最小化', onclick: () => call('window_minimize') }, icon('win-min', 14)),
      maxBtn,
      h('button.win-btn.close', { type: 'button', title: '关闭', 'aria-label': '关闭', onclick: () => call('window_close') }, icon('x', 14))));
  document.body.prepend(bar);
  refreshMax();
  window.addEventListener('resize', () => refreshMax());

  for (const edge of Object.keys(ANCHOR)) {
    const strip = h(`div.resize-strip.${edge}`, { 'aria-hidden': 'true' });
    strip.addEventListener('pointerdown', async (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      strip.setPointerCapture(e.pointerId);
      const start = sizeOf(await call('window_get_size'));
      if (!start.w || !start.h) return;
      const x0 = e.screenX;
      const y0 = e.screenY;
      let pending = null;
      let frame = 0;
      const move = (ev) => {
        const dx = ev.screenX - x0;
        const dy = ev.screenY - y0;
        let w = start.w;
        let hgt = start.h;
        if (edge.includes('e')) w = start.w + dx;
        if (edge.includes('w')) w = start.w - dx;
        if (edge.includes('s')) hgt = start.h + dy;
        if (edge.includes('n')) hgt = start.h - dy;
        pending = [Math.max(MIN_W, Math.round(w)), Math.max(MIN_H, Math.round(hgt))];
        if (!frame) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            if (pending) call('window_resize', pending[0], pending[1], ANCHOR[edge]);
          });
        }
      };
      const up = () => {
        strip.removeEventListener('pointermove', move);
        strip.removeEventListener('pointerup', up);
        strip.removeEventListener('pointercancel', up);
      };
      strip.addEventListener('pointermove', move);
      strip.addEventListener('pointerup', up);
      strip.addEventListener('pointercancel', up);
    });
    document.body.append(strip);
  }
  return true;
}
