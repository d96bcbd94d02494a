// What a designer checks in the second round: queries the browser cannot draw show the server's
// preview (PSD, TIFF, HEIC); every card says where the file is and identical copies are one card
// with their places; 1:1 shows the original's own pixels; the overlay lays the query exactly over
// a long page's matched band; files that are no pictures are listed in 状态; an ordinary user sees
// the libraries read-only; the phone layout keeps every target at 40 px and nothing off-screen.
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { dirname } from 'node:path';
import {
  startServer, launchBrowser, newContext, adminClient, indexLibrary, assert, assertClean, shot, waitFor, dropFile,
  assertAccessible, assertTouchTargets, assertNothingOffScreen, ApiClient, PHONE,
} from '../lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const USER_PHONE = '13912340000';
const USER_PASSWORD = 'designer-2026';

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  execFileSync('/usr/bin/python3', [join(here, '..', 'lib', 'make_extra_fixtures.py'), server.lib, server.queries], { stdio: 'inherit' });
  const browser = await launchBrowser();
  try {
    const api = await adminClient(server);
    await indexLibrary(server, api);
    let r = await api.post('/api/user-create', { phone: USER_PHONE, password: USER_PASSWORD, nickname: '设计师小王' });
    assert(r.status === 200, `user-create answered ${r.status} ${JSON.stringify(r.json)}`);

    const { ctx, problems, base } = await newContext(browser, { server, token: api.token() });
    const page = await ctx.newPage();
    await page.goto(`${base}/`);
    await page.locator('.dz-empty').waitFor();

    // Queries in formats the browser cannot draw: the panel, the history and compare show them.
    const queries = [['query.psd', 'image/vnd.adobe.photoshop'], ['query.tif', 'image/tiff']];
    if (existsSync(join(server.queries, 'query.heic'))) queries.push(['query.heic', 'image/heic']);
    for (const [name, type] of queries) {
      await dropFile(page, join(server.queries, name), name, type);
      await waitFor(async () => (await page.locator('.query-preview .qname').textContent()) === name, { what: `${name} in the query panel` });
      await waitFor(() => page.locator('.query-preview .qimg img').evaluate((i) => !i.hidden && i.complete && i.naturalWidth > 0), { what: `${name}'s preview` });
      await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '海报_夏日促销.png', { what: `${name}'s first hit` });
      await shot(page, `query-${name.replace('.', '-')}`);
    }
    const want = queries.length;
    await waitFor(() => page.locator('.history-item img').evaluateAll((imgs, n) => imgs.length >= n && imgs.every((i) => i.complete && i.naturalWidth > 0), want), { what: 'history thumbnails of every query' });

    // The hit and its identical copy in another folder: one card, its folder, its date, "2 处".
    const card = page.locator('.grid .rcard').first();
    await waitFor(async () => (await card.locator('.places-btn').count()) === 1, { what: 'the copies button' });
    assert((await card.locator('.places-btn').textContent()).trim() === '2 处', 'two places');
    const names = await page.locator('.grid .rcard .name').allTextContents();
    assert(names.filter((n) => n === '海报_夏日促销.png').length === 1, `the copies are one card (${names})`);
    const folder = (await card.locator('.folder span').textContent()).trim();
    assert(folder === 'lib / 海报' || folder === 'lib / 海报/备份/2026 春季', `the card shows its folder (${folder})`);
    assert(/\d{4}-\d{2}-\d{2}$/.test(await card.locator('.sub').textContent()), 'the card shows the date');
    assert(await card.getByRole('button', { name: '复制路径' }).isVisible(), 'copy is visible without hovering');
    await card.locator('.places-btn').click();
    const places = await card.locator('.place-list li .pl').allTextContents();
    assert(places.length === 2 && places.some((p) => p.includes('备份')), `every place is listed (${places})`);
    await shot(page, 'card-copies');

    // Compare with a PSD query: the query side is the server's preview.
    await dropFile(page, join(server.queries, 'query.psd'), 'query.psd', 'image/vnd.adobe.photoshop');
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '海报_夏日促销.png', { what: 'the PSD hit' });
    await page.locator('.grid .rcard .thumb').first().click();
    const lb = page.locator('.lightbox');
    await page.locator('.lightbox[data-loaded]').waitFor();
    await lb.getByRole('button', { name: '与查询图对比' }).click();
    await waitFor(() => lb.locator('.compare-side img').evaluateAll((imgs) => imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)), { what: 'both sides of the PSD compare' });
    await shot(page, 'compare-psd');
    await page.keyboard.press('Escape');

    // 1:1 of a 5120×2880 picture shows 5120 pixels across, from the original file.
    await page.fill('input[aria-label="最低相似度数值"]', '0');
    await page.locator('input[aria-label="最低相似度数值"]').blur();
    const wideHit = await searchFor(page, server, '宽幅_5120x2880.png');
    await wideHit.locator('.thumb').click();
    await page.locator('.lightbox[data-loaded]').waitFor();
    await lb.getByRole('button', { name: '原始大小 1:1' }).click();
    await waitFor(() => page.locator('.lightbox').evaluate((el) => el.dataset.source === 'original'), { what: 'the original to be asked for' });
    await waitFor(() => page.locator('.lb-canvas img').evaluate((i) => i.complete && i.naturalWidth === 5120), { what: 'the original picture' });
    const across = await page.locator('.lb-canvas').evaluate((c) => c.getBoundingClientRect().width);
    assert(Math.round(across) === 5120, `1:1 is 5120 px across (${across})`);
    assert((await lb.locator('.lb-zoom').textContent()) === '100%', 'labelled 100%');
    await shot(page, 'lightbox-1to1');
    await page.keyboard.press('Escape');

    // The long page's band: outlined over the original, and the overlay lines the query up.
    await page.fill('input[aria-label="最低相似度数值"]', '80');
    await page.locator('input[aria-label="最低相似度数值"]').blur();
    await dropFile(page, join(server.queries, 'region.png'), 'region.png', 'image/png');
    await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === '长图_首页改版.png', { what: 'the long page' });
    await page.locator('.grid .rcard .thumb').first().click();
    await page.locator('.lightbox[data-loaded]').waitFor();
    assert(await page.locator('.lightbox').evaluate((el) => el.dataset.source === 'original'), 'a matched band is shown from the original');
    const tint = await page.locator('.lb-band').evaluate((b) => getComputedStyle(b).backgroundColor);
    assert(tint === 'rgba(0, 0, 0, 0)', `the band is not tinted (${tint})`);
    await lb.getByRole('button', { name: '与查询图对比' }).click();
    await lb.getByRole('button', { name: '叠加' }).click();
    await waitFor(() => lb.locator('.overlay-wrap img.hit').evaluate((i) => i.complete && i.naturalWidth > 0 && i.style.top !== ''), { what: 'the overlay' });
    const geo = await page.evaluate(() => {
      const wrap = document.querySelector('.overlay-wrap').getBoundingClientRect();
      const top = document.querySelector('.overlay-wrap img.top').getBoundingClientRect();
      const hitImg = document.querySelector('.overlay-wrap img.hit').getBoundingClientRect();
      const bg = getComputedStyle(document.querySelector('.overlay-wrap')).backgroundColor;
      return { wrap: [wrap.left, wrap.top, wrap.width, wrap.height], top: [top.left, top.top, top.width, top.height], hit: [hitImg.top, hitImg.height], bg };
    });
    // The band of the long page is y 2176–3264 of 6000: the query covers exactly that part.
    const k = geo.wrap[3] / 1088;
    assert(geo.top.every((v, i) => Math.abs(v - geo.wrap[i]) < 0.5), `the query fills the frame (${JSON.stringify(geo)})`);
    assert(Math.abs(geo.hit[0] - (geo.wrap[1] - 2176 * k)) < 1 && Math.abs(geo.hit[1] - 6000 * k) < 1, `the band lies under the query (${JSON.stringify(geo)})`);
    assert(Math.abs(geo.wrap[2] / geo.wrap[3] - 750 / 1088) < 0.01, `the frame has the band's shape (${JSON.stringify(geo)})`);
    assert(geo.bg === 'rgb(107, 114, 128)', `a neutral background (${geo.bg})`);
    await shot(page, 'compare-overlay-aligned');
    await page.keyboard.press('Escape');

    // A crop hit as the crop search answers it (the real hit, given a crop box): the box is drawn
    // over the original and the overlay lines the query up with it; the badge names it.
    const crop = { x: 120, y: 2400, width: 420, height: 560 };
    await page.evaluate(async (box) => {
      const { store } = await import('/static/js/store.js');
      const { openLightbox } = await import('/static/js/lightbox.js');
      const r = { ...store.lastResults[0], match_type: 'image', query_match_type: 'crop', crop_box: box, region_label: '局部命中 裁剪区域' };
      delete r.region_y; delete r.region_height;
      window.__cropHit = r;
      openLightbox([r], 0, store.query);
    }, crop);
    await page.locator('.lightbox[data-loaded]').waitFor();
    const badge = await page.evaluate(async () => (await import('/static/js/search.js')).matchBadges(window.__cropHit));
    assert(badge.length === 1 && badge[0].text === '局部命中 裁剪区域' && badge[0].cls === 'region', `the crop badge (${JSON.stringify(badge)})`);
    const drawn = await page.evaluate(() => {
      const c = document.querySelector('.lb-canvas').getBoundingClientRect();
      const b = document.querySelector('.lb-band').getBoundingClientRect();
      return { x: (b.left - c.left) / c.width, y: (b.top - c.top) / c.height, w: b.width / c.width, h: b.height / c.height, label: document.querySelector('.lb-band span').textContent };
    });
    assert(Math.abs(drawn.x - 120 / 750) < 0.005 && Math.abs(drawn.y - 2400 / 6000) < 0.005 && Math.abs(drawn.w - 420 / 750) < 0.005 && Math.abs(drawn.h - 560 / 6000) < 0.005, `the crop box is drawn where it is (${JSON.stringify(drawn)})`);
    assert(drawn.label === '局部命中 裁剪区域', 'the box carries the label');
    await shot(page, 'lightbox-crop');
    await lb.getByRole('button', { name: '与查询图对比' }).click();
    await lb.getByRole('button', { name: '叠加' }).click();
    await waitFor(() => lb.locator('.overlay-wrap img.hit').evaluate((i) => i.complete && i.naturalWidth > 0 && i.style.left !== ''), { what: 'the crop overlay' });
    const cgeo = await page.evaluate(() => {
      const wrap = document.querySelector('.overlay-wrap').getBoundingClientRect();
      const hitImg = document.querySelector('.overlay-wrap img.hit').getBoundingClientRect();
      return { wrap: [wrap.left, wrap.top, wrap.width, wrap.height], hit: [hitImg.left, hitImg.top, hitImg.width] };
    });
    const ck = cgeo.wrap[2] / 420;
    assert(Math.abs(cgeo.wrap[3] / ck - 560) < 2, `the frame has the crop's shape (${JSON.stringify(cgeo)})`);
    assert(Math.abs(cgeo.hit[0] - (cgeo.wrap[0] - 120 * ck)) < 1 && Math.abs(cgeo.hit[1] - (cgeo.wrap[1] - 2400 * ck)) < 1 && Math.abs(cgeo.hit[2] - 750 * ck) < 1, `the crop lies under the query (${JSON.stringify(cgeo)})`);
    await shot(page, 'compare-crop');
    await page.keyboard.press('Escape');

    // 状态 lists the files that are no pictures, without making them errors.
    await page.goto(`${base}/#/status`);
    await page.locator('.unreadable-list li').first().waitFor();
    const listed = await page.locator('.unreadable-list .mono').allTextContents();
    // Each file that is no picture is shown somewhere: listed here, or an error of 错误 when its
    // reader reports one (a design file that does not render).
    const errors = JSON.stringify((await api.get('/api/index-errors')).json);
    for (const f of ['empty.psd', 'notes.jpg', '坏图.png']) assert(listed.some((p) => p.endsWith(f)) || errors.includes(f), `${f} is listed (${listed})`);
    assert(listed.some((p) => p.endsWith('notes.jpg')) && listed.some((p) => p.endsWith('坏图.png')), `the files that are no pictures are listed (${listed})`);
    await shot(page, 'status-unreadable');
    await assertAccessible(page, 'status with unreadable files');
    assertClean(problems, 'administrator');
    await ctx.close();

    // An ordinary user: the libraries read-only with their counts, no index controls.
    const userApi = new ApiClient(server.url);
    r = await userApi.post('/api/login', { method: 'password', phone: USER_PHONE, password: USER_PASSWORD });
    assert(r.status === 200, `the user signs in (${r.status})`);
    for (const [size, viewport, phone] of [['desktop', undefined, false], ['phone', PHONE, true]]) {
      for (const scheme of ['light', 'dark']) {
        const u = await newContext(browser, { server, token: userApi.token(), viewport, phone, colorScheme: scheme });
        const up = await u.ctx.newPage();
        await up.goto(`${u.base}/#/library`);
        await up.locator('.root-row.readonly').first().waitFor();
        await waitFor(async () => /\d+ 张/.test(await up.locator('.root-row .count').first().textContent()), { what: 'the counts' });
        assert(await up.locator('#root-add').isHidden(), 'no add field');
        assert(await up.getByRole('button', { name: /移除/ }).count() === 0, 'no remove');
        assert(await up.locator('.root-row input[type=checkbox]').count() === 0, 'no ticks');
        assert(await up.getByRole('button', { name: '完整重建' }).isHidden(), 'no full rebuild');
        assert(await up.locator('.cache-box').count() === 0 || await up.locator('.cache-box').first().isHidden(), 'no cache folders');
        await shot(up, `user-${size}-${scheme}-library`);
        await assertAccessible(up, `user library ${size} ${scheme}`);
        await up.goto(`${u.base}/#/status`);
        await up.locator('h1', { hasText: '索引状态' }).waitFor();
        assert(await up.getByRole('button', { name: '更新索引' }).isHidden(), 'no index start for a user');
        await shot(up, `user-${size}-${scheme}-status`);
        await up.goto(`${u.base}/#/errors`);
        await up.locator('tbody tr').first().waitFor();
        assert(await up.getByRole('button', { name: /^忽略/ }).count() === 0, 'no 忽略 for a user');
        await shot(up, `user-${size}-${scheme}-errors`);
        await assertAccessible(up, `user errors ${size} ${scheme}`);
        if (phone) {
          await up.goto(`${u.base}/`);
          await up.locator('.dz-empty').waitFor();
          await dropFile(up, join(server.queries, 'query_1mp.jpg'), 'query_1mp.jpg', 'image/jpeg');
          await up.locator('.grid .rcard .name').first().waitFor();
          await waitFor(() => up.locator('.grid .rcard img').first().evaluate((i) => i.complete && i.naturalWidth > 0), { what: 'the phone thumbnail' });
          await assertTouchTargets(up, `phone ${scheme} search`);
          await assertNothingOffScreen(up, `phone ${scheme} search`);
          // The results come up into the first screen instead of starting near its bottom.
          await shot(up, `user-phone-${scheme}-search`);
          const where = await up.locator('.grid .rcard').first().evaluate((c) => ({ top: c.getBoundingClientRect().top, sy: window.scrollY, dh: document.documentElement.scrollHeight, ih: window.innerHeight }));
          assert(where.top < where.ih / 2, `the first result in the upper half of the phone screen (${JSON.stringify(where)})`);
          await up.locator('.grid .rcard .thumb').first().click();
          await up.locator('.lightbox[data-loaded]').waitFor();
          await up.getByRole('button', { name: '与查询图对比' }).click();
          const bar = await up.locator('.compare-bar').boundingBox();
          const sides = await up.locator('.compare-side img').evaluateAll((imgs) => imgs.map((i) => i.getBoundingClientRect().top));
          assert(sides.every((t) => t >= bar.y + bar.height - 1), `the compare switch is not covered (${JSON.stringify({ bar, sides })})`);
          const caps = await up.locator('.compare-side .cap').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().bottom));
          const sheet = await up.locator('.lb-panel').boundingBox();
          assert(caps.every((b) => b <= sheet.y + 1), `captions above the sheet (${caps} / ${sheet.y})`);
          await shot(up, `user-phone-${scheme}-compare`);
        }
        assertClean(u.problems, `user ${size} ${scheme}`);
        await u.ctx.close();
      }
    }
  } finally {
    await browser.close();
    await server.stop();
  }
}

async function searchFor(page, server, name) {
  // The wide picture is found by its own preview: drop the original file itself.
  await dropFile(page, join(server.lib, '大图', name), name, 'image/png');
  await waitFor(async () => (await page.locator('.grid .rcard .name').first().textContent()) === name, { what: `${name} as first hit` });
  return page.locator('.grid .rcard').first();
}
