// 状态: the index run's progress — bar, stage, processed/total, files per second, elapsed, ETA,
// counters — the last run's result when idle, and start/stop with the server's answers.
import { h, clear } from './dom.js';
import { icon } from './icons.js';
import { post, ApiError } from './api.js';
import { store, isAdmin } from './store.js';
import { toast } from './toast.js';
import { num, eta, duration, dateTime } from './format.js';
import { pollIndexNow } from './indexwatch.js';
import { copyText } from './clipboard.js';

const SOURCE = { manual: '手动', auto: '自动', resume: '开机续扫', system: '系统' };

/** Starts a run; the answer's message (or error) is shown in `answerEl` and as a toast. */
export async function startIndex(mode, answerEl) {
  try {
    const status = await post(mode === 'full' ? '/api/reindex' : '/api/reindex-new', {});
    store.indexStatus = status;
    store.emit('index-status', status);
    if (answerEl) answerEl.textContent = status.message || '';
    toast(status.running ? (status.message || '索引已开始') : (status.message || '索引任务已在运行'), 'ok');
  } catch (e) {
    const msg = e instanceof ApiError ? (e.body.error || e.message) : e.message;
    if (answerEl) answerEl.textContent = msg;
    toast(msg, 'error');
    if (e.body && e.body.running !== undefined) { store.indexStatus = e.body; store.emit('index-status', e.body); }
  }
  pollIndexNow();
}

export async function stopIndex(answerEl) {
  try {
    const status = await post('/api/stop-index', {});
    if (answerEl) answerEl.textContent = status.message || '';
    toast(status.message || '正在停止索引', 'ok');
    store.indexStatus = status;
    store.emit('index-status', status);
  } catch (e) {
    if (answerEl) answerEl.textContent = e.message;
    toast(e.message, 'error');
  }
  pollIndexNow();
}

