// In the desktop window a bridge object is present before the page's scripts run: the page draws
// its own title bar with a drag region and the window buttons, and resize strips along the
// edges; in a plain browser none of that appears.
import { startServer, launchBrowser, newContext, assert, assertClean, shot, waitFor } from '../lib/harness.mjs';

const BRIDGE = () => {
  const calls = [];
  let maximized = false;
  window.__calls = calls;
  window.zunoWindow = {
    window_minimize: async () => { calls.push(['minimize']); },
    window_is_maximized: async () => maximized,
    window_toggle_maximize: async () => { maximized = !maximized; calls.push(['toggle']); return maximized; },
    window_close: async () => { calls.push(['close']); },
    window_get_size: async () => ({ w: 1280, h: 840 }),
    window_resize: async (w, h, anchor) => { calls.push(['resize', w, h, anchor]); },
  };
};

export default async function ({ zuno }) {
  const server = await startServer({ zuno });
  const browser = await launchBrowser();
  try {
    const plain = await newContext(browser, { server });
    const pp = await plain.ctx.newPage();
    await pp.goto(`${plain.base}/`);
    await pp.locator('.signin-card').waitFor();
    assert(await pp.locator('.titlebar').count() === 0 && await pp.locator('.resize-strip').count() === 0, 'no window chrome in a browser');
    assertClean(plain.problems, 'browser page');

    const win = await newContext(browser, { server, viewport: { width: 1280, height: 840 } });
    await win.ctx.addInitScript(BRIDGE);
    const page = await win.ctx.newPage();
    await page.goto(`${win.base}/`);
    await page.locator('.titlebar').waitFor();
    const region = await page.locator('.titlebar .drag').evaluate((el) => getComputedStyle(el).getPropertyValue('-webkit-app-region') || getComputedStyle(el).getPropertyValue('app-region'));
    assert(region.trim() === 'drag', `the title strip is a drag region (${region})`);
    const bar = await page.locator('.titlebar').boundingBox();
    assert(bar.height === 40 && bar.y === 0, 'a 40 px bar along the top');
    assert(await page.locator('.resize-strip').count() === 8, 'resize strips on four edges and four corners');
    await shot(page, 'window-signin');

    await page.getByRole('button', { name: '最小化' }).click();
    await page.getByRole('button', { name: '最大化' }).click();
    await page.getByRole('button', { name: '还原' }).waitFor();
    await page.getByRole('button', { name: '关闭' }).click();

    // Drag the right edge by 60 px and the top-left corner by (-30, -20).
    const e = await page.locator('.resize-strip.e').boundingBox();
    await page.mouse.move(e.x + 2, e.y + e.height / 2);
    await page.mouse.down();
    await page.mouse.move(e.x + 62, e.y + e.height / 2, { steps: 4 });
    await page.mouse.up();
    const nw = await page.locator('.resize-strip.nw').boundingBox();
    await page.mouse.move(nw.x + 2, nw.y + 2);
    await page.mouse.down();
    await page.mouse.move(nw.x - 28, nw.y - 18, { steps: 4 });
    await page.mouse.up();
    const calls = await waitFor(async () => {
      const c = await page.evaluate(() => window.__calls);
      return c.filter((x) => x[0] === 'resize').length >= 2 ? c : null;
    }, { what: 'resize calls' });
    const names = calls.map((c) => c[0]);
    assert(names.includes('minimize') && names.includes('toggle') && names.includes('close'), `window buttons call the bridge (${names})`);
    const resizes = calls.filter((c) => c[0] === 'resize');
    const east = resizes.filter((c) => c[3] === 'nw');
    const corner = resizes.filter((c) => c[3] === 'se');
    assert(east.length && east[east.length - 1][1] === 1340 && east[east.length - 1][2] === 840, `right edge: wider, top-left fixed (${JSON.stringify(east)})`);
    assert(corner.length && corner[corner.length - 1][1] === 1310 && corner[corner.length - 1][2] === 860, `top-left corner: bottom-right fixed (${JSON.stringify(corner)})`);
    assertClean(win.problems, 'window page');
  } finally {
    await browser.close();
    await server.stop();
  }
}
