// Runs the browser tests: node run.mjs --zuno PATH [--out DIR] [SPEC ...]
// SPEC is a file name under specs/ without ".test.mjs"; none runs them all.
import { readdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { setScreenshotDir } from './lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let zuno = '';
let out = resolve(here, '../../build/e2e-screenshots');
const names = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--zuno') zuno = resolve(args[++i]);
  else if (args[i] === '--out') out = resolve(args[++i]);
  else names.push(args[i]);
}
if (!zuno) zuno = resolve(here, '../../build/zuno');
const all = readdirSync(join(here, 'specs')).filter((f) => f.endsWith('.test.mjs')).map((f) => f.replace(/\.test\.mjs$/, '')).sort();
const chosen = names.length ? names : all;
let failed = 0;
for (const name of chosen) {
  if (!all.includes(name)) { console.error(`no such spec: ${name}`); failed++; continue; }
  const started = Date.now();
  setScreenshotDir(join(out, name));
  try {
    const mod = await import(pathToFileURL(join(here, 'specs', `${name}.test.mjs`)).href);
    await mod.default({ zuno });
    console.log(`PASS ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.error(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}
console.log(`screenshots: ${out}`);
process.exit(failed ? 1 : 0);
