// The administrator adds the library folder, chooses the local preview cache and starts an index
// run from the page; the status view's progress bar runs to the end with the run's counters.
import { join } from 'node:path';
import { startServer, launchBrowser, newContext, adminClient, assert, assertClean, shot, waitFor } from '../lib/harness.mjs';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    const { ctx, problems, base } = await newContext(browser, { server, token: api.token() });
    const page = await ctx.newPage();
    await page.goto(`${base}/#/library`);
    await page.locator('h1', { hasText: '素材库' }).waitFor();
    await page.locator('.roots .empty').waitFor();
    await shot(page, 'library-empty');

    await page.fill('#root-add', server.lib);
    await page.getByRole('button', { name: '添加', exact: true }).click();
    await page.locator('.root-row .mono', { hasText: server.lib }).waitFor();

    // The local library needs its preview cache folder chosen first; a new folder warns.
    const cacheDir = join(server.work, 'cache');
    await page.fill('#cache-local', cacheDir);
    await page.locator('#cache-local').press('Enter');
    const dialog = page.locator('dialog[open]');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: '使用这个文件夹' }).click();
    await waitFor(async () => (await page.inputValue('#cache-local')) === cacheDir && (await page.locator('.cache-box .chip.ok').count()) >= 1, { what: 'the cache folder to be saved' });
    await shot(page, 'library-ready');

    await page.getByRole('button', { name: '更新索引' }).first().click();
    await page.goto(`${base}/#/status`);
    await page.locator('h1', { hasText: '索引状态' }).waitFor();
    await waitFor(async () => {
      const s = (await api.get('/api/index-status')).json;
      return !s.running && s.finished_at;
    }, { timeout: 60000, what: 'the run to end' });
    await waitFor(async () => (await page.locator('.status-hero .big').textContent()) === '100%', { timeout: 15000, what: 'the bar to reach 100%' });
    const width = await page.locator('.progress > i').evaluate((el) => el.style.width);
    assert(width === '100%', `the bar is full (${width})`);
    const headline = await page.locator('.status-hero h2').textContent();
    assert(headline.includes('上次索引完成于'), `finished headline (${headline})`);
    const msg = await page.locator('.status-hero .msg').textContent();
    assert(/索引(检查)?完成|更新索引完成/.test(msg), `the run's result message is shown (${msg})`);
    const counters = await page.locator('.stats').textContent();
    assert(counters.includes('错误') && counters.includes('新增/修改'), 'the counters are shown');
    await shot(page, 'status-finished');

    await page.goto(`${base}/#/library`);
    await waitFor(async () => /\d+ 张/.test(await page.locator('.root-row .count').first().textContent()), { timeout: 15000, what: 'the indexed count of the root' });
    await shot(page, 'library-indexed');
    assertClean(problems);
  } finally {
    await browser.close();
    await server.stop();
  }
}
