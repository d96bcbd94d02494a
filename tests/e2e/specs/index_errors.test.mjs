// The 错误 view lists the file the index run could not process; 忽略 hides it, and with
// 显示已忽略 the entry can be restored.
import { startServer, launchBrowser, newContext, adminClient, indexLibrary, assert, assertClean, shot, waitFor } from '../lib/harness.mjs';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    await indexLibrary(server, api);
    const { ctx, problems, base } = await newContext(browser, { server, token: api.token() });
    const page = await ctx.newPage();
    await page.goto(`${base}/#/errors`);
    const row = page.locator('tbody tr', { hasText: '损坏的设计稿.psd' });
    await row.waitFor();
    assert((await page.locator('.nav-item .count').textContent()) === '1', 'the rail shows one error');
    await shot(page, 'errors-list');

    await row.getByRole('button', { name: '忽略' }).click();
    await page.locator('.empty strong', { hasText: '没有索引错误' }).waitFor();
    let listed = (await api.get('/api/index-errors')).json;
    assert(listed.count === 0 && listed.ignored_count === 1, `server lists it as ignored (${JSON.stringify(listed)})`);
    await waitFor(async () => page.locator('.nav-item .count').isHidden(), { what: 'the badge to go' });

    await page.locator('label[for=show-ignored]').click();
    const ignored = page.locator('tbody tr', { hasText: '损坏的设计稿.psd' });
    await ignored.waitFor();
    await shot(page, 'errors-ignored');
    await ignored.getByRole('button', { name: '恢复' }).click();
    await waitFor(async () => (await page.locator('.view-head .muted').last().textContent()).startsWith('1 个错误'), { what: 'the restored count' });
    listed = (await api.get('/api/index-errors')).json;
    assert(listed.count === 1 && listed.ignored_count === 0, 'restored on the server');
    assert(await page.locator('tbody tr', { hasText: '损坏的设计稿.psd' }).count() >= 1, 'the row is back');

    // Filter.
    await page.fill('#errors-filter', '不存在的名字');
    await page.locator('.empty strong', { hasText: '没有符合筛选的错误' }).waitFor();
    assertClean(problems);
  } finally {
    await browser.close();
    await server.stop();
  }
}
