// Every view at desktop (1440×900) and phone (390×844) size, light and dark, saved as
// screenshots; on a phone the results are one column with a bottom tab bar; nothing overflows.
import { join } from 'node:path';
import { startServer, launchBrowser, newContext, adminClient, indexLibrary, assert, assertClean, shot, waitFor, dropFile, assertNoSidewaysOverflow, assertAccessible, DESKTOP, PHONE } from '../lib/harness.mjs';

const MAIN_VIEWS = ['library', 'status', 'errors', 'settings'];
const ADMIN_VIEWS = ['users', 'activity', 'feedback', 'tutorial', 'logs', 'diagnostics'];

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    await indexLibrary(server, api);
    let r = await api.post('/api/feedback', { content: '搜索 PSD 时预览出来得有点慢，能否加快？', contact: '微信 zuno-design' });
    assert(r.status === 200, 'a feedback ticket is filed');
    r = await api.post('/api/feedback-reply', { id: r.json.item.id, reply: '收到，下个版本会优化 PSD 预览。' });
    assert(r.status === 200, 'the ticket is answered');

    for (const [size, viewport, phone] of [['desktop', DESKTOP, false], ['phone', PHONE, true]]) {
      for (const scheme of ['light', 'dark']) {
        const tag = `${size}-${scheme}`;
        const signedOut = await newContext(browser, { server, viewport, colorScheme: scheme, phone });
        const sp = await signedOut.ctx.newPage();
        await sp.goto(`${signedOut.base}/`);
        await sp.locator('.signin-card form').waitFor();
        await assertNoSidewaysOverflow(sp, `${tag} sign-in`);
        await shot(sp, `${tag}-signin`);
        await assertAccessible(sp, `${tag} sign-in`);
        await sp.getByRole('tab', { name: '验证码登录' }).click();
        await shot(sp, `${tag}-signin-code`);
        await sp.getByRole('button', { name: '注册账号' }).click();
        await shot(sp, `${tag}-register`);
        await signedOut.ctx.close();

        const { ctx, problems, base } = await newContext(browser, { server, token: api.token(), viewport, colorScheme: scheme, phone });
        const page = await ctx.newPage();
        await page.goto(`${base}/`);
        await page.locator('.dz-empty').waitFor();
        await shot(page, `${tag}-search-start`);
        await assertAccessible(page, `${tag} search start`);
        // Everything from 0 % so that the grid fills.
        await page.fill('input[aria-label="最低相似度数值"]', '0');
        await page.locator('input[aria-label="最低相似度数值"]').blur();
        await dropFile(page, join(server.queries, 'query_1mp.jpg'), 'query_1mp.jpg', 'image/jpeg');
        await waitFor(async () => (await page.locator('.grid .rcard').count()) >= 5, { what: 'a full grid' });
        await waitFor(() => page.locator('.grid .rcard img').first().evaluate((i) => i.complete && i.naturalWidth > 0), { what: 'thumbnails' });
        await assertNoSidewaysOverflow(page, `${tag} search`);
        if (phone) {
          const lefts = await page.locator('.grid .rcard').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
          assert(lefts.length >= 2 && new Set(lefts).size === 1, `one column of results on a phone (${lefts})`);
          const rail = await page.locator('nav.rail').boundingBox();
          assert(rail.y > PHONE.height - 100 && rail.width >= PHONE.width - 1, `the navigation is a bottom tab bar (${JSON.stringify(rail)})`);
          await page.evaluate(() => window.scrollTo(0, document.querySelector('.grid').offsetTop - 80));
        } else {
          const cols = await page.locator('.grid .rcard').evaluateAll((els) => new Set(els.map((e) => Math.round(e.getBoundingClientRect().left))).size);
          assert(cols >= 4, `several columns on a desktop (${cols})`);
        }
        await shot(page, `${tag}-search-results`);
        await assertAccessible(page, `${tag} search results`);
        await page.evaluate(() => window.scrollTo(0, 0));
        // On a phone the settings fold away once a picture is in: open them first.
        if (phone) {
          await page.locator('.options-toggle').click();
          await shot(page, `${tag}-search-settings-open`);
        }
        await page.locator('#scope-btn').click();
        await page.locator('.scope-pop .tree-row').nth(1).waitFor();
        await page.locator('.scope-pop .twist:not(.leaf)').first().click();
        await page.locator('.scope-pop .tree-children .tree-row').first().waitFor();
        await shot(page, `${tag}-scope-tree`);
        await page.keyboard.press('Escape');
        await page.locator('.grid .rcard .thumb').first().click();
        await page.locator('.lightbox[data-loaded]').waitFor();
        await shot(page, `${tag}-lightbox`);
        await assertAccessible(page, `${tag} large view`);
        await page.keyboard.press('Escape');

        for (const v of MAIN_VIEWS) {
          await page.goto(`${base}/#/${v}`);
          await page.locator(`section.view[aria-label="${{ library: '素材库', status: '状态', errors: '错误', settings: '设置' }[v]}"]`).waitFor();
          await page.waitForLoadState('networkidle');
          await assertNoSidewaysOverflow(page, `${tag} ${v}`);
          await shot(page, `${tag}-${v}`);
          await assertAccessible(page, `${tag} ${v}`);
          if (v === 'settings') {
            await page.locator('.tut-step').first().waitFor();
            await page.locator('.ticket .reply').first().waitFor();
            await page.locator('.contact-card[data-checked]').waitFor({ state: 'attached' });
            assert(await page.locator('.contact-card').isHidden(), 'the placeholder contact picture is not offered');
            await shot(page, `${tag}-settings-full`, { fullPage: true });
          }
        }
        for (const v of ADMIN_VIEWS) {
          await page.goto(`${base}/admin#/${v}`);
          await page.locator(`.admin-tabs a[aria-current=page][data-tab=${v}]`).waitFor();
          await page.waitForLoadState('networkidle');
          await page.waitForTimeout(200);
          await shot(page, `${tag}-admin-${v}`);
          if (phone && v === 'users') {
            const rights = await page.locator('.cell-actions button').evaluateAll((bs) => bs.map((b) => b.getBoundingClientRect().right));
            assert(rights.length && rights.every((x) => x <= PHONE.width), `the row actions are on screen (${rights})`);
          }
          await assertAccessible(page, `${tag} admin ${v}`);
        }
        assertClean(problems, tag);
        await ctx.close();
      }
    }
  } finally {
    await browser.close();
    await server.stop();
  }
}
