// The page's only ways to reach the core besides the event stream: api() for JSON calls and
// raw PUTs, send() for uploads that need progress events (Safari cannot stream a fetch body).
// Both fail with the core's own message, or "Lỗi <status>", carrying the status and body.

import { authHeaders } from './session.js';

export function parseJsonBody(text) {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' ? v : {};
  } catch (_) {
    return {};
  }
}

export function httpError(message, status, body) {
  const e = new Error(message);
  e.status = status;
  e.body = body || {};
  return e;
}

function answerError(status, data) {
  return httpError(data.error || 'Lỗi ' + status, status, data);
}

export function cancelError() {
  const e = new Error('Đã huỷ');
  e.cancelled = true;
  return e;
}

export function isCancel(e) { return !!(e && e.cancelled); }

// Worth another try: no answer at all (network, stall), or a passing trouble of the core.
export function isRetryable(e) {
  if (!e || isCancel(e)) return false;
  if (!e.status) return true;
  return e.status >= 500 || e.status === 408 || e.status === 429;
}

// opts: method (GET), body (sent as JSON), or raw (a Blob sent as it is) with its type.
export async function api(path, opts) {
  opts = opts || {};
  const init = { method: opts.method || 'GET', headers: authHeaders(), cache: 'no-store' };
  if (opts.raw !== undefined) {
    init.headers['Content-Type'] = opts.type || 'application/octet-stream';
    init.body = opts.raw;
  } else if (opts.body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(opts.body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (_) {
    throw new Error('Mất kết nối mạng');
  }
  let text = '';
  try { text = await res.text(); } catch (_) { text = ''; }
  const data = parseJsonBody(text);
  if (!res.ok) throw answerError(res.status, data);
  return data;
}

// POSTs `body` as raw bytes with the credentials and `opts.headers`. `opts.onProgress` gets the
// bytes sent so far. With `opts.stallMs`, a request without upload progress for that long (also
// while waiting for the answer) is aborted and fails with "Kết nối bị treo"; abort() fails it
// with the cancellation error. Returns { promise, abort }.
export function send(url, body, opts) {
  const o = opts || {};
  const xhr = new XMLHttpRequest();
  let stalled = false;
  let timer = null;
  const arm = () => {
    if (!o.stallMs) return;
    clearTimeout(timer);
    timer = setTimeout(() => { stalled = true; xhr.abort(); }, o.stallMs);
  };
  const promise = new Promise((resolve, reject) => {
    let settled = false;
    const settle = (fn, v) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(v);
    };
    xhr.open('POST', url);
    const headers = Object.assign(authHeaders(), o.headers, { 'Content-Type': 'application/octet-stream' });
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => { arm(); if (o.onProgress) o.onProgress(e.loaded); };
    xhr.onload = () => {
      const data = parseJsonBody(xhr.responseText);
      if (xhr.status >= 200 && xhr.status < 300) settle(resolve, data);
      else settle(reject, answerError(xhr.status, data));
    };
    xhr.onerror = () => settle(reject, new Error('Mất kết nối mạng'));
    xhr.onabort = () => settle(reject, stalled ? new Error('Kết nối bị treo') : cancelError());
    arm();
    xhr.send(body);
  });
  return { promise, abort: () => xhr.abort() };
}
