// A first run as the administrator meets it: a search before any library says so and leads to
// 素材库; with a folder added but nothing indexed the answer says the index is empty; the local
// preview cache works without being chosen, so 更新索引 runs at once; the folder dialog buttons
// are offered only where the server can open the dialog.
import { join } from 'node:path';
import { startServer, launchBrowser, newContext, adminClient, assert, assertClean, shot, waitFor, dropFile, assertAccessible } from '../lib/harness.mjs';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    // The search without any library is refused (400) on purpose.
    const { ctx, problems, base } = await newContext(browser, { server, token: api.token(), allow: [/\/api\/search$/] });
    const page = await ctx.newPage();
    await page.goto(`${base}/`);
    await page.locator('.dz-empty').waitFor();
    await dropFile(page, join(server.queries, 'query_1mp.jpg'), 'query_1mp.jpg', 'image/jpeg');
    const refused = page.locator('.banner.error', { hasText: '请至少勾选一个素材库文件夹' });
    await refused.waitFor();
    assert(await refused.getByRole('link', { name: '去「素材库」' }).count() === 1, 'the refusal leads to 素材库');
    await shot(page, 'search-no-library');

    let r = await api.post('/api/set-roots', { roots: [{ path: server.lib, enabled: true }] });
    assert(r.status === 200, `set-roots answered ${r.status}`);
    await page.getByRole('button', { name: '重新搜索' }).click();
    await page.locator('.empty strong', { hasText: '索引里还没有图片' }).waitFor();
    await shot(page, 'search-empty-index');
    await assertAccessible(page, 'empty index');
    await page.getByRole('link', { name: '去素材库' }).click();
    await page.locator('h1', { hasText: '素材库' }).waitFor();
    await page.locator('.root-row .mono', { hasText: server.lib }).waitFor();
    assert(await page.locator('.chip.warn').count() === 0, 'no cache folder needs choosing for a local library');
    const stats = (await api.get('/api/stats')).json;
    const pickers = await page.getByRole('button', { name: /^选择/ }).count();
    assert(stats.can_pick_folder ? pickers > 0 : pickers === 0, `folder dialog buttons only where the dialog opens (${pickers}, ${stats.can_pick_folder})`);
    await shot(page, 'library-first-run');

    await page.getByRole('button', { name: '更新索引' }).first().click();
    await waitFor(async () => {
      const s = (await api.get('/api/index-status')).json;
      return !s.running && s.finished_at && s.indexed > 0;
    }, { timeout: 60000, what: 'the first run to end with pictures indexed' });
    await page.goto(`${base}/#/status`);
    await page.locator('h2', { hasText: '上次索引完成于' }).waitFor();
    await shot(page, 'status-first-run');
    assertClean(problems);
  } finally {
    await browser.close();
    await server.stop();
  }
}
