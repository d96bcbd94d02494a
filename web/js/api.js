// The one wrapper around fetch: JSON in and out, the server's own error texts, 401 → sign-in.
import { store } from './store.js';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body || {};
    this.code = this.body.code || '';
  }
}

const NETWORK_MESSAGE = '连不上服务器，请检查网络或确认服务仍在运行';

async function parse(res) {
  const type = res.headers.get('content-type') || '';
  if (type.includes('application/json')) {
    try { return await res.json(); } catch { return {}; }
  }
  return {};
}

/**
 * request('GET', '/api/stats') → the parsed JSON answer. Non-2xx answers throw ApiError carrying
 * the server's `error` (or `message`) text. A 401 also tells the store that the session is gone.
 */
export async function request(method, path, { json, form, signal, quiet401 = false } = {}) {
  const init = { method, credentials: 'same-origin', signal, headers: {} };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (form) {
    init.body = form;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw new ApiError(NETWORK_MESSAGE, 0);
  }
  const body = await parse(res);
  if (res.ok) return body;
  const message = body.error || body.message || `请求失败（${res.status}）`;
  if (res.status === 401 && !quiet401) store.emit('unauthorized', body);
  throw new ApiError(message, res.status, body);
}

export const get = (path, opts) => request('GET', path, opts);
export const post = (path, json = {}, opts = {}) => request('POST', path, { ...opts, json });
export const upload = (path, form, opts = {}) => request('POST', path, { ...opts, form });
