// Polls the index status: about every second while a run is active, every 10 s when idle, and
// not at all while the page is hidden. Views listen to store 'index-status'.
import { get } from './api.js';
import { store } from './store.js';

const FAST_MS = 1000;
const IDLE_MS = 10000;
let timer = 0;
let inflight = false;
let started = false;

async function poll() {
  clearTimeout(timer);
  if (inflight) return;
  inflight = true;
  let running = false;
  try {
    const status = await get('/api/index-status');
    const wasRunning = !!(store.indexStatus && store.indexStatus.running);
    store.indexStatus = status;
    running = !!status.running;
    store.emit('index-status', status);
    if (wasRunning && !running) store.emit('index-finished', status);
  } catch {
    running = !!(store.indexStatus && store.indexStatus.running);
  } finally {
    inflight = false;
  }
  if (!document.hidden) timer = setTimeout(poll, running ? FAST_MS : IDLE_MS);
}

export function startIndexWatch() {
  if (started) return;
  started = true;
  document.addEventListener('visibilitychange', () => { if (!document.hidden) poll(); else clearTimeout(timer); });
  poll();
}

/** Poll now (after starting or stopping a run), then continue at the matching pace. */
export function pollIndexNow() {
  if (started) poll();
}
