// The last 20 searches of this browser, kept in IndexedDB: the query picture, a small thumbnail
// and the settings it ran with.
const DB_NAME = 'zuno';
const STORE = 'history';
const KEEP = 20;

let dbPromise = null;

function openDb() {
  if (!('indexedDB' in window)) return Promise.reject(new Error('no indexedDB'));
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => {
        const db = req.result;
        if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: 'id', autoIncrement: true }).createIndex('ts', 'ts');
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
  }
  return dbPromise;
}

function tx(mode, fn) {
  return openDb().then((db) => new Promise((resolve, reject) => {
    const t = db.transaction(STORE, mode);
    const st = t.objectStore(STORE);
    let out;
    Promise.resolve(fn(st)).then((v) => { out = v; });
    t.oncomplete = () => resolve(out);
    t.onerror = () => reject(t.error);
    t.onabort = () => reject(t.error);
  }));
}

function all(st) {
  return new Promise((resolve, reject) => {
    const req = st.getAll();
    req.onsuccess = () => resolve(req.result || []);
    req.onerror = () => reject(req.error);
  });
}

/** A small JPEG of the picture for the history row (96 px on the long side). */
export async function makeThumb(blob) {
  try {
    const bmp = await createImageBitmap(blob);
    const scale = 96 / Math.max(bmp.width, bmp.height, 1);
    const w = Math.max(1, Math.round(bmp.width * Math.min(scale, 1)));
    const h = Math.max(1, Math.round(bmp.height * Math.min(scale, 1)));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(bmp, 0, 0, w, h);
    bmp.close();
    return await new Promise((resolve) => canvas.toBlob((b) => resolve(b), 'image/jpeg', 0.8));
  } catch {
    return null;
  }
}

/** Newest first. */
export async function listHistory() {
  try {
    const items = await tx('readonly', all);
    return items.sort((a, b) => b.ts - a.ts).slice(0, KEEP);
  } catch {
    return [];
  }
}

/** Adds an entry (or refreshes the one with the same picture) and keeps the newest 20. */
export async function addHistory(entry) {
  try {
    // Pictures the browser cannot draw (PSD, TIFF, HEIC…) get their thumbnail from the server's preview.
    const thumb = entry.thumb || await makeThumb(entry.thumbSource || entry.blob);
    await tx('readwrite', async (st) => {
      const items = await all(st);
      for (const it of items) {
        if (it.name === entry.name && it.size === entry.size) st.delete(it.id);
      }
      st.add({ ts: Date.now(), name: entry.name, size: entry.size, type: entry.type, blob: entry.blob, thumb, settings: entry.settings });
      const rest = items.filter((it) => !(it.name === entry.name && it.size === entry.size)).sort((a, b) => b.ts - a.ts);
      for (const old of rest.slice(KEEP - 1)) st.delete(old.id);
    });
  } catch { /* history is a convenience; a private window may refuse storage */ }
}

export async function clearHistory() {
  try { await tx('readwrite', (st) => st.clear()); } catch { /* nothing stored */ }
}
