// The administrator signs in with the initial password written at start-up and must set a new
// one before anything else; afterwards the search view is the home view and the console opens.
import { startServer, launchBrowser, newContext, assert, assertClean, shot, waitFor, ApiClient, NEW_ADMIN_PASSWORD } from '../lib/harness.mjs';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const initial = server.initialPassword();
    assert(initial.length >= 12, 'the initial password is long');
    const { ctx, problems, base } = await newContext(browser, { server });
    const page = await ctx.newPage();
    await page.goto(`${base}/`);
    await page.getByRole('button', { name: '管理员登录' }).click();
    await page.fill('#signin-phone', server.adminPhone);
    await page.fill('#signin-password', initial);
    await shot(page, 'signin-admin');
    await page.locator('form button[type=submit]').click();

    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    assert((await dialog.locator('h2').textContent()).includes('请修改管理员密码'), 'the change-password dialog is shown');
    await page.keyboard.press('Escape');
    assert(await dialog.isVisible(), 'Esc does not dismiss the blocking dialog');
    await page.fill('#mcp-new', 'short');
    await page.fill('#mcp-again', 'short');
    await dialog.locator('button[type=submit]').click();
    await waitFor(async () => (await dialog.locator('.form-error').textContent()).includes('新密码需要 6-30 位'), { what: 'the length message' });
    await page.fill('#mcp-new', NEW_ADMIN_PASSWORD);
    await page.fill('#mcp-again', NEW_ADMIN_PASSWORD);
    await shot(page, 'must-change-password');
    await dialog.locator('button[type=submit]').click();

    await page.locator('h1', { hasText: '找图' }).waitFor();
    assert(await page.locator('.nav-item[aria-current=page]', { hasText: '找图' }).count() === 1, 'search is the home view');
    await shot(page, 'home-after-signin');

    // The new password works and the initial one no longer does; the file is gone.
    const api = new ApiClient(server.url);
    let r = await api.post('/api/login', { method: 'admin', phone: server.adminPhone, password: initial });
    assert(r.status === 401, `initial password refused (${r.status})`);
    r = await api.post('/api/login', { method: 'admin', phone: server.adminPhone, password: NEW_ADMIN_PASSWORD });
    assert(r.status === 200 && !r.json.must_change_password, 'new password accepted without a further change');

    // The remembered administrator number is offered next time, never a password.
    const prefs = await api.get('/api/client-prefs');
    assert(prefs.json.prefs['zuno:adminAccount'] === server.adminPhone, `the admin phone is remembered (${JSON.stringify(prefs.json.prefs)})`);
    assert(!JSON.stringify(prefs.json.prefs).includes(NEW_ADMIN_PASSWORD), 'no password in the client preferences');

    await page.goto(`${base}/admin`);
    await page.locator('.admin-tabs').waitFor();
    await page.locator('table.table').waitFor();
    await shot(page, 'admin-console');
    assertClean(problems);
  } finally {
    await browser.close();
    await server.stop();
  }
}
