// Browser-test harness: starts a real `zuno serve` on a free loopback port with a fresh data
// directory and a generated picture library, drives Debian's chromium through playwright-core,
// watches every page for console errors and failed requests, and saves screenshots.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.error('playwright-core is not installed: run scripts/bootstrap.sh (npm ci in tests/e2e)');
  process.exit(2);
}

export const CHROMIUM = process.env.ZUNO_E2E_CHROMIUM || '/usr/bin/chromium';
export const DESKTOP = { width: 1440, height: 900 };
export const PHONE = { width: 390, height: 844 };
// A host name that resolves to the loopback address inside the test browser only: pages served
// under it are plain HTTP and not a secure context, like a colleague's LAN address.
export const LAN_HOST = 'zuno-lan.test';

export function assert(cond, message) {
  if (!cond) throw new Error(`断言失败: ${message}`);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

/** Writes the fixture library and queries into `dir` (lib/, queries/). */
export function makeFixtures(dir) {
  const lib = join(dir, 'lib');
  const queries = join(dir, 'queries');
  execFileSync('/usr/bin/python3', [join(here, 'make_fixtures.py'), lib, queries], { stdio: 'inherit' });
  return { lib, queries };
}

/**
 * Starts the server. Returns {url, port, dataDir, lib, queries, adminPhone, initialPassword(),
 * stop()}. The administrator password is left unset, so start-up writes a random initial one.
 */
export async function startServer({ zuno, env = {}, reuse = '' } = {}) {
  const work = reuse || mkdtempSync(join(tmpdir(), 'zuno-e2e-'));
  const dataDir = join(work, 'data');
  let lib = join(work, 'lib');
  let queries = join(work, 'queries');
  if (!reuse) {
    mkdirSync(dataDir);
    ({ lib, queries } = makeFixtures(work));
  }
  const port = await freePort();
  const childEnv = { ...process.env, ZUNO_DATA_DIR: dataDir, HOME: work, AUTO_INDEX_INTERVAL_SECONDS: '0', ...env };
  delete childEnv.ZUNO_ADMIN_PASSWORD;
  delete childEnv.ZUNO_CLOUD_URL;
  const child = spawn(zuno, ['serve', '--host', '127.0.0.1', '--port', String(port)], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = null;
  child.on('exit', (code, sig) => { exited = { code, sig }; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => {
      if (exited) throw new Error(`zuno serve exited (${exited.code ?? exited.sig})`);
      const r = await fetch(`${url}/api/version`);
      return r.ok;
    }, { timeout: 30000, what: 'zuno serve to answer /api/version' });
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`${e.message}\n--- server output ---\n${output}`);
  }
  return {
    url, port, dataDir, lib, queries, work,
    adminPhone: env.ZUNO_ADMIN_PHONE || '13800000000',
    output: () => output,
    initialPassword() {
      const p = join(dataDir, 'admin-initial-password.txt');
      assert(existsSync(p), 'admin-initial-password.txt exists in the data directory');
      return readFileSync(p, 'utf8').trim();
    },
    async stop({ keep = false } = {}) {
      if (!exited) {
        child.kill('SIGTERM');
        await waitFor(() => exited, { timeout: 10000, what: 'zuno serve to stop' }).catch(() => child.kill('SIGKILL'));
      }
      if (!keep) rmSync(work, { recursive: true, force: true });
    },
  };
}

/** A small JSON client with its own cookie, for setting up state without the browser. */
export class ApiClient {
  constructor(base) { this.base = base; this.cookie = ''; }
  async call(method, path, body) {
    const headers = {};
    if (this.cookie) headers.Cookie = this.cookie;
    let payload;
    if (body instanceof FormData) payload = body;
    else if (body !== undefined) { headers['Content-Type'] = 'application/json'; payload = JSON.stringify(body); }
    const r = await fetch(this.base + path, { method, headers, body: payload });
    const set = r.headers.get('set-cookie');
    if (set) {
      const m = set.match(/zuno_session=([^;]*)/);
      if (m) this.cookie = m[1] ? `zuno_session=${m[1]}` : '';
    }
    const text = await r.text();
    let json = {};
    try { json = JSON.parse(text); } catch { json = { raw: text }; }
    return { status: r.status, json };
  }
  get(path) { return this.call('GET', path); }
  post(path, body = {}) { return this.call('POST', path, body); }
  token() { return (this.cookie.match(/zuno_session=(.*)/) || [])[1] || ''; }
}

export const NEW_ADMIN_PASSWORD = 'Zuno-e2e-2026';

/** Signs the administrator in, replaces the initial password, returns the client. */
export async function adminClient(server) {
  const api = new ApiClient(server.url);
  const initial = server.initialPassword();
  let r = await api.post('/api/login', { method: 'admin', phone: server.adminPhone, password: initial });
  assert(r.status === 200, `admin login answered ${r.status} ${JSON.stringify(r.json)}`);
  r = await api.post('/api/change-password', { old_password: initial, new_password: NEW_ADMIN_PASSWORD });
  assert(r.status === 200, `change-password answered ${r.status} ${JSON.stringify(r.json)}`);
  return api;
}

/** Adds the fixture library and a local cache folder and runs one index to the end. */
export async function indexLibrary(server, api) {
  let r = await api.post('/api/set-roots', { roots: [{ path: server.lib, enabled: true }] });
  assert(r.status === 200, `set-roots answered ${r.status} ${JSON.stringify(r.json)}`);
  r = await api.post('/api/set-cache-root', { cache_root: join(server.work, 'cache'), kind: 'local' });
  assert(r.status === 200, `set-cache-root answered ${r.status} ${JSON.stringify(r.json)}`);
  r = await api.post('/api/reindex', {});
  assert(r.status === 200, `reindex answered ${r.status} ${JSON.stringify(r.json)}`);
  await waitFor(async () => {
    const s = await api.get('/api/index-status');
    return s.json.running === false && s.json.finished_at;
  }, { timeout: 60000, what: 'the index run to finish' });
}

/** Launches chromium; resolves the LAN test host name to loopback. */
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [`--host-resolver-rules=MAP ${LAN_HOST} 127.0.0.1`, '--disable-gpu', '--no-first-run'],
  });
}

