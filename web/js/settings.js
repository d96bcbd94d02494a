// 设置: automatic index, launch at login, version and update check, the tutorial, feedback
// tickets, the contact QR, the phone QR, the account and the diagnostics download.
import { h, clear, spinner } from './dom.js';
import { icon, iconPicture } from './icons.js';
import { get, post } from './api.js';
import { store, isAdmin } from './store.js';
import { toast } from './toast.js';
import { dateTime, maskPhone } from './format.js';
import { changePasswordDialog } from './signin.js';

function switchRow(id, title, desc) {
  const input = h('input', { type: 'checkbox', role: 'switch', id, disabled: true });
  const d = h('div.d', desc || '');
  const row = h('div.setting', h('div.txt', h('label.t', { for: id }, title), d), h('label.switch', { for: id, 'aria-label': title }, input, h('span.track')));
  return { row, input, desc: d };
}

/** Opens an outside address: in the desktop window through the server, else a new tab. */
export async function openExternal(url) {
  if (window.zunoWindow) {
    try { await post('/api/open-url', { url }); return; } catch (e) { toast(e.message, 'error'); return; }
  }
  window.open(url, '_blank', 'noopener');
}

export function renderTutorial(steps) {
  const box = h('ol.tutorial', { style: { listStyle: 'none', padding: 0, margin: 0 } });
  for (const st of steps || []) {
    box.append(h('li.tut-step', h('div.ic', iconPicture(st.icon, 26)), h('div', h('div.t', st.title), h('div.b', st.body))));
  }
  return box;
}

