// Front-end speed in real Chromium against a real `zuno serve` on loopback:
//  1. first load of the main page (signed out and signed in): bytes transferred and the time
//     until the view is interactive;
//  2. drop of a 1-megapixel JPEG → first result thumbnail painted, over an index of N images
//     (default 100,000: the fixture library plus generated rows), p50 of 10 runs, with the
//     page's own share (script and layout before the request and after the answer).
//
//   node bench/web_bench.mjs [--zuno build/zuno] [--rows 100000] [--runs 10]
import { join, dirname, resolve } from 'node:path';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { fileURLToPath } from 'node:url';
import {
  startServer, adminClient, indexLibrary, launchBrowser, newContext, ApiClient, NEW_ADMIN_PASSWORD, waitFor,
} from '../tests/e2e/lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const zuno = resolve(opt('--zuno', join(here, '..', 'build', 'zuno')));
const ROWS = Number(opt('--rows', 100000));
const RUNS = Number(opt('--runs', 10));

const p50 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const fmt = (x) => `${x.toFixed(1)} ms`;

// Rows of random fingerprints under the library root, so that every search ranks them all.
const FILL = `
import json, random, sqlite3, sys, time
db, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(7)
con = sqlite3.connect(db)
rows = []
for i in range(n):
    color = [rnd.random() for _ in range(64)]
    s = sum(color)
    rows.append((f"{root}/生成/{i // 1000:03d}/图_{i:06d}.jpg", f"图_{i:06d}.jpg", 200000 + i, 1700000000000000000 + i,
                 rnd.choice([640, 800, 1200, 1920]), rnd.choice([480, 600, 900, 1080]),
                 "%016x" % rnd.getrandbits(64), "%016x" % rnd.getrandbits(64),
                 json.dumps([round(c / s, 6) for c in color], separators=(",", ":")), time.time()))
con.executemany("INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, indexed_at) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
con.commit()
print(con.execute("SELECT COUNT(*) FROM images").fetchone()[0])
`;

async function firstLoad(browser, server, token, label) {
  const { ctx } = await newContext(browser, { server, token });
  const page = await ctx.newPage();
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  let bytes = 0;
  let requests = 0;
  cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; requests++; });
  await page.goto(`${server.url}/`, { waitUntil: 'networkidle' });
  const mark = token ? 'zuno:interactive' : 'zuno:signin-ready';
  const t = await page.evaluate((m) => {
    const e = performance.getEntriesByName(m)[0];
    const nav = performance.getEntriesByType('navigation')[0];
    return { ready: e ? e.startTime : NaN, dcl: nav.domContentLoadedEventEnd };
  }, mark);
  await ctx.close();
  console.log(`first load, ${label}: ${(bytes / 1024).toFixed(1)} KiB in ${requests} requests; DOMContentLoaded ${fmt(t.dcl)}; interactive ${fmt(t.ready)}`);
  return { bytes, requests, ...t };
}

