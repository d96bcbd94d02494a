// Another site acts for the signed-in administrator: a page served from another port of the same
// host (same site to the browser, so the session cookie goes along) sends fetch and form POSTs
// to set-roots, reindex-new, feedback and user-create. The service refuses every one of them and
// nothing changes, while the product's own page keeps working.
import http from 'node:http';
import { startServer, launchBrowser, newContext, adminClient, assert, assertClean, shot, waitFor, freePort, NEW_ADMIN_PASSWORD } from '../lib/harness.mjs';

const TARGETS = {
  '/api/set-roots': { roots: [{ path: '/etc', enabled: true }] },
  '/api/reindex-new': {},
  '/api/feedback': { content: '这是别的网站替管理员提交的反馈' },
  '/api/user-create': { phone: '13900000666', password: 'attack-666', role: 'admin' },
};

// The attacking page: no-cors fetches with a text/plain JSON body, a CORS fetch with a JSON
// type (its preflight is not granted), and text/plain forms whose body reads as JSON, each
// posted into a hidden frame.
function attackPage(target) {
  const forms = Object.entries(TARGETS).map(([path, body], i) => {
    const json = JSON.stringify({ ...body, pad: '' });
    const name = json.slice(0, -2);  // the form adds "=" and the value after the name
    return `<iframe name="f${i}"></iframe><form id="form${i}" method="POST" enctype="text/plain" action="${target}${path}" target="f${i}">` +
      `<input type="hidden" name='${name.replace(/'/g, '&#39;')}' value='"}'></form>`;
  }).join('\n');
  return `<!doctype html><meta charset="utf-8"><title>别的网站</title>
${forms}
<script>
const targets = ${JSON.stringify(TARGETS)};
window.attack = async () => {
  const seen = [];
  for (const [path, body] of Object.entries(targets)) {
    try {
      await fetch(${JSON.stringify(target)} + path, { method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(body) });
      seen.push(path + ' no-cors sent');
    } catch (e) { seen.push(path + ' no-cors failed'); }
    try {
      await fetch(${JSON.stringify(target)} + path, { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      seen.push(path + ' cors answered');
    } catch (e) { seen.push(path + ' cors blocked'); }
  }
  for (const form of document.forms) form.submit();
  return seen;
};
</script>`;
}

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  const port = await freePort();
  const attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(server.url));
  });
  await new Promise((resolve) => attacker.listen(port, '127.0.0.1', resolve));
  try {
    const api = await adminClient(server);
    const admin = await newContext(browser, { server });
    const page = await admin.ctx.newPage();
    await page.goto(`${admin.base}/`);
    await page.fill('#signin-phone', server.adminPhone);
    await page.fill('#signin-password', NEW_ADMIN_PASSWORD);
    await page.locator('form button[type=submit]').click();
    await page.locator('h1', { hasText: '找图' }).waitFor();
    const cookie = (await admin.ctx.cookies()).find((c) => c.name === 'zuno_session');
    assert(cookie && cookie.sameSite === 'Strict' && cookie.httpOnly, `the session cookie is HttpOnly and SameSite=Strict (${JSON.stringify(cookie)})`);
    // The product's own page posts with the same cookie: accepted.
    const own = await page.evaluate(async () => {
      const r = await fetch('/api/feedback', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ content: '自己页面提交的反馈内容' }) });
      return r.status;
    });
    assert(own === 200, `the product's own page may post (${own})`);
    assertClean(admin.problems, 'product page');

    const evil = await admin.ctx.newPage();
    await evil.goto(`http://127.0.0.1:${port}/`);
    const seen = await evil.evaluate(() => window.attack());
    for (const path of Object.keys(TARGETS)) {
      assert(seen.includes(`${path} no-cors sent`), `the no-cors POST to ${path} was sent (${seen})`);
      assert(seen.includes(`${path} cors blocked`), `the JSON POST to ${path} never got through (${seen})`);
    }
    // Each path got its fetch and its form, and the service refused both before any handler.
    const refusals = (path) => server.output().split('\n').filter((l) => l.includes(`"POST ${path} HTTP/1.1" 403`)).length;
    await waitFor(() => Object.keys(TARGETS).every((p) => refusals(p) >= 2), { what: 'every cross-site POST to be refused' });
    for (const path of Object.keys(TARGETS)) {
      const accepted = server.output().split('\n').filter((l) => l.includes(`"POST ${path} HTTP/1.1" 2`));
      assert(path === '/api/feedback' ? accepted.length === 1 : accepted.length === 0, `no cross-site POST to ${path} was accepted`);
    }
    await shot(evil, 'attacker-page');

    // Nothing changed.
    const stats = await api.get('/api/stats');
    assert(!JSON.stringify(stats.json.roots || []).includes('/etc'), `no root was added (${JSON.stringify(stats.json.roots)})`);
    const feedback = await api.get('/api/feedback');
    assert(feedback.json.items.length === 1 && feedback.json.items[0].content === '自己页面提交的反馈内容', `only the own page's ticket (${JSON.stringify(feedback.json.items)})`);
    const users = await api.get('/api/users');
    assert(!users.json.users.some((u) => u.phone === '13900000666'), 'no account was created');
    const status = await api.get('/api/index-status');
    assert(status.json.running === false, 'no index run was started');

    // The product's own page still works after all this.
    admin.problems.length = 0;
    await page.goto(`${admin.base}/#/library`);
    await page.locator('h1', { hasText: '素材库' }).waitFor();
    await page.goto(`${admin.base}/admin`);
    await page.locator('tbody tr').first().waitFor();
    await shot(page, 'admin-console-after-attack');
    assertClean(admin.problems.filter((p) => !p.includes(`127.0.0.1:${port}`)), 'product page after the attack');
  } finally {
    attacker.close();
    await browser.close();
    await server.stop();
  }
}
