// Search as designers use it, on a plain-HTTP LAN address: drop a picture → the expected first
// hit with its score; paste a picture; open the large view of a tall page hit and see the matched
// band; copy a path through the fallback that works without the secure clipboard.
import { join } from 'node:path';
import { startServer, launchBrowser, newContext, adminClient, indexLibrary, assert, assertClean, shot, waitFor, dropFile, pasteFile, LAN_HOST } from '../lib/harness.mjs';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    await indexLibrary(server, api);
    const { ctx, problems, base } = await newContext(browser, { server, token: api.token(), host: LAN_HOST });
    const page = await ctx.newPage();
    await page.goto(`${base}/`);
    await page.locator('.dz-empty').waitFor();
    assert(!(await page.evaluate(() => window.isSecureContext)), 'the LAN address is not a secure context');
    await shot(page, 'search-empty');

    // Drop: the search starts at once; the first hit is the poster the query was made from.
    await dropFile(page, join(server.queries, 'query_1mp.jpg'), 'query_1mp.jpg', 'image/jpeg');
    const first = page.locator('.grid .rcard').first();
    await first.locator('.name').waitFor();
    const name = await first.locator('.name').textContent();
    const score = parseFloat(await first.locator('.badge.score').textContent());
    assert(name === '海报_春季新品.png', `first hit is the source poster (${name})`);
    assert(score >= 95, `first hit scores at least 95% (${score})`);
    await waitFor(() => first.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'the first thumbnail' });
    const metaLine = await page.locator('.results-head .meta').textContent();
    assert(/找到 \d+ 张 · \d+ ms/.test(metaLine), `result line (${metaLine})`);
    const qinfo = await page.locator('.query-preview .qinfo').textContent();
    assert(qinfo.includes('query_1mp.jpg') && qinfo.includes('1155 × 866'), `query name and size shown (${qinfo})`);
    await shot(page, 'search-dropped');

    // Copy the path of the first hit: no async clipboard here, the fallback must copy.
    await first.hover();
    await first.getByRole('button', { name: '复制路径' }).click();
    await page.locator('.toast', { hasText: '已复制' }).waitFor();
    const reader = await ctx.browser().newContext();
    await reader.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    const rp = await reader.newPage();
    await rp.goto(`${server.url}/static/icon.png`);
    const copied = await rp.evaluate(() => navigator.clipboard.readText());
    await reader.close();
    assert(copied === join(server.lib, '海报', '海报_春季新品.png'), `clipboard holds the path (${copied})`);

    // Paste another picture: the results follow.
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await pasteFile(page, join(server.queries, 'paste.png'), 'image/png');
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '插画_山与湖.png', { what: 'the pasted picture\'s hit' });
    assert((await page.locator('.query-preview .qname').textContent()).startsWith('粘贴的图片'), 'a pasted picture gets a readable name');
    await shot(page, 'search-pasted');

    // A band of the long page: a region hit with its badge; the large view draws the band.
    await dropFile(page, join(server.queries, 'region.png'), 'region.png', 'image/png');
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '长图_首页改版.png', { what: 'the long page as first hit' });
    const hit = page.locator('.grid .rcard').first();
    const badge = await hit.locator('.badge.region').textContent();
    assert(/^局部命中 \d+%-\d+%$/.test(badge), `region badge (${badge})`);
    await shot(page, 'search-region');
    await hit.locator('.thumb').click();
    const lb = page.locator('.lightbox');
    await lb.waitFor();
    await waitFor(() => lb.getAttribute('data-loaded'), { what: 'the preview to load' });
    const band = lb.locator('.lb-band');
    assert(await band.isVisible(), 'the band is drawn');
    assert((await band.textContent()) === badge, 'the band carries the label');
    const geo = await page.evaluate(() => {
      const st = document.querySelector('.lb-stage').getBoundingClientRect();
      const b = document.querySelector('.lb-band').getBoundingClientRect();
      const c = document.querySelector('.lb-canvas').getBoundingClientRect();
      return { st: [st.top, st.bottom], b: [b.top, b.bottom], ch: c.height, bh: b.height };
    });
    assert(geo.b[0] >= geo.st[0] - 1 && geo.b[0] < geo.st[1], `the band is scrolled into view (${JSON.stringify(geo)})`);
    const ratio = geo.bh / geo.ch;
    assert(Math.abs(ratio - 1088 / 6000) < 0.02, `the band covers the matched part (${ratio.toFixed(3)})`);
    await shot(page, 'lightbox-region');

    // Compare modes, then ←/→ and Esc.
    await lb.getByRole('button', { name: '与查询图对比' }).click();
    await lb.locator('.compare-side img').first().waitFor();
    await waitFor(() => lb.locator('.compare-side img').evaluateAll((imgs) => imgs.every((i) => i.complete && i.naturalWidth > 0)), { what: 'both pictures side by side' });
    await shot(page, 'compare-side');
    await lb.getByRole('button', { name: '叠加' }).click();
    await lb.locator('.overlay-wrap').waitFor();
    await waitFor(() => lb.locator('.overlay-wrap img.hit').evaluate((i) => i.complete && i.naturalWidth > 0), { what: 'the hit picture under the query' });
    await shot(page, 'compare-overlay');
    await lb.getByRole('button', { name: '返回大图' }).click();
    const count = await page.locator('.grid .rcard').count();
    if (count > 1) {
      await page.keyboard.press('ArrowRight');
      await waitFor(async () => (await lb.locator('.lb-panel .muted.small').first().textContent()).startsWith('2 /'), { what: 'the next result' });
    }
    await page.keyboard.press('Escape');
    await lb.waitFor({ state: 'detached' });

    // History: the three queries, newest first; one click runs one again.
    const items = page.locator('.history-item');
    await waitFor(async () => (await items.count()) === 3, { what: 'three history entries' });
    await shot(page, 'search-history');
    await items.nth(2).click();
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '海报_春季新品.png', { what: 'the re-run from history' });

    // A mirrored copy: with the switch on the original is found and says how it was turned.
    await page.locator('label[for=variants]').click();
    assert(await page.locator('#variants').isChecked(), 'the mirror/rotation switch is on');
    await dropFile(page, join(server.queries, 'mirror.png'), 'mirror.png', 'image/png');
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '品牌_蓝色标志.png', { what: 'the original of the mirrored query' });
    const turned = await page.locator('.grid .rcard').first().locator('.badge.variant').textContent();
    assert(turned === '镜像命中', `the hit says it was found mirrored (${turned})`);
    await shot(page, 'search-mirrored');
    await page.locator('label[for=variants]').click();

    // Nothing above 100 %: the empty answer says what to try.
    await page.fill('input[aria-label="最低相似度数值"]', '100');
    await page.locator('input[aria-label="最低相似度数值"]').blur();
    await dropFile(page, join(server.queries, 'unrelated.png'), 'unrelated.png', 'image/png');
    await page.locator('.empty strong').waitFor();
    assert((await page.locator('.empty strong').textContent()).includes('没有找到相似度 ≥ 100% 的图片'), 'empty message names the minimum');
    assert(await page.getByRole('button', { name: '降到 60% 再找' }).count() === 1, 'offers a lower minimum');
    await shot(page, 'search-empty-result');
    assertClean(problems);
  } finally {
    await browser.close();
    await server.stop();
  }
}