export function createView() {
  const pct = h('div.big', '—');
  const bar = h('i');
  const progress = h('div.progress', { role: 'progressbar', 'aria-label': '索引进度', 'aria-valuemin': '0', 'aria-valuemax': '100' }, bar);
  const headline = h('h2');
  const msg = h('p.msg');
  const counts = h('div.stats');
  const stages = h('div.stages');
  const answer = h('p.answer', { 'aria-live': 'polite' });
  const startNew = h('button.btn.primary', { type: 'button' }, icon('sync', 16), '更新索引');
  const startFull = h('button.btn', { type: 'button' }, '完整重建');
  const stop = h('button.btn.danger', { type: 'button' }, icon('stop', 16), '停止');
  startNew.addEventListener('click', () => startIndex('new', answer));
  startFull.addEventListener('click', () => startIndex('full', answer));
  stop.addEventListener('click', () => stopIndex(answer));
  const stagesBox = h('div.card-box', h('h2', '阶段'), stages);
  const unreadableList = h('ul.unreadable-list');
  const unreadableNote = h('p.muted.small');
  const unreadableBox = h('div.card-box', { hidden: true }, h('h2', '无法读取的文件'), unreadableNote, unreadableList);
  const emptyLink = h('p.answer', { hidden: true }, '索引里还没有图片。', h('a.inline-link', { href: '#/library' }, '到「素材库」添加文件夹并更新索引'));

  const el = h('section.view', { 'aria-label': '状态' },
    h('div.view-head', h('h1', '索引状态')),
    h('div.stack', { style: { gap: '16px' } },
      h('div.card-box.status-hero', headline, h('div.row', { style: { alignItems: 'baseline', gap: '16px' } }, pct, msg), progress,
        emptyLink,
        h('div.actions-row', startNew, startFull, stop, answer)),
      h('div.card-box', h('h2', '计数'), counts),
      unreadableBox,
      stagesBox));

  let last = { t: 0, processed: 0, rate: 0 };

  function stat(k, v) { return h('div.stat', h('div.k', k), h('div.v', v)); }

  function paint(s) {
    s = s || {};
    const running = !!s.running;
    const total = Number(s.total) || 0;
    const done = Number(s.processed) || 0;
    const scanning = s.phase === 'scan';
    const p = total && !scanning ? Math.min(100, (done / total) * 100) : running ? 0 : total ? 100 : 0;
    progress.classList.toggle('indeterminate', running && (scanning || !total));
    bar.style.width = `${p}%`;
    progress.setAttribute('aria-valuenow', String(Math.round(p)));
    const idle = !running && !total;
    pct.hidden = idle;
    progress.hidden = idle;
    pct.textContent = running && (scanning || !total) ? '扫描中' : `${p.toFixed(p >= 100 || p === 0 ? 0 : 1)}%`;
    const modeText = s.mode === 'full' ? '完整重建' : s.mode === 'new' ? '检查新增/修改' : '';
    if (running) headline.textContent = `正在更新索引${modeText ? ` · ${modeText}` : ''}${s.source && SOURCE[s.source] ? `（${SOURCE[s.source]}）` : ''}`;
    else if (s.stopped) headline.textContent = '索引已停止';
    else if (s.error) headline.textContent = '索引没有完成';
    else if (s.finished_at) headline.textContent = `上次索引完成于 ${dateTime(s.finished_at)}`;
    else headline.textContent = '还没有建立索引';
    // A message of a run in progress means nothing once the run is over.
    const stale = !running && /^正在/.test(String(s.message || ''));
    msg.textContent = s.message && !stale && s.message !== headline.textContent ? s.message : '';
    emptyLink.hidden = running || !!s.finished_at || !isAdmin();
    const admin = isAdmin();
    startNew.hidden = !admin;
    startFull.hidden = !admin;
    stop.hidden = !admin;

    // Files per second: the server's counters over elapsed time, smoothed between polls.
    const elapsed = Number(s.elapsed_sec) || 0;
    let rate = elapsed > 0 ? done / elapsed : 0;
    const now = performance.now();
    if (running && last.t && done >= last.processed && now - last.t > 500) {
      const inst = ((done - last.processed) * 1000) / (now - last.t);
      rate = last.rate ? last.rate * 0.6 + inst * 0.4 : inst;
    }
    if (running) last = { t: now, processed: done, rate };
    const runningStage = (s.stages || []).find((x) => x.state === 'running');
    let left = runningStage && runningStage.eta_sec !== undefined ? Number(runningStage.eta_sec) : null;
    if (left === null && running && rate > 0 && total > done && !scanning) left = (total - done) / rate;

    clear(counts);
    counts.append(
      running
        ? stat('已处理 / 总数', scanning ? `${num(s.dirs_scanned || 0)} 个文件夹` : `${num(done)} / ${num(total)}`)
        : stat('检查的文件', num((Number(s.indexed) || 0) + (Number(s.skipped) || 0) + (Number(s.errors) || 0))),
      stat('每秒', rate > 0 ? `${rate >= 10 ? Math.round(rate) : rate.toFixed(1)} 张` : '—'),
      stat('已用时间', elapsed ? duration(elapsed) : '—'),
      stat('预计剩余', running && left !== null ? eta(left).replace('约 ', '') : '—'),
      stat('新增/修改', num(s.indexed ?? 0)),
      stat('跳过未变化', num(s.skipped ?? 0)),
      stat('缩略图', num(s.thumbnailed ?? 0)),
      stat('错误', num(s.errors ?? 0)));
    const unreadable = Number(s.unreadable_files) || 0;
    if (!running && s.unreadable_files !== undefined) counts.append(stat('无法读取', num(unreadable)));
    unreadableBox.hidden = running || !unreadable;
    clear(unreadableList);
    if (unreadable) {
      const listed = s.unreadable_list || [];
      unreadableNote.textContent = `这些文件不是图片或已经损坏，没有放进索引（也不算作错误）${listed.length < unreadable ? `；下面列出前 ${listed.length} 个，共 ${num(unreadable)} 个` : ''}。`;
      for (const f of listed) {
        unreadableList.append(h('li', h('span.mono', f.path), h('button.btn.small', { type: 'button', onclick: () => copyText(f.path) }, icon('copy', 14), '复制路径'), h('span.err', /cannot identify|broken/i.test(String(f.error)) ? '不是可识别的图片，或文件已损坏' : f.error)));
      }
    }
    if (s.cache_counts && s.cache_counts.thumbs !== undefined) counts.append(stat('缓存缩略图', num(s.cache_counts.thumbs)));

    clear(stages);
    const list = s.stages || [];
    stagesBox.hidden = !list.length;
    for (const st of list) {
      const detail = st.detail || (st.total !== undefined ? `${num(st.done || 0)} / ${num(st.total)}` : '');
      const extra = st.state === 'running' && st.eta_sec !== undefined ? ` · ${eta(st.eta_sec)}` : '';
      const glyph = st.state === 'done' ? icon('check', 12) : st.state === 'running' ? h('span.spinner', { style: { width: '12px', height: '12px' } }) : '';
      stages.append(h(`div.stage.${st.state}`, h('span.st', glyph), h('span', st.label),
        h('span.sd', `${detail}${extra}${st.elapsed_sec ? ` · ${duration(st.elapsed_sec)}` : ''}`)));
    }
    startNew.disabled = running;
    startFull.disabled = running;
    stop.disabled = !running;
  }

  store.on('index-status', paint);
  paint(store.indexStatus);
  return { el, show() { pollIndexNow(); } };
}
