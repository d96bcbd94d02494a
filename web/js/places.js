// Where a hit lives: its folder below the library root, its date, its paths labelled by what they
// are, and the places of its identical copies (from /api/result-places).
import { get } from './api.js';
import { store } from './store.js';

/** "设计/2026/春季/海报" → "设计/…/海报" when longer than `max` characters. */
export function middleShorten(text, max = 28) {
  text = String(text || '');
  if (text.length <= max) return text;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  return `${text.slice(0, head)}…${text.slice(text.length - (keep - head))}`;
}

/** The last folder name of a root path ("/srv/设计素材" → "设计素材"). */
export function rootName(root) {
  const s = String(root || '').replace(/[\\/]+$/, '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i >= 0 ? s.slice(i + 1) || s : s;
}

/** "设计素材 / 海报/春季" for a place: the root's name and the folder below it. */
export function folderText(place) {
  if (!place || place.root === undefined) return '';
  const folder = String(place.folder || '').replace(/\\/g, '/');
  const name = rootName(place.root);
  return folder ? `${name} / ${folder}` : name;
}

/** The folder a path lies in, as the server's system writes it. */
export function fullFolder(path) {
  const s = String(path || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i > 0 ? s.slice(0, i) : s;
}

/**
 * The copyable paths of a hit. The first is the path on the server's machine, labelled by the
 * system it belongs to; then the Windows (UNC) path and the SMB link when the server knows them.
 */
export function resultPaths(r) {
  const out = [];
  const main = r.mac_path || r.path;
  if (main) {
    const macForm = store.platform === 'darwin' || (r.mac_path && r.mac_path !== r.path);
    const label = macForm ? 'Mac 路径' : /^[A-Za-z]:[\\/]|^\\\\/.test(main) ? 'Windows 路径' : '文件路径';
    out.push({ key: 'main', label, short: '路径', value: main });
  }
  if (r.windows_path && r.windows_path !== main) out.push({ key: 'win', label: 'Windows 路径', short: 'Win 路径', value: r.windows_path });
  if (r.smb_path) out.push({ key: 'smb', label: 'SMB 链接', short: 'SMB', value: r.smb_path });
  return out;
}

/** Unix seconds → "2026-12-20". */
export function dateOnly(ts) {
  ts = Number(ts);
  if (!ts) return '';
  const d = new Date(ts * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** id → place record ({root, folder, mtime, copies: [...]}) for the given hits. */
export async function fetchPlaces(results, signal) {
  const ids = [...new Set(results.map((r) => r.id))].slice(0, 100);
  if (!ids.length) return new Map();
  const answer = await get(`/api/result-places?ids=${ids.join(',')}`, { signal });
  const map = new Map();
  for (const it of answer.items || []) map.set(it.id, it);
  return map;
}

/**
 * Hits that are identical copies of each other (same fingerprints and size, as the server
 * reports in `copies`) become one entry: the first hit, with `places` listing every copy.
 */
export function groupCopies(results, places) {
  const out = [];
  const owner = new Map(); // copy id → entry in out
  for (const r of results) {
    const info = places.get(r.id);
    const known = owner.get(r.id);
    if (known) { known.hits.push(r); continue; }
    const entry = { ...r, place: info || null, places: info && info.copies && info.copies.length ? info.copies : [], hits: [r] };
    for (const c of entry.places) owner.set(c.id, entry);
    owner.set(r.id, entry);
    out.push(entry);
  }
  return out;
}