async function main() {
  console.log(`machine: nproc ${cpus().length}`);
  let server = await startServer({ zuno });
  const api = await adminClient(server);
  await indexLibrary(server, api);
  await server.stop({ keep: true });
  const total = execFileSync('/usr/bin/python3', ['-c', FILL, join(server.dataDir, 'image_index.sqlite3'), server.lib, String(ROWS)]).toString().trim();
  console.log(`index: ${total} images`);
  server = await startServer({ zuno, reuse: server.work });
  const admin = new ApiClient(server.url);
  let r = await admin.post('/api/login', { method: 'admin', phone: server.adminPhone, password: NEW_ADMIN_PASSWORD });
  if (r.status !== 200) throw new Error(`login ${r.status}`);
  const query = join(server.queries, 'query_1mp.jpg');
  const { readFileSync } = await import('node:fs');
  const queryB64 = readFileSync(query).toString('base64');

  // Warm: searches until the in-memory ranking has picked up every row.
  await waitFor(async () => {
    const form = new FormData();
    form.append('image', new Blob([readFileSync(query)], { type: 'image/jpeg' }), 'warm.jpg');
    form.append('limit', '20');
    const res = await admin.call('POST', '/api/search', form);
    return res.status === 200 && res.json.search_ms < 200;
  }, { timeout: 120000, interval: 500, what: 'a warm search cache' });

  const browser = await launchBrowser();
  try {
    await firstLoad(browser, server, '', 'sign-in page');
    await firstLoad(browser, server, admin.token(), 'signed in (search view)');

    const { ctx } = await newContext(browser, { server, token: admin.token() });
    const runs = [];
    for (let i = 0; i < RUNS + 1; i++) {
      // A fresh page each time: the browser's image cache would otherwise hand out the
      // thumbnails of the previous run without asking the server.
      const page = await ctx.newPage();
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
      await page.goto(`${server.url}/`);
      await page.locator('.dz-empty').waitFor();
      await page.waitForLoadState('networkidle');
      await cdp.send('Performance.enable');
      const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
      // Wait without polling: an observer in the page resolves on the page's own mark.
      const waitMark = page.evaluate(() => new Promise((resolve) => {
        if (performance.getEntriesByName('zuno:first-thumb').length) { resolve(); return; }
        new PerformanceObserver((list, obs) => {
          if (list.getEntries().some((e) => e.name === 'zuno:first-thumb')) { obs.disconnect(); resolve(); }
        }).observe({ type: 'mark' });
      }));
      // The test's own work (decoding the file's bytes into a File) happens before counting.
      await page.evaluate(({ b64, name }) => {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
        window.__dt = new DataTransfer();
        window.__dt.items.add(new File([bytes], name, { type: 'image/jpeg' }));
      }, { b64: queryB64, name: `query_${i}.jpg` });
      const before = await metrics();
      await page.evaluate(() => {
        const target = document.querySelector('main');
        for (const t of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: window.__dt }));
      });
      await waitMark;
      const m = await page.evaluate(() => {
        const get = (n) => (performance.getEntriesByName(n)[0] || {}).startTime;
        const img = document.querySelector('.grid .rcard img');
        const res = performance.getEntriesByName(img.currentSrc || img.src).pop();
        const search = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/search')).pop();
        return { drop: get('zuno:drop'), sent: get('zuno:search-sent'), received: get('zuno:search-received'), rendered: get('zuno:results-rendered'), first: get('zuno:first-thumb'), thumbEnd: res ? res.responseEnd : NaN, searchStart: search ? search.startTime : NaN, searchEnd: search ? search.responseEnd : NaN };
      });
      const after = await metrics();
      // Main-thread time the page itself spent (script, style, layout) from the drop to the
      // painted thumbnail, as the browser counts it; the measuring script adds a little.
      const busy = ['ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'].reduce((t, k) => t + (after[k] - before[k]) * 1000, 0);
      // CPU time of the page's main thread (not stretched when a loaded machine deschedules it),
      // less the time it spent answering this benchmark's own DevTools commands.
      const cpu = ((after.ThreadTime - before.ThreadTime) - (after.DevToolsCommandDuration - before.DevToolsCommandDuration)) * 1000;
      const searchMs = await page.locator('.results-head .meta').textContent();
      await page.close();
      if (i === 0) continue; // warm-up run, not counted
      const pageWork = (m.sent - m.drop) + (m.rendered - m.received) + Math.max(0, m.first - m.thumbEnd);
      runs.push({
        total: m.first - m.drop, pageWork, busy, cpu, request: m.searchEnd - m.searchStart, thumb: m.thumbEnd - m.rendered, meta: searchMs,
        beforeRequest: m.sent - m.drop, toSend: m.searchStart - m.sent, afterAnswer: m.received - m.searchEnd, render: m.rendered - m.received, paint: m.first - m.thumbEnd,
      });
    }
    console.log(`drop → first thumbnail painted over ${total} images, ${RUNS} runs:`);
    console.log(`  p50 total      ${fmt(p50(runs.map((x) => x.total)))}   (min ${fmt(Math.min(...runs.map((x) => x.total)))}, max ${fmt(Math.max(...runs.map((x) => x.total)))})`);
    console.log(`  p50 page work  ${fmt(p50(runs.map((x) => x.pageWork)))}  (script and layout before the request and after the answer, paint after the thumbnail arrived)`);
    console.log(`  p50 main-thread script+style+layout ${fmt(p50(runs.map((x) => x.busy)))} (browser's own counters, drop → painted)`);
    console.log(`  p50 main-thread CPU time ${fmt(p50(runs.map((x) => x.cpu)))} (drop → painted, less this benchmark's DevTools commands)`);
    console.log(`  p50 search request ${fmt(p50(runs.map((x) => x.request)))}, p50 thumbnail fetch ${fmt(p50(runs.map((x) => x.thumb)))}`);
    console.log(`  p50 parts: drop→request built ${fmt(p50(runs.map((x) => x.beforeRequest)))}, →request started ${fmt(p50(runs.map((x) => x.toSend)))}, answer→parsed ${fmt(p50(runs.map((x) => x.afterAnswer)))}, grid built ${fmt(p50(runs.map((x) => x.render)))}, thumbnail→painted ${fmt(p50(runs.map((x) => x.paint)))}`);
    console.log(`  result line of the last run: ${runs[runs.length - 1].meta}`);
    writeFileSync(join(here, '..', 'build', 'web_bench_runs.json'), JSON.stringify(runs, null, 2));
    await ctx.close();
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
