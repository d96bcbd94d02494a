// The administrator creates an account in the console; in a second browser context that user
// signs in on the main page, sees no console link and is refused the console.
import { startServer, launchBrowser, newContext, adminClient, assert, assertClean, shot, waitFor, ApiClient } from '../lib/harness.mjs';

const USER_PHONE = '13912345678';
const USER_PASSWORD = 'designer-2026';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    const admin = await newContext(browser, { server, token: api.token() });
    const ap = await admin.ctx.newPage();
    await ap.goto(`${admin.base}/admin`);
    await ap.getByRole('button', { name: '新建账号' }).click();
    const dlg = ap.locator('dialog[open]');
    await ap.fill('#nu-phone', USER_PHONE);
    await ap.fill('#nu-pw', USER_PASSWORD);
    await shot(ap, 'admin-create-user');
    await dlg.getByRole('button', { name: '创建' }).click();
    await ap.locator('tbody tr', { hasText: '139 1234 5678' }).waitFor();
    await shot(ap, 'admin-users');

    // A second browser: the designer signs in with the password.
    const user = await newContext(browser, { server });
    const up = await user.ctx.newPage();
    await up.goto(`${user.base}/`);
    await up.fill('#signin-phone', USER_PHONE);
    await up.fill('#signin-password', USER_PASSWORD);
    await up.locator('form button[type=submit]').click();
    await up.locator('h1', { hasText: '找图' }).waitFor();
    await up.goto(`${user.base}/#/settings`);
    await up.locator('h1', { hasText: '设置' }).waitFor();
    assert(await up.locator('a[href="/admin"]').count() === 0, 'no console link for an ordinary user');
    await up.goto(`${user.base}/admin`);
    await up.locator('h1', { hasText: '需要管理员权限' }).waitFor();
    await shot(up, 'admin-refused');
    const cookies = await user.ctx.cookies();
    const token = cookies.find((c) => c.name === 'zuno_session').value;
    const raw = new ApiClient(server.url);
    raw.cookie = `zuno_session=${token}`;
    const r = await raw.get('/api/users');
    assert(r.status === 403 && r.json.error === '需要管理员权限', `the server refuses the user list (${r.status} ${JSON.stringify(r.json)})`);

    // Two more sign-ins elsewhere push this browser's session out: it says so once.
    for (let i = 0; i < 2; i++) {
      const other = new ApiClient(server.url);
      const r2 = await other.post('/api/login', { method: 'password', phone: USER_PHONE, password: USER_PASSWORD });
      assert(r2.status === 200, 'another sign-in');
    }
    await up.goto(`${user.base}/`);
    await up.locator('.signin-card .banner', { hasText: '账号已在其他地方登录' }).waitFor();
    await shot(up, 'signin-kicked');

    // The administrator sees the new login in the activity timeline and disables the account.
    await ap.goto(`${admin.base}/admin#/activity`);
    await ap.locator('.tl-item', { hasText: '139 1234 5678' }).first().waitFor();
    await shot(ap, 'admin-activity');
    await ap.goto(`${admin.base}/admin#/users`);
    const row = ap.locator('tbody tr', { hasText: '139 1234 5678' });
    await row.getByRole('button', { name: '禁用' }).click();
    await row.locator('.chip.danger', { hasText: '已禁用' }).waitFor();
    const again = new ApiClient(server.url);
    const login = await again.post('/api/login', { method: 'password', phone: USER_PHONE, password: USER_PASSWORD });
    assert(login.status === 403, `a disabled account cannot sign in (${login.status})`);

    assertClean(admin.problems, 'admin page');
    assertClean(user.problems, 'user page');
  } finally {
    await browser.close();
    await server.stop();
  }
}