/**
 * A browser context (optionally signed in with a session token). Every page opened in it is
 * watched; `problems` collects console errors, uncaught errors, failed requests and HTTP errors
 * other than those listed in `allow` (regexps of URLs).
 */
export async function newContext(browser, { server, token = '', host = '127.0.0.1', viewport = DESKTOP, colorScheme = 'light', phone = false, allow = [] } = {}) {
  const ctx = await browser.newContext({
    viewport, colorScheme, deviceScaleFactor: 1, isMobile: phone, hasTouch: phone, locale: 'zh-CN',
  });
  if (token) await ctx.addCookies([{ name: 'zuno_session', value: token, domain: host, path: '/', httpOnly: true, sameSite: 'Lax' }]);
  const problems = [];
  const allowed = (u) => allow.some((re) => re.test(u));
  ctx.on('page', (page) => watch(page, problems, allowed));
  const base = `http://${host}:${server.port}`;
  return { ctx, problems, base, async page() { const p = await ctx.newPage(); return p; } };
}

function watch(page, problems, allowed) {
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const loc = m.location() || {};
    if (loc.url && allowed(loc.url)) return;
    problems.push(`console: ${m.text()}${loc.url ? ` (${loc.url})` : ''}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const err = r.failure() ? r.failure().errorText : '';
    if (err === 'net::ERR_ABORTED' || allowed(r.url())) return; // cancelled on purpose (a newer search)
    problems.push(`request failed: ${r.method()} ${r.url()} ${err}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !allowed(r.url())) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
}

export function assertClean(problems, what = 'page') {
  if (problems.length) throw new Error(`${what} had problems:\n  ${problems.join('\n  ')}`);
}