export function createView() {
  const auto = switchRow('set-auto', '自动更新索引', '');
  const startup = switchRow('set-startup', '开机时启动 Zuno系统', '');
  startup.row.hidden = true;
  auto.input.addEventListener('change', async () => {
    auto.input.disabled = true;
    try {
      const r = await post('/api/auto-index', { enabled: auto.input.checked });
      auto.input.checked = !!r.enabled;
      toast(r.message, 'ok');
    } catch (e) { toast(e.message, 'error'); auto.input.checked = !auto.input.checked; }
    auto.input.disabled = false;
  });
  startup.input.addEventListener('change', async () => {
    startup.input.disabled = true;
    try {
      const r = await post('/api/startup', { enabled: startup.input.checked });
      startup.input.checked = !!r.enabled;
      toast(r.message || '已保存', 'ok');
    } catch (e) { toast(e.message, 'error'); startup.input.checked = !startup.input.checked; }
    startup.input.disabled = false;
  });

  const versionText = h('div.t', '版本');
  const versionDesc = h('div.d');
  const updateAnswer = h('div.small', { 'aria-live': 'polite' });
  const checkBtn = h('button.btn.small', { type: 'button' }, '检查更新');
  checkBtn.addEventListener('click', checkUpdate);
  const versionRow = h('div.setting', h('div.txt', versionText, versionDesc, updateAnswer), checkBtn);

  const account = h('div.setting', h('div.txt', h('div.t', '账号'), h('div.d', '')),
    h('button.btn.small', { type: 'button', onclick: changePasswordDialog }, icon('lock', 14), '修改密码'));

  const tutorialBox = h('div', spinner());
  const feedbackList = h('div.tickets');
  const fbContent = h('textarea.input', { id: 'fb-content', placeholder: '遇到了什么问题，或者希望增加什么功能？至少 5 个字', maxlength: '1000' });
  const fbContact = h('input.input', { id: 'fb-contact', type: 'text', placeholder: '微信号或电话（选填）', maxlength: '100' });
  const fbSubmit = h('button.btn.primary', { type: 'submit' }, '提交反馈');
  const fbError = h('div.form-error', { role: 'alert' });
  const fbForm = h('form.stack', { 'aria-label': '提交反馈' },
    h('div.field', h('label', { for: 'fb-content' }, '问题描述'), fbContent),
    h('div.field', h('label', { for: 'fb-contact' }, '联系方式'), fbContact), fbError, h('div', fbSubmit));
  fbForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    fbError.textContent = '';
    fbSubmit.disabled = true;
    try {
      await post('/api/feedback', { content: fbContent.value, contact: fbContact.value });
      fbContent.value = '';
      toast('已提交，我们会尽快回复', 'ok');
      loadFeedback();
    } catch (ex) { fbError.textContent = ex.message; }
    fbSubmit.disabled = false;
  });

  const diagBtn = h('button.btn', { type: 'button' }, icon('download', 16), '下载诊断信息');
  diagBtn.addEventListener('click', downloadDiagnostics);

  const loginQr = h('img', { alt: '手机扫码打开 Zuno系统', width: '140', height: '140', loading: 'lazy' });

  const el = h('section.view', { 'aria-label': '设置' },
    h('div.view-head', h('h1', '设置')),
    h('div.settings-grid',
      h('div.stack', { style: { gap: '16px' } },
        h('div.card-box', h('h2', '常规'), auto.row, startup.row, versionRow, account),
        h('div.card-box', h('h2', '手机上使用'),
          h('div.qr-box', loginQr, h('div.stack', h('p', '用手机扫码，在手机浏览器里打开 Zuno系统。'), h('p.muted.small', '手机和这台电脑需要在同一个局域网里。')))),
        h('div.card-box.contact-card', { hidden: true }, h('h2', '联系客服'),
          h('div.qr-box', h('img', { src: '/static/contact-qr.png', alt: '客服微信二维码', width: '140', height: '140', loading: 'lazy' }),
            h('div.stack', h('p', '扫码加客服微信。'), h('p.muted.small', '请说明做了什么、看到了什么，最好附上「错误」页里的文件路径。')))),
        h('div.card-box', h('h2', '诊断信息'), h('p.muted.small', { style: { marginBottom: '12px' } }, '包含版本、素材库、索引状态和最近的运行日志，可以发给客服排查问题。'), diagBtn)),
      h('div.stack', { style: { gap: '16px' } },
        h('div.card-box', h('h2', { style: { marginBottom: '16px' } }, '使用教程'), tutorialBox),
        h('div.card-box', h('h2', { style: { marginBottom: '16px' } }, '问题反馈'), fbForm, h('h3', { style: { margin: '24px 0 12px' } }, '我的反馈'), feedbackList))));

  async function loadGeneral() {
    get('/api/auto-index').then((r) => {
      auto.input.checked = !!r.enabled && Number(r.interval_sec) > 0;
      // Only the administrator switches it; everyone sees how it stands.
      auto.input.disabled = !(Number(r.interval_sec) > 0) || !isAdmin();
      const mins = Math.round((Number(r.interval_sec) || 600) / 60);
      auto.desc.textContent = Number(r.interval_sec) > 0
        ? `${r.enabled ? '已打开' : '已关闭'} · 每 ${mins} 分钟检查一次新增和修改的图片${isAdmin() ? '' : '（由管理员设置）'}`
        : '自动索引已在服务设置中关闭';
    }).catch((e) => { auto.desc.textContent = e.message; });
    get('/api/startup').then((r) => {
      startup.row.hidden = !r.supported || !isAdmin();
      startup.input.checked = !!r.enabled;
      startup.input.disabled = false;
      startup.desc.textContent = r.enabled ? '登录电脑后自动打开' : '登录电脑后不自动打开';
    }).catch(() => { startup.row.hidden = true; });
    get('/api/version').then((v) => {
      versionText.textContent = `${v.name || 'Zuno系统'} ${v.version || ''}`;
      versionDesc.textContent = `版本号 ${v.build || '—'} · ${v.channel === 'stable' ? '正式版' : v.channel || ''}`;
    }).catch(() => {});
    const u = store.user || {};
    account.querySelector('.d').textContent = `${maskPhone(u.phone)}${u.role === 'admin' ? ' · 管理员' : ''}`;
    if (u.role === 'admin') {
      const d = account.querySelector('.d');
      d.append(' · ', h('a', { href: '/admin' }, '打开管理后台'));
    }
    if (!loginQr.getAttribute('src')) loginQr.src = '/api/login-qr';
    showContactCard();
  }

  // The contact card appears once a real picture has replaced the shipped placeholder (which
  // carries the text chunk "zuno:placeholder").
  async function showContactCard() {
    const card = el.querySelector('.contact-card');
    if (!card || card.dataset.checked) return;
    card.dataset.checked = '1';
    try {
      const res = await fetch('/static/contact-qr.png', { credentials: 'same-origin' });
      if (!res.ok) return;
      const text = new TextDecoder('latin1').decode(await res.arrayBuffer());
      card.hidden = text.includes('zuno:placeholder');
    } catch { /* no card then */ }
  }

  async function checkUpdate() {
    checkBtn.disabled = true;
    clear(updateAnswer).append(spinner(), ' 正在检查…');
    try {
      const r = await get('/api/update-check');
      clear(updateAnswer);
      // Without an update source a designer is told so plainly; the setting's name is for the administrator.
      const text = r.configured === false && !isAdmin() ? '这个版本没有开启在线更新，有新版本时管理员会通知你。' : (r.message || '');
      const msg = h('span', text);
      updateAnswer.append(msg);
      if (r.update_available) {
        updateAnswer.style.color = 'var(--accent-text)';
        msg.textContent = `${r.message}：${r.latest && r.latest.version ? r.latest.version : ''}${r.force_update ? '（需要更新后才能继续使用）' : ''}`;
        if (r.download && r.download.url) {
          updateAnswer.append(' ', h('button.link-btn', { type: 'button', onclick: () => openExternal(r.download.url) }, '下载'));
        }
        if (r.latest && r.latest.notes) updateAnswer.append(h('div.muted', r.latest.notes));
      } else {
        updateAnswer.style.color = '';
        if (r.error) updateAnswer.append(h('div.muted', r.error));
      }
    } catch (e) {
      clear(updateAnswer).append(e.message);
    }
    checkBtn.disabled = false;
  }

  async function loadTutorial() {
    try {
      const r = await get('/api/tutorial');
      clear(tutorialBox).append(renderTutorial(r.steps));
    } catch (e) {
      clear(tutorialBox).append(h('p.muted', e.message));
    }
  }

  async function loadFeedback() {
    try {
      const r = await get('/api/feedback');
      clear(feedbackList);
      const items = r.items || [];
      if (!items.length) feedbackList.append(h('p.muted.small', '还没有提交过反馈。'));
      for (const it of items) {
        feedbackList.append(h('div.ticket',
          h('div.meta', h(`span.chip.${it.status === 'done' ? 'ok' : 'accent'}`, it.status === 'done' ? '已回复' : '处理中'), h('span', dateTime(it.created_at))),
          h('div.content', it.content),
          it.reply ? h('div.reply', h('strong', '客服回复：'), it.reply, h('div.muted.small', dateTime(it.replied_at))) : null));
      }
    } catch (e) {
      clear(feedbackList).append(h('p.muted.small', e.message));
    }
  }

  async function downloadDiagnostics() {
    diagBtn.disabled = true;
    try {
      const report = await get('/api/diagnostics');
      const blob = new Blob([JSON.stringify(report, null, 2)], { type: 'application/json' });
      const a = h('a', { href: URL.createObjectURL(blob), download: `zuno-diagnostics-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '')}.json` });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 5000);
      toast('诊断信息已下载', 'ok');
    } catch (e) { toast(e.message, 'error'); }
    diagBtn.disabled = false;
  }

  let loaded = false;
  return {
    el,
    show() {
      loadGeneral();
      if (!loaded) { loaded = true; loadTutorial(); }
      loadFeedback();
    },
  };
}
