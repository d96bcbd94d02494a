// The page's one state object with a tiny event hub. Views read it and listen for changes.

const listeners = new Map();

export const store = {
  user: null, // public user object when signed in
  mustChangePassword: false,
  indexStatus: null, // last /api/index-status answer
  search: {
    limit: 20,
    minScore: 80,
    scope: '',
    scopeLabel: '全部素材',
    variants: false,
  },
  lastResults: [],
  platform: '', // the server's system ("darwin", "win32", "linux"), from /api/version
  query: null, // {file, url, name, size, width, height}

  on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  },
  emit(event, payload) {
    for (const fn of listeners.get(event) || []) {
      try { fn(payload); } catch (e) { console.warn(e); }
    }
  },
};

const PREF_KEY = 'zuno.search';

export function loadSearchPrefs() {
  try {
    const saved = JSON.parse(localStorage.getItem(PREF_KEY) || '{}');
    if ([10, 20, 50, 100].includes(saved.limit)) store.search.limit = saved.limit;
    if (Number.isFinite(saved.minScore)) store.search.minScore = Math.max(0, Math.min(100, saved.minScore));
    store.search.variants = !!saved.variants;
  } catch { /* a damaged entry falls back to the defaults */ }
}

export function saveSearchPrefs() {
  const { limit, minScore, variants } = store.search;
  try { localStorage.setItem(PREF_KEY, JSON.stringify({ limit, minScore, variants })); } catch { /* private mode */ }
}

/** The signed-in user may administer libraries and the index. */
export function isAdmin() {
  return !!(store.user && store.user.role === 'admin');
}

/** Apple keyboards paste with ⌘V. */
export function isApple() {
  const p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || navigator.userAgent || '';
  return /Mac|iPhone|iPad|iPod/i.test(p);
}

export function isLocalPage() {
  const host = location.hostname;
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host === '::1' || !!window.zunoWindow;
}