let shotDir = '';
export function setScreenshotDir(dir) { shotDir = dir; mkdirSync(dir, { recursive: true }); }
export async function shot(page, name, opts = {}) {
  if (!shotDir) return;
  await page.waitForTimeout(150); // let transitions settle
  await page.screenshot({ path: join(shotDir, `${name}.png`), ...opts });
}

/** Dispatches a real drag-and-drop of a file onto the page. */
export async function dropFile(page, filePath, name, type) {
  const b64 = readFileSync(filePath).toString('base64');
  await page.evaluate(({ b64, name, type }) => {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], name, { type }));
    const target = document.querySelector('main') || document.body;
    for (const t of ['dragenter', 'dragover', 'drop']) target.dispatchEvent(new DragEvent(t, { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, { b64, name, type });
}

/** Dispatches a paste of a picture, as Ctrl+V of a screenshot does. */
export async function pasteFile(page, filePath, type) {
  const b64 = readFileSync(filePath).toString('base64');
  await page.evaluate(({ b64, type }) => {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'image.png', { type }));
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: dt }));
  }, { b64, type });
}

/** No element wider than the viewport: nothing overflows sideways. */
export async function assertNoSidewaysOverflow(page, what) {
  const { sw, iw } = await page.evaluate(() => ({ sw: document.documentElement.scrollWidth, iw: window.innerWidth }));
  assert(sw <= iw + 1, `${what}: page is ${sw}px wide in a ${iw}px viewport`);
}

const axeSource = readFileSync(join(here, '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

/**
 * axe-core over the page as it stands (WCAG 2.1 A and AA rules and best practices); throws on any
 * critical or serious violation, naming the rule and the first elements it found.
 */
export async function assertAccessible(page, what) {
  const violations = await page.evaluate(async (src) => {
    if (!window.axe) (0, eval)(src);
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] }, resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')} — ${(n.failureSummary || '').split('\n').slice(1, 2).join('')}`).join(' | ')}`);
  }, axeSource);
  if (violations.length) throw new Error(`${what}: accessibility violations:\n  ${violations.join('\n  ')}`);
}

/** Every visible control is at least 40 px in both directions (a control inside a label counts as the label). */
export async function assertTouchTargets(page, what, min = 40) {
  const small = await page.evaluate((min) => {
    const out = [];
    for (const el of document.querySelectorAll('button, a[href], input, select, textarea, [role=tab], label.switch, label.check')) {
      if (el.closest('[hidden], [aria-hidden=true]') || el.offsetParent === null) continue;
      if (el.matches('input') && (el.closest('label.switch, label.check') || el.classList.contains('sr-only') || getComputedStyle(el).opacity === '0')) continue;
      if (el.matches('a') && el.closest('p, .banner span, .hint, .d')) continue; // links inside running text
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.width < min - 0.5 || r.height < min - 0.5) out.push(`${el.tagName.toLowerCase()}${el.className ? '.' + String(el.className).split(' ').join('.') : ''} "${(el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 20)}" ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return out;
  }, min);
  if (small.length) throw new Error(`${what}: targets below ${min} px:\n  ${small.slice(0, 12).join('\n  ')}`);
}

/** Nothing visible reaches past the right edge of the viewport. */
export async function assertNothingOffScreen(page, what) {
  const off = await page.evaluate(() => {
    const out = [];
    const w = window.innerWidth;
    for (const el of document.querySelectorAll('button, a[href], input, select, .rcard, .card-box, table')) {
      if (el.offsetParent === null || el.closest('[hidden]')) continue;
      let clipped = false;
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const ox = getComputedStyle(p).overflowX;
        if (ox === 'auto' || ox === 'scroll' || ox === 'hidden') { clipped = true; break; }
      }
      if (clipped) continue;
      const r = el.getBoundingClientRect();
      if (r.right > w + 1 || r.left < -1) out.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.left)}–${Math.round(r.right)}`);
    }
    return out;
  });
  if (off.length) throw new Error(`${what}: off-screen:\n  ${off.slice(0, 10).join('\n  ')}`);
}
