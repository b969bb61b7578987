'use strict';
// Wayfern web client: one page for the host view, the send-to window and the guest view.
// Plain browser JavaScript, no build step. The pure helpers at the bottom are also
// exported for node so they can be tested without a browser.

const HAS_DOM = typeof window !== 'undefined' && typeof document !== 'undefined';

// Address of the app's download page; download-qr.svg encodes the same address.
const GET_APP_URL = 'https://wayfern.app/download';

const CHUNK_SIZE = 32 * 1024 * 1024;
const STALL_MS = 30000;
const SAMPLE_BYTES = 262144;
const SPEED_SAMPLE_MS = 700;
const ROW_KEEP_OK_MS = 6000;
const ROW_KEEP_ERR_MS = 15000;
const OFFER_LIST_MAX = 50;
const ADDR_REFRESH_MS = 15000;
const WALLPAPER_MAX = 25 * 1024 * 1024;
const WALLPAPER_TYPES = ['image/jpeg', 'image/png', 'image/webp', 'image/gif', 'image/avif'];

const OS_LABEL = {
  windows: 'Windows', mac: 'Mac', linux: 'Linux', iphone: 'iPhone', ipad: 'iPad',
  android: 'Android', other: 'Trình duyệt',
};

// ---------------------------------------------------------------------------
// Pure helpers

function formatNumber(v, maxFraction) {
  return new Intl.NumberFormat('vi-VN', { maximumFractionDigits: maxFraction }).format(v);
}

// Decimal units, as iPhone and Mac show sizes, so a photo shows the size the library shows.
function formatBytes(n) {
  n = Number(n) || 0;
  if (n === 0) return '0 B';
  // Speeds can be fractional; whole bytes are what people expect to read.
  if (n < 1000) return Math.round(n) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  const digits = [0, 1, 2, 2];
  let v = n / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return formatNumber(v, digits[u]) + ' ' + units[u];
}

function exactBytes(n) {
  return formatNumber(Math.round(Number(n) || 0), 0) + ' byte';
}

function pad2(n) { return String(n).padStart(2, '0'); }

function formatTime(ms, nowMs) {
  const d = new Date(ms);
  const today = new Date(nowMs === undefined ? Date.now() : nowMs);
  const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() &&
      d.getDate() === today.getDate()) return hm;
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + ' ' + hm;
}

function extOf(name) {
  const s = String(name || '');
  const i = s.lastIndexOf('.');
  if (i < 0) return 'FILE';
  const ext = s.slice(i + 1);
  if (!ext) return 'FILE';
  return ext.toUpperCase().slice(0, 5);
}

function guessGuestName(ua, touchPoints) {
  ua = String(ua || '');
  if (ua.includes('iPhone')) return 'iPhone';
  if (ua.includes('iPad') || (ua.includes('Macintosh') && (touchPoints || 0) > 1)) return 'iPad';
  if (ua.includes('Android')) return 'Android';
  if (ua.includes('Macintosh')) return 'Mac';
  if (ua.includes('Windows')) return 'Máy Windows';
  return 'Trình duyệt';
}

function randomId() {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// 1, 2, 4, 8 s, then 10 s for every later attempt.
function retryDelay(attempt) {
  return Math.min(10000, 1000 * Math.pow(2, Math.min(attempt, 4)));
}

function cancelError() {
  const e = new Error('Đã huỷ');
  e.cancelled = true;
  return e;
}

function isCancel(e) { return !!(e && e.cancelled); }

function httpError(message, status, body) {
  const e = new Error(message);
  e.status = status;
  e.body = body || {};
  return e;
}

function isRetryable(e) {
  if (!e || isCancel(e)) return false;
  if (!e.status) return true;
  return e.status >= 500 || e.status === 408 || e.status === 429;
}

function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

function parseJsonBody(text) {
  if (!text) return {};
  try {
    const v = JSON.parse(text);
    return v !== null && typeof v === 'object' ? v : {};
  } catch (_) {
    return {};
  }
}

// Shared by every row: bar width and status line from the byte counts and smoothed speed.
function progressText(done, total, label, speed) {
  let s = label ? label + ' · ' : '';
  s += formatBytes(done) + ' / ' + formatBytes(total);
  if (speed > 0) s += ' · ' + formatBytes(speed) + '/s';
  return s;
}

function barPercent(done, total) {
  if (!total) return 0;
  return Math.min(100, Math.round((done / total) * 1000) / 10);
}

// Speed sampling: at most one sample per 700 ms, smoothed so the figure does not jump.
function sampleSpeed(s, done, nowMs) {
  const elapsed = nowMs - s.lastAt;
  if (elapsed > SPEED_SAMPLE_MS) {
    const inst = (done - s.lastBytes) / (elapsed / 1000);
    s.speed = s.speed === 0 ? inst : 0.6 * s.speed + 0.4 * inst;
    s.lastAt = nowMs;
    s.lastBytes = done;
  }
  return s.speed;
}

function secondsLeft(expiresAt, nowMs) {
  return Math.max(0, Math.round((num(expiresAt) - nowMs) / 1000));
}

function offerMeta(offer, nowMs) {
  const files = offer.files || [];
  return files.length + ' tệp · ' + formatBytes(offer.totalSize) +
    ' · tự từ chối sau ' + secondsLeft(offer.expiresAt, nowMs) + 's';
}

function pairMeta(pair, nowMs) {
  return (OS_LABEL[pair.os] || 'Thiết bị') + ' · ' + pair.ip +
    ' · tự từ chối sau ' + secondsLeft(pair.expiresAt, nowMs) + 's';
}

function offerTitleText(n, base) {
  return n > 0 ? '(' + n + ') Yêu cầu nhận tệp — ' + base : base;
}

function stageSummaryText(list) {
  const tail = formatBytes(list.totalSize) + ' · chọn thiết bị để gửi';
  return list.count === 1 ? tail : list.count + ' tệp · ' + tail;
}

function declineReason(reason) {
  return { declined: 'đã từ chối', timeout: 'không phản hồi', cancelled: 'đã huỷ' }[reason] ||
    'đã từ chối';
}

function pendingPercent(u) {
  return u.size ? Math.floor((num(u.offset) / u.size) * 100) : 0;
}

function outboxHint(kind, apple) {
  if (kind === 'image') {
    return apple ? 'Bấm Tải về → mở app Tệp → Chia sẻ → “Lưu hình ảnh” để đưa đúng bản gốc vào app Ảnh.'
      : 'Bấm Tải về để lưu ảnh.';
  }
  if (kind === 'video') {
    return apple ? 'Bấm Tải về → mở app Tệp → Chia sẻ → “Lưu video” để đưa vào app Ảnh.'
      : 'Bấm Tải về để lưu video.';
  }
  return 'Bấm Tải về để lưu tệp.';
}

function cleanGuestName(answer) {
  if (answer == null) return '';
  return Array.from(String(answer).trim()).slice(0, 40).join('');
}

async function readBlob(blob) {
  if (blob.arrayBuffer) return new Uint8Array(await blob.arrayBuffer());
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result));
    r.onerror = () => reject(r.error);
    r.readAsArrayBuffer(blob);
  });
}

// Resume key: FNV-1a over the first and last 256 KiB. A plain-HTTP page has no digest API,
// and reading only the ends keeps it instant for multi-gigabyte videos.
async function fingerprint(file) {
  const size = file.size;
  const parts = [file.slice(0, Math.min(size, SAMPLE_BYTES))];
  if (size > 2 * SAMPLE_BYTES) parts.push(file.slice(size - SAMPLE_BYTES));
  let h = 0x811c9dc5;
  for (const p of parts) {
    const b = await readBlob(p);
    for (let i = 0; i < b.length; i++) {
      h ^= b[i];
      h = Math.imul(h, 0x01000193) >>> 0;
    }
  }
  return size + '-' + (h >>> 0).toString(16);
}

// ---------------------------------------------------------------------------
// Stored identity: storage may be blocked (private browsing); then nothing persists.

const storage = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch (_) { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* no persistence */ }
  },
};

let params = new URLSearchParams('');
let token = '';
let clientId = '';
let guestName = '';
let isLocal = false;
let stageId = null;
let isApple = false;

function initPageValues() {
  params = new URLSearchParams(window.location.search);
  const k = params.get('k');
  if (k) {
    token = k;
    storage.set('wf_k', k);
  } else {
    token = storage.get('wf_k') || '';
  }
  clientId = storage.get('wf_client') || '';
  if (!clientId) {
    clientId = randomId();
    storage.set('wf_client', clientId);
  }
  guestName = storage.get('wf_name') || guessGuestName(navigator.userAgent, navigator.maxTouchPoints);
  const hn = window.location.hostname;
  isLocal = hn === 'localhost' || hn === '127.0.0.1' || hn === '[::1]';
  stageId = params.get('stage') || null;
  isApple = /iPhone|iPad|Macintosh/.test(navigator.userAgent);
}

function authQuery(extra) {
  const q = new URLSearchParams();
  q.set('client', clientId);
  if (extra) for (const [key, v] of Object.entries(extra)) q.append(key, String(v));
  if (token) q.set('k', token);
  return q.toString();
}

function authHeaders() {
  return { 'X-WF-Client': '1', 'X-WF-Token': token, 'X-Client-Id': clientId };
}

async function api(path, opts) {
  opts = opts || {};
  const init = { method: opts.method || 'GET', headers: authHeaders(), cache: 'no-store' };
  if (opts.body !== undefined) {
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
  if (!res.ok) throw httpError(data.error || 'Lỗi ' + res.status, res.status, data);
  return data;
}

// ---------------------------------------------------------------------------
// DOM helpers

const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  setAttrs(e, attrs);
  appendKids(e, children);
  return e;
}

function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  setAttrs(e, attrs);
  appendKids(e, children);
  return e;
}

function setAttrs(e, attrs) {
  if (!attrs) return;
  for (const [key, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (key === 'class') e.setAttribute('class', v);
    else if (key.startsWith('on') && typeof v === 'function') e.addEventListener(key.slice(2), v);
    else if (v === true) e.setAttribute(key, '');
    else e.setAttribute(key, v);
  }
}

function appendKids(e, children) {
  for (const c of children.flat()) {
    if (c == null || c === false) continue;
    e.append(typeof c === 'string' || typeof c === 'number' ? String(c) : c);
  }
}

function setText(id, text) { const n = $(id); if (n) n.textContent = text; }

let toastTimer = null;
function toast(text, isError) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('err', !!isError);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), isError ? 5000 : 3000);
}

async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) { /* fall back below */ }
  const ta = el('textarea', { readonly: true, class: 'copy-area' });
  ta.value = text;
  document.body.append(ta);
  let ok = false;
  try {
    ta.select();
    ta.setSelectionRange(0, text.length);
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  ta.remove();
  return ok;
}

const ICON_PATHS = {
  laptop: ['M5 5h14a1 1 0 0 1 1 1v10H4V6a1 1 0 0 1 1-1z', 'M2 18h20l-1.2 1.6a1 1 0 0 1-.8.4H4a1 1 0 0 1-.8-.4z'],
  phone: ['M8.5 2h7A2.5 2.5 0 0 1 18 4.5v15a2.5 2.5 0 0 1-2.5 2.5h-7A2.5 2.5 0 0 1 6 19.5v-15A2.5 2.5 0 0 1 8.5 2z', 'M10.5 4.6h3', 'M11 19h2'],
  tablet: ['M6 2.5h12A2 2 0 0 1 20 4.5v15a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2z', 'M11 18.8h2'],
};

function iconSvg(kind, size) {
  return svg('svg', { viewBox: '0 0 24 24', width: size, height: size, fill: 'none', stroke: 'currentColor',
    'stroke-width': '1.6', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' },
  ICON_PATHS[kind].map((d) => svg('path', { d })));
}

function deviceIcon(os) {
  if (os === 'iphone' || os === 'android') return { icon: iconSvg('phone', 28), cls: 'phone' };
  if (os === 'ipad') return { icon: iconSvg('tablet', 30), cls: 'phone' };
  if (os === 'mac') return { icon: iconSvg('laptop', 30), cls: 'mac' };
  return { icon: iconSvg('laptop', 30), cls: '' };
}

function avatar(os) {
  const d = deviceIcon(os);
  return el('span', { class: 'avatar' + (d.cls ? ' ' + d.cls : '') }, d.icon);
}

function useSymbol(id, cls, style) {
  const s = svg('svg', { class: cls, 'aria-hidden': 'true' }, svg('use', { href: '#' + id }));
  if (style) s.setAttribute('style', style);
  return s;
}

// ---------------------------------------------------------------------------
// Viewer and thumbnails

function openViewer(o) {
  const body = $('viewerBody');
  body.replaceChildren();
  if (o.kind === 'image') {
    const img = el('img', { alt: o.name });
    img.addEventListener('error', () => {
      body.replaceChildren(el('p', { class: 'viewer-msg' },
        'Trình duyệt không xem trước được ' + extOf(o.name) + '. Hãy bấm Tải về.'));
    });
    img.src = o.src;
    body.append(img);
  } else if (o.kind === 'video') {
    const v = el('video', { controls: true, playsinline: true, autoplay: true });
    v.src = o.src;
    body.append(v);
  } else {
    body.append(el('p', { class: 'viewer-msg' }, o.name));
  }
  setText('viewerHint', o.hint || o.name);
  const dl = $('viewerDownload');
  dl.href = o.downloadUrl;
  dl.setAttribute('download', o.name);
  $('viewer').hidden = false;
  document.body.classList.add('no-scroll');
}

function closeViewer() {
  $('viewer').hidden = true;
  $('viewerBody').replaceChildren();
  document.body.classList.remove('no-scroll');
}

let lazyObserver = null;
function lazySource(media, src) {
  if (!('IntersectionObserver' in window)) { media.src = src; return; }
  if (!lazyObserver) {
    lazyObserver = new IntersectionObserver((entries) => {
      for (const en of entries) {
        if (!en.isIntersecting) continue;
        lazyObserver.unobserve(en.target);
        en.target.src = en.target.dataset.src;
      }
    }, { rootMargin: '200px' });
  }
  media.dataset.src = src;
  lazyObserver.observe(media);
}

function thumb(kind, name, src) {
  const tile = el('span', { class: 'thumb' }, el('span', { class: 'thumb-ext' }, extOf(name)));
  if (kind === 'image' || kind === 'video') {
    let media;
    if (kind === 'image') {
      media = el('img', { alt: '', decoding: 'async' });
      media.addEventListener('load', () => media.classList.add('loaded'));
    } else {
      media = el('video', { muted: true, playsinline: true, preload: 'metadata' });
      media.muted = true;
      media.addEventListener('loadeddata', () => media.classList.add('loaded'));
      tile.append(el('span', { class: 'thumb-badge' }, '▶ Video'));
    }
    media.addEventListener('error', () => media.remove());
    tile.prepend(media);
    lazySource(media, kind === 'video' ? src + '#t=0.1' : src);
  }
  return tile;
}

// ---------------------------------------------------------------------------
// Transfer rows

function createTransferRow(container, card, title) {
  const bar = el('i');
  const statusEl = el('div', { class: 'tr-status' }, 'Đang chuẩn bị…');
  const cancelBtn = el('button', { type: 'button', class: 'btn small ghost' }, 'Huỷ');
  const node = el('div', { class: 'tr' },
    el('div', { class: 'tr-head' }, el('div', { class: 'tr-title', title }, title), cancelBtn),
    el('div', { class: 'bar' }, bar),
    statusEl);
  container.prepend(node);
  card.hidden = false;
  let cancelFn = null;
  cancelBtn.addEventListener('click', () => { if (cancelFn) cancelFn(); });
  const s = { lastBytes: 0, lastAt: Date.now(), speed: 0, cur: 0 };
  return {
    node,
    onCancel(fn) { cancelFn = fn; },
    status(text) { statusEl.textContent = text; },
    notice(text) {
      node.classList.add('paused');
      statusEl.textContent = text;
      s.speed = 0;
      s.lastAt = Date.now();
      s.lastBytes = s.cur;
    },
    progress(done, total, label) {
      node.classList.remove('paused');
      s.cur = done;
      const speed = sampleSpeed(s, done, Date.now());
      bar.style.width = barPercent(done, total) + '%';
      statusEl.textContent = progressText(done, total, label, speed);
    },
    finish(ok, text) {
      cancelBtn.remove();
      node.classList.remove('paused');
      node.classList.add(ok ? 'ok' : 'err');
      bar.style.width = '100%';
      statusEl.textContent = text;
      setTimeout(() => {
        node.remove();
        if (!container.children.length) card.hidden = true;
      }, ok ? ROW_KEEP_OK_MS : ROW_KEEP_ERR_MS);
    },
  };
}

async function runBatch(row, files, sendOne) {
  const total = files.reduce((a, f) => a + f.size, 0);
  let doneBytes = 0;
  const ctl = { cancelled: false, abort: null };
  row.onCancel(() => {
    ctl.cancelled = true;
    if (ctl.abort) ctl.abort();
  });
  const n = files.length;
  for (let i = 0; i < n; i++) {
    const f = files[i];
    const label = n > 1 ? (i + 1) + '/' + n + ' ' + f.name : f.name;
    const h = {
      ctl,
      progress: (b) => row.progress(doneBytes + b, total, label),
      notice: (t) => row.notice(label + ' · ' + t),
    };
    try {
      await sendOne(f, i, h);
    } catch (e) {
      if (ctl.cancelled || isCancel(e)) row.finish(false, 'Đã huỷ (đã gửi ' + i + '/' + n + ' tệp)');
      else row.finish(false, 'Lỗi ở tệp "' + f.name + '": ' + e.message);
      return false;
    }
    doneBytes += f.size;
    row.progress(doneBytes, total, label);
  }
  return true;
}

function xhrBodyError(xhr) {
  const body = parseJsonBody(xhr.responseText);
  return httpError(body.error || 'Lỗi ' + xhr.status, xhr.status, body);
}

function uploadFile(url, file, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open('POST', url);
    const hd = authHeaders();
    for (const k of Object.keys(hd)) xhr.setRequestHeader(k, hd[k]);
    xhr.setRequestHeader('X-File-Name', encodeURIComponent(file.name));
    xhr.setRequestHeader('X-Last-Modified', String(file.lastModified || 0));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => { if (onProgress) onProgress(e.loaded); };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) resolve(parseJsonBody(xhr.responseText));
      else reject(xhrBodyError(xhr));
    };
    xhr.onerror = () => reject(new Error('Mất kết nối mạng'));
    xhr.onabort = () => reject(cancelError());
    xhr.send(file);
  });
  return { promise, abort: () => xhr.abort() };
}

function sendWhole(url) {
  return (file, index, h) => {
    const up = uploadFile(url, file, (b) => h.progress(b));
    h.ctl.abort = up.abort;
    return up.promise;
  };
}

function sendChunk(url, blob, onProgress, ctl) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    let stalled = false;
    let timer = null;
    let settled = false;
    const abort = () => xhr.abort();
    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(() => { stalled = true; xhr.abort(); }, STALL_MS);
    };
    const settle = (fn, v) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (ctl.abort === abort) ctl.abort = null;
      fn(v);
    };
    xhr.open('POST', url);
    const hd = authHeaders();
    for (const k of Object.keys(hd)) xhr.setRequestHeader(k, hd[k]);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => { arm(); if (onProgress) onProgress(e.loaded); };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) settle(resolve, parseJsonBody(xhr.responseText));
      else settle(reject, xhrBodyError(xhr));
    };
    xhr.onerror = () => settle(reject, new Error('Mất kết nối mạng'));
    xhr.onabort = () => settle(reject, stalled ? new Error('Kết nối bị treo') : cancelError());
    ctl.abort = abort;
    arm();
    xhr.send(blob);
  });
}

// Back-off that ends early when the phone shows the page again or the network returns.
function waitForRetry(attempt, ctl) {
  return new Promise((resolve, reject) => {
    let over = false;
    const onVisible = () => { if (document.visibilityState === 'visible') finish(null); };
    const onOnline = () => finish(null);
    const timer = setTimeout(() => finish(null), retryDelay(attempt));
    function finish(err) {
      if (over) return;
      over = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', onOnline);
      ctl.abort = null;
      if (err) reject(err); else resolve();
    }
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', onOnline);
    ctl.abort = () => finish(cancelError());
  });
}

// Network plumbing of resumableUpload; tests replace it.
const transferIo = {
  sendChunk: (...a) => sendChunk(...a),
  waitForRetry: (...a) => waitForRetry(...a),
};

async function withRetry(fn, h, io) {
  io = io || transferIo;
  for (let attempt = 0; ; attempt++) {
    if (h.ctl.cancelled) throw cancelError();
    try {
      return await fn();
    } catch (e) {
      if (h.ctl.cancelled || isCancel(e)) throw cancelError();
      if (!isRetryable(e)) throw e;
      h.notice('mất kết nối, đang thử lại (lần ' + (attempt + 1) + ')…');
      await io.waitForRetry(attempt, h.ctl);
    }
  }
}

async function resumableUpload(file, ep, h, io) {
  io = io || transferIo;
  let st = null;
  try {
    st = await withRetry(() => ep.init(), h, io);
    if (h.ctl.cancelled) throw cancelError();
    h.progress(num(st.offset));
    let failures = 0;
    while (!st.done) {
      if (h.ctl.cancelled) throw cancelError();
      const start = num(st.offset);
      const end = Math.min(file.size, start + CHUNK_SIZE);
      try {
        st = await io.sendChunk(ep.chunkUrl(st.id, start), file.slice(start, end),
          (b) => h.progress(start + b), h.ctl);
        failures = 0;
        h.progress(num(st.offset));
      } catch (e) {
        if (isCancel(e) || h.ctl.cancelled) throw cancelError();
        if (e.status === 409 && typeof e.body.offset === 'number') {
          st = Object.assign({}, st, { offset: e.body.offset });
          continue;
        }
        if (e.status === 404) {
          st = await withRetry(() => ep.init(), h, io);
          h.progress(num(st.offset));
          continue;
        }
        if (!isRetryable(e)) throw e;
        failures++;
        h.notice('mất kết nối, sẽ gửi tiếp từ ' + formatBytes(num(st.offset)) + ' (lần thử ' + failures + ')…');
        await io.waitForRetry(failures, h.ctl);
        const id = st.id;
        try {
          st = await withRetry(() => ep.status(id), h, io);
        } catch (e2) {
          if (e2.status !== 404) throw e2;
          st = await withRetry(() => ep.init(), h, io);
        }
        if (h.ctl.cancelled) throw cancelError();
        h.progress(num(st.offset));
      }
    }
    if (typeof st.saved === 'number' && st.saved !== file.size) {
      throw new Error('máy tính chỉ lưu được ' + exactBytes(st.saved) + ' / ' + exactBytes(file.size));
    }
    return st;
  } catch (e) {
    // A cancelled upload is abandoned on the core so no partial file waits there for a day.
    if (isCancel(e) && st && st.id && !st.done) {
      try { await ep.cancel(st.id); } catch (_) { /* ignored */ }
    }
    throw e;
  }
}

function guestEndpoints(file, key) {
  const path = (id) => '/api/uploads/' + encodeURIComponent(id);
  return {
    init: () => api('/api/uploads?' + authQuery(), { method: 'POST',
      body: { name: file.name, size: file.size, lastModified: file.lastModified || 0, key } }),
    chunkUrl: (id, offset) => path(id) + '?' + authQuery({ offset }),
    status: (id) => api(path(id) + '?' + authQuery()),
    cancel: (id) => api(path(id) + '?' + authQuery(), { method: 'DELETE' }),
  };
}

function relayEndpoints(peerId, session, index, file) {
  const base = '/api/relay/' + encodeURIComponent(peerId) + '/uploads';
  const s = encodeURIComponent(session);
  const path = (id) => base + '/' + encodeURIComponent(id);
  return {
    init: () => api(base + '?session=' + s + '&index=' + index, { method: 'POST',
      body: { lastModified: file.lastModified || 0 } }),
    chunkUrl: (id, offset) => path(id) + '?session=' + s + '&offset=' + offset,
    status: (id) => api(path(id) + '?session=' + s),
    cancel: (id) => api(path(id) + '?session=' + s, { method: 'DELETE' }),
  };
}

// ---------------------------------------------------------------------------
// Event streams

function listen(es, handlers) {
  for (const [name, fn] of Object.entries(handlers)) {
    es.addEventListener(name, (e) => {
      let data;
      try { data = JSON.parse(e.data); } catch (_) { return; }
      fn(data);
    });
  }
}

function showView(id) {
  for (const v of ['hostView', 'guestView', 'stageView', 'lockedView']) $(v).hidden = v !== id;
}

// ---------------------------------------------------------------------------
// Theme and sky

let wallpaperVersion = -1;

function wallpaperUrl(v) {
  if (isLocal) return '/api/theme/wallpaper?v=' + v;
  return '/api/theme/wallpaper?' + authQuery({ v });
}

function applyTheme(theme) {
  const v = (theme && num(theme.wallpaper)) || 0;
  if (v === wallpaperVersion) return;
  wallpaperVersion = v;
  const layer = $('wallpaper');
  const preview = $('wallPreview');
  const removeBtn = $('wallRemove');
  if (v === 0) {
    document.body.classList.remove('has-wallpaper');
    layer.style.backgroundImage = '';
    if (preview) { preview.style.backgroundImage = ''; preview.textContent = 'Mặc định'; }
    if (removeBtn) removeBtn.hidden = true;
    return;
  }
  const url = wallpaperUrl(v);
  const img = new Image();
  img.onload = () => {
    if (v !== wallpaperVersion) return;
    layer.style.backgroundImage = 'url("' + url + '")';
    document.body.classList.add('has-wallpaper');
  };
  img.src = url;
  if (preview) { preview.style.backgroundImage = 'url("' + url + '")'; preview.textContent = ''; }
  if (removeBtn) removeBtn.hidden = false;
}

async function setWallpaper(file) {
  if (!WALLPAPER_TYPES.includes(file.type)) {
    toast('Hãy chọn ảnh JPG, PNG, WebP, GIF hoặc AVIF.', true);
    return;
  }
  if (file.size > WALLPAPER_MAX) {
    toast('Ảnh nền tối đa 25 MB.', true);
    return;
  }
  let res;
  try {
    res = await fetch('/api/theme/wallpaper', { method: 'PUT',
      headers: { 'X-WF-Client': '1', 'Content-Type': file.type }, body: file });
  } catch (_) {
    toast('Mất kết nối mạng', true);
    return;
  }
  let text = '';
  try { text = await res.text(); } catch (_) { text = ''; }
  const data = parseJsonBody(text);
  if (!res.ok) { toast(data.error || 'Lỗi ' + res.status, true); return; }
  applyTheme(data.theme);
  toast('Đã đổi hình nền');
}

function f1(v) { return v.toFixed(1); }
function rnd(a, b) { return a + Math.random() * (b - a); }

function haloSvg() {
  const c = 200;
  const parts = [];
  const circle = (r, extra) => parts.push('<circle cx="200" cy="200" r="' + r + '"' + (extra || '') + '/>');
  const pt = (r, deg) => {
    const a = (deg - 90) * Math.PI / 180;
    return [c + r * Math.cos(a), c + r * Math.sin(a)];
  };
  const fx = (n) => (Math.round(n * 100) / 100).toString();
  circle(196);
  circle(188, ' stroke-dasharray="1 7" stroke-width="2"');
  circle(160, ' stroke-width="1.6"');
  circle(146);
  for (let i = 0; i < 72; i++) {
    const len = i % 6 === 0 ? 14 : 6;
    const [x1, y1] = pt(160, i * 5);
    const [x2, y2] = pt(160 - len, i * 5);
    parts.push('<line x1="' + fx(x1) + '" y1="' + fx(y1) + '" x2="' + fx(x2) + '" y2="' + fx(y2) + '"/>');
  }
  for (let i = 0; i < 8; i++) {
    parts.push('<path fill="currentColor" transform="rotate(' + (i * 45) + ' 200 200)" d="M200 4L205 12L200 20L195 12Z"/>');
  }
  for (let i = 0; i < 12; i++) {
    parts.push('<path transform="rotate(' + (i * 30) + ' 200 200)" d="M200 62Q224 101 200 140Q176 101 200 62Z"/>');
  }
  for (let i = 0; i < 12; i++) {
    parts.push('<path transform="rotate(' + (i * 30 + 15) + ' 200 200)" d="M200 140Q210 155 200 170Q190 155 200 140Z"/>');
  }
  circle(112, ' stroke-dasharray="4 6"');
  circle(62);
  circle(34, ' stroke-dasharray="2 4"');
  parts.push('<path fill="currentColor" d="M200 178L205 195L222 200L205 205L200 222L195 205L178 200L195 195Z"/>');
  return '<svg viewBox="0 0 400 400" fill="none" stroke="currentColor" stroke-width="1.2" aria-hidden="true">' +
    parts.join('') + '</svg>';
}

function buildSky() {
  // The drawing is generated here from numbers only; no received text goes into it.
  for (const id of ['haloBig', 'haloSmall']) { const h = $(id); if (h) h.innerHTML = haloSvg(); }
  const sky = $('sky');
  for (let i = 0; i < 7; i++) {
    const d = rnd(18, 30);
    sky.append(useSymbol('feather', 'feather',
      '--x:' + f1(rnd(2, 96)) + '%;--y:' + f1(rnd(8, 90)) + '%;--r:' + Math.round(rnd(-50, 50)) +
      'deg;--s:' + rnd(0.6, 1.2).toFixed(2) + ';--d:' + f1(d) + 's;--delay:-' + f1(rnd(0, d)) + 's'));
  }
  for (let i = 0; i < 16; i++) {
    const z = Math.round(rnd(7, 15));
    sky.append(useSymbol('sparkle', 'sparkle',
      '--x:' + f1(rnd(2, 98)) + '%;--y:' + f1(rnd(4, 96)) + '%;--z:' + z + 'px;--d:' +
      f1(rnd(2.5, 5)) + 's;--delay:-' + f1(rnd(0, 5)) + 's'));
  }
}

// ---------------------------------------------------------------------------
// Host view

const host = {
  state: null, devices: [], offers: [], pairs: [], incoming: new Map(), outgoing: new Map(),
  currentOffer: null, currentPair: null, offerTimer: null, pairTimer: null, pickTarget: null,
  baseTitle: 'Wayfern', dragDepth: 0, streamDown: false,
};

async function startHost() {
  showView('hostView');
  $('settingsBtn').hidden = false;
  host.baseTitle = document.title || 'Wayfern';
  await refreshHost();
  const es = new EventSource('/api/events');
  es.addEventListener('error', () => { host.streamDown = true; });
  es.addEventListener('open', () => {
    if (!host.streamDown) return;
    host.streamDown = false;
    refreshHost().catch(() => {});
  });
  listen(es, {
    devices: renderDevices,
    received: (entry) => {
      $('received').prepend(receivedTile(entry));
      $('noReceived').hidden = true;
    },
    incoming: onIncoming,
    sending: onSending,
    offer: (o) => { host.offers.push(o); showNextOffer(); },
    'offer-closed': (d) => {
      host.offers = host.offers.filter((o) => o.id !== d.id);
      if (host.currentOffer && host.currentOffer.id === d.id) closeOfferDialog();
      showNextOffer();
    },
    pair: (p) => { host.pairs.push(p); showNextPair(); },
    'pair-closed': (d) => {
      host.pairs = host.pairs.filter((p) => p.id !== d.id);
      if (host.currentPair && host.currentPair.id === d.id) closePairDialog();
      showNextPair();
    },
    notice: (d) => toast(String(d.text || '')),
    theme: applyTheme,
  });
  wireHostUi();
}

async function refreshHost() {
  const s = await api('/api/state');
  host.state = s;
  const settings = s.settings || {};
  setText('meLabel', settings.name || '');
  setText('saveDirHint', 'Lưu tại: ' + (settings.saveDir || ''));
  renderDevices(s.devices || []);
  renderReceived(s.received || []);
  renderAddresses(s.addresses || []);
  applyTheme(s.theme);
  host.offers = (s.offers || []).slice();
  showNextOffer();
  host.pairs = (s.pairs || []).slice();
  showNextPair();
}

function renderAddresses(addresses) {
  const sel = $('ipSelect');
  const keep = sel.value;
  sel.replaceChildren(...addresses.map((a) =>
    el('option', { value: a.address }, a.address + ' — ' + a.name + (a.virtual ? ' (ảo)' : ''))));
  if (addresses.some((a) => a.address === keep)) sel.value = keep;
  $('ipField').hidden = addresses.length < 2;
  updateQr();
}

function updateQr() {
  const s = host.state || {};
  const addresses = s.addresses || [];
  const addr = $('ipSelect').value || '127.0.0.1';
  const link = 'http://' + addr + ':' + ((s.self && s.self.port) || '') + '/?k=' + (s.token || '');
  const text = addresses.length ? link : 'Máy này chưa kết nối Wi-Fi/LAN';
  const q = $('qrLink');
  q.textContent = text;
  q.title = text;
  $('qrImg').src = '/api/qr?ip=' + encodeURIComponent(addr) + '&v=' + Date.now();
}

function deviceSub(d) {
  if (d.kind === 'guest') {
    return d.online ? (OS_LABEL[d.os] || 'Trình duyệt') + ' · trình duyệt' : 'Đang ngủ · vẫn gửi được';
  }
  return (OS_LABEL[d.os] || 'Máy tính') + ' · ' + d.ip;
}

function dropFiles(e) {
  return Array.from((e.dataTransfer && e.dataTransfer.files) || []).filter((f) => f.size > 0 || f.type);
}

function resetPageDrag() {
  host.dragDepth = 0;
  $('devicesCard').classList.remove('dropping');
}

function renderDevices(list) {
  host.devices = list || [];
  const grid = $('devices');
  grid.replaceChildren();
  $('noDevices').hidden = host.devices.length > 0;
  for (const d of host.devices) {
    const asleep = d.kind === 'guest' && !d.online;
    const card = el('button', { type: 'button', class: 'device' + (asleep ? ' asleep' : ''),
      title: 'Gửi tệp tới ' + d.name, onclick: () => pickFor(d) },
    avatar(d.os),
    el('span', { class: 'dev-name' }, d.name),
    el('span', { class: 'dev-sub' }, deviceSub(d)),
    d.waiting > 0 ? el('span', { class: 'badge', title: 'Tệp đang chờ thiết bị tải về' }, String(d.waiting)) : null);
    card.addEventListener('dragover', (e) => { e.preventDefault(); card.classList.add('over'); });
    card.addEventListener('dragleave', () => card.classList.remove('over'));
    card.addEventListener('drop', (e) => {
      e.preventDefault();
      e.stopPropagation();
      card.classList.remove('over');
      resetPageDrag();
      const files = dropFiles(e);
      if (!files.length) { toast('Không gửi được thư mục — hãy chọn các tệp bên trong.', true); return; }
      sendTo(d, files);
    });
    grid.append(card);
  }
}

function pickFor(device) {
  host.pickTarget = device;
  const p = $('hostPicker');
  p.value = '';
  p.click();
}

async function sendTo(device, files) {
  const total = files.reduce((a, f) => a + f.size, 0);
  const n = files.length;
  const row = createTransferRow($('transfers'), $('transfersCard'),
    'Gửi ' + n + ' tệp (' + formatBytes(total) + ') tới ' + device.name);
  if (device.kind === 'guest') {
    const ok = await runBatch(row, files, sendWhole('/api/outbox/' + encodeURIComponent(device.id)));
    if (ok) row.finish(true, 'Đã sẵn sàng — mở Wayfern trên ' + device.name + ' để tải về');
    return;
  }
  let cancelled = false;
  row.status('Đang chờ ' + device.name + ' chấp nhận…');
  row.onCancel(() => { cancelled = true; row.finish(false, 'Đã huỷ'); });
  let ans;
  try {
    ans = await api('/api/send/offer', { method: 'POST',
      body: { peerId: device.id, files: files.map((f) => ({ name: f.name, size: f.size })) } });
  } catch (e) {
    if (!cancelled) row.finish(false, e.message);
    return;
  }
  if (cancelled) return;
  if (!ans.accepted) {
    row.finish(false, device.name + ' ' + declineReason(ans.reason));
    return;
  }
  const ok = await runBatch(row, files, (file, index, h) =>
    resumableUpload(file, relayEndpoints(device.id, ans.session, index, file), h));
  if (ok) row.finish(true, 'Đã gửi xong ' + n + ' tệp tới ' + device.name);
}

function onIncoming(ev) {
  let row = host.incoming.get(ev.id);
  if (ev.done) {
    if (row) {
      if (ev.error) row.finish(false, 'Nhận thất bại: ' + ev.error);
      else if (ev.saved) row.finish(true, 'Đã nhận đủ ' + exactBytes(ev.saved) + ' ✓');
      else row.finish(true, 'Đã nhận xong');
    }
    host.incoming.delete(ev.id);
    return;
  }
  if (!row) {
    row = createTransferRow($('transfers'), $('transfersCard'), 'Nhận "' + ev.name + '" từ ' + ev.from);
    row.onCancel(() => toast('Chỉ bên gửi mới huỷ được.'));
    host.incoming.set(ev.id, row);
  }
  if (ev.paused) {
    row.notice('Tạm dừng ở ' + formatBytes(ev.received) + ' / ' + formatBytes(ev.size) + ' — chờ ' + ev.from + ' gửi tiếp');
  } else {
    row.progress(num(ev.received), num(ev.size));
  }
}

function onSending(ev) {
  let row = host.outgoing.get(ev.id);
  if (!row) {
    row = createTransferRow($('transfers'), $('transfersCard'), 'Gửi tới ' + ((ev.device && ev.device.name) || ''));
    row.onCancel(() => toast('Việc gửi này chạy từ cửa sổ “Gửi tới…”.'));
    host.outgoing.set(ev.id, row);
  }
  if (ev.error || ev.finished) {
    if (ev.error) row.finish(false, 'Chưa gửi được: ' + ev.error);
    else row.finish(true, (ev.note || '') + ' ✓');
    host.outgoing.delete(ev.id);
  } else if (ev.note && !ev.done) {
    row.notice(ev.note);
  } else {
    row.progress(num(ev.done), num(ev.total));
  }
}

function receivedTile(entry) {
  const src = '/api/received/' + encodeURIComponent(entry.id);
  return el('button', { type: 'button', class: 'tile', title: entry.name + ' · ' + exactBytes(entry.size),
    onclick: () => openViewer({ kind: entry.kind, src, downloadUrl: src + '?download', name: entry.name,
      hint: entry.name + ' — từ ' + entry.from + ' · ' + formatBytes(entry.size) + ' (' + exactBytes(entry.size) + ')' }) },
  thumb(entry.kind, entry.name, src),
  el('span', { class: 'tile-name' }, entry.name),
  el('span', { class: 'tile-meta' }, entry.from + ' · ' + formatBytes(entry.size) + ' · ' + formatTime(entry.at)));
}

function renderReceived(list) {
  $('received').replaceChildren(...list.map(receivedTile));
  $('noReceived').hidden = list.length > 0;
}

function openDialog(d) {
  if (d.open) return;
  if (d.showModal) d.showModal(); else d.setAttribute('open', '');
}

function closeDialog(d) {
  if (!d.open) return;
  if (d.close) d.close(); else d.removeAttribute('open');
}

function showNextOffer() {
  document.title = offerTitleText(host.offers.length, host.baseTitle);
  if (host.currentOffer || !host.offers.length) return;
  const o = host.offers[0];
  host.currentOffer = o;
  const from = o.from || {};
  $('offerIcon').replaceChildren(avatar(from.os));
  setText('offerTitle', (from.name || '') + ' muốn gửi cho bạn');
  const files = o.files || [];
  const rows = files.slice(0, OFFER_LIST_MAX).map((f) =>
    el('li', null, el('span', { class: 'f-name' }, f.name), el('span', { class: 'f-size' }, formatBytes(f.size))));
  if (files.length > OFFER_LIST_MAX) {
    rows.push(el('li', { class: 'more' }, '… và ' + (files.length - OFFER_LIST_MAX) + ' tệp khác'));
  }
  $('offerFiles').replaceChildren(...rows);
  const tick = () => setText('offerMeta', offerMeta(o, Date.now()));
  tick();
  clearInterval(host.offerTimer);
  host.offerTimer = setInterval(tick, 1000);
  openDialog($('offerDialog'));
}

function closeOfferDialog() {
  host.currentOffer = null;
  clearInterval(host.offerTimer);
  host.offerTimer = null;
  closeDialog($('offerDialog'));
}

async function answerOffer(accept) {
  const o = host.currentOffer;
  if (!o) return;
  closeOfferDialog();
  host.offers = host.offers.filter((x) => x.id !== o.id);
  document.title = offerTitleText(host.offers.length, host.baseTitle);
  try {
    await api('/api/offer/respond', { method: 'POST', body: { offerId: o.id, accept } });
  } catch (e) {
    toast(e.message, true);
  }
  showNextOffer();
}

function showNextPair() {
  if (host.currentPair || !host.pairs.length) return;
  const p = host.pairs[0];
  host.currentPair = p;
  $('pairIcon').replaceChildren(avatar(p.os));
  setText('pairTitle', p.name + ' muốn ghép đôi với máy này');
  setText('pairCode', p.code);
  const tick = () => setText('pairMeta', pairMeta(p, Date.now()));
  tick();
  clearInterval(host.pairTimer);
  host.pairTimer = setInterval(tick, 1000);
  openDialog($('pairDialog'));
}

function closePairDialog() {
  host.currentPair = null;
  clearInterval(host.pairTimer);
  host.pairTimer = null;
  closeDialog($('pairDialog'));
}

async function answerPair(accept) {
  const p = host.currentPair;
  if (!p) return;
  closePairDialog();
  host.pairs = host.pairs.filter((x) => x.id !== p.id);
  try {
    await api('/api/pair/respond', { method: 'POST', body: { id: p.id, accept } });
  } catch (e) {
    toast(e.message, true);
  }
  showNextPair();
}

function wireQrTabs() {
  const tabs = [
    { tab: $('tabConnect'), panel: $('qrConnect'), title: 'Kết nối iPhone / iPad' },
    { tab: $('tabGetApp'), panel: $('qrGetApp'), title: 'Tải app cho máy khác' },
  ];
  for (const t of tabs) {
    t.tab.addEventListener('click', () => {
      for (const o of tabs) {
        o.tab.setAttribute('aria-selected', String(o === t));
        o.panel.hidden = o !== t;
      }
      setText('qrTitle', t.title);
    });
  }
}

function wireHostUi() {
  wireQrTabs();
  $('ipSelect').addEventListener('change', updateQr);
  setInterval(async () => {
    try {
      const s = await api('/api/state');
      const addresses = s.addresses || [];
      host.state.addresses = addresses;
      const shown = Array.from($('ipSelect').options, (o) => o.value).join(',');
      if (addresses.map((a) => a.address).join(',') !== shown) renderAddresses(addresses);
    } catch (_) { /* the next round tries again */ }
  }, ADDR_REFRESH_MS);

  $('copyGetApp').addEventListener('click', async () => {
    const addr = GET_APP_URL.replace(/^https?:\/\//, '');
    if (await copyText(GET_APP_URL)) toast('Đã sao chép ' + addr);
    else toast('Không sao chép được, hãy bôi đen và copy thủ công.', true);
  });
  $('copyLink').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('qrLink').textContent);
      toast('Đã sao chép đường link');
    } catch (_) {
      toast('Không sao chép được, hãy bôi đen và copy thủ công.', true);
    }
  });
  $('openFolder').addEventListener('click', async () => {
    try { await api('/api/open-folder', { method: 'POST' }); } catch (e) { toast(e.message, true); }
  });
  $('addForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('addInput');
    const address = input.value.trim();
    if (!address) return;
    try {
      const r = await api('/api/devices/add', { method: 'POST', body: { address } });
      input.value = '';
      toast('Đã thêm ' + ((r.device && r.device.name) || address));
    } catch (err) {
      toast(err.message, true);
    }
  });

  $('hostPicker').addEventListener('change', () => {
    const files = Array.from($('hostPicker').files || []);
    const target = host.pickTarget;
    $('hostPicker').value = '';
    if (target && files.length) sendTo(target, files);
  });

  window.addEventListener('dragenter', (e) => {
    if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return;
    host.dragDepth++;
    $('devicesCard').classList.add('dropping');
  });
  window.addEventListener('dragleave', () => {
    host.dragDepth = Math.max(0, host.dragDepth - 1);
    if (host.dragDepth === 0) $('devicesCard').classList.remove('dropping');
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    resetPageDrag();
    if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files.length) {
      toast('Thả tệp lên đúng biểu tượng thiết bị để gửi.');
    }
  });

  $('offerAccept').addEventListener('click', () => answerOffer(true));
  $('offerDecline').addEventListener('click', () => answerOffer(false));
  $('offerDialog').addEventListener('cancel', (e) => { e.preventDefault(); answerOffer(false); });
  $('pairAccept').addEventListener('click', () => answerPair(true));
  $('pairDecline').addEventListener('click', () => answerPair(false));
  $('pairDialog').addEventListener('cancel', (e) => { e.preventDefault(); answerPair(false); });

  $('settingsBtn').addEventListener('click', () => {
    const st = (host.state && host.state.settings) || {};
    $('setName').value = st.name || '';
    $('setDir').value = st.saveDir || '';
    $('setAuto').checked = !!st.autoAccept;
    openDialog($('settingsDialog'));
  });
  $('settingsCancel').addEventListener('click', () => closeDialog($('settingsDialog')));
  $('settingsForm').addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const r = await api('/api/settings', { method: 'POST', body: {
        name: $('setName').value, saveDir: $('setDir').value, autoAccept: $('setAuto').checked } });
      host.state.settings = r.settings || host.state.settings;
      setText('meLabel', host.state.settings.name || '');
      setText('saveDirHint', 'Lưu tại: ' + (host.state.settings.saveDir || ''));
      closeDialog($('settingsDialog'));
      toast('Đã lưu cài đặt');
    } catch (err) {
      toast(err.message, true);
    }
  });
  $('wallInput').addEventListener('change', () => {
    const f = $('wallInput').files && $('wallInput').files[0];
    $('wallInput').value = '';
    if (f) setWallpaper(f);
  });
  $('wallRemove').addEventListener('click', async () => {
    try {
      const r = await api('/api/theme/wallpaper', { method: 'DELETE' });
      applyTheme(r.theme);
      toast('Đã về hình nền mặc định');
    } catch (err) {
      toast(err.message, true);
    }
  });
}

// ---------------------------------------------------------------------------
// Send-to window

const stage = { busy: false, row: null, devices: [] };

async function startStage(id) {
  showView('stageView');
  document.title = 'Gửi tới… · Wayfern';
  let list;
  let state;
  try {
    [list, state] = await Promise.all([api('/api/stage/' + encodeURIComponent(id)), api('/api/state')]);
  } catch (e) {
    setText('stageSummary', e.message);
    return;
  }
  applyTheme(state.theme);
  setText('meLabel', (state.settings && state.settings.name) || '');
  setText('stageSummary', stageSummaryText(list));
  const files = list.files || [];
  const rows = files.slice(0, 5).map((f) =>
    el('li', null, el('span', { class: 'f-name' }, f.name), el('span', { class: 'f-size' }, formatBytes(f.size))));
  if (list.count > 5) {
    rows.push(el('li', { class: 'more' }, el('span', { class: 'f-name' }, '… và ' + (list.count - 5) + ' tệp nữa'),
      el('span', { class: 'f-size' })));
  }
  $('stageFiles').replaceChildren(...rows);
  renderStageDevices(state.devices || []);
  const es = new EventSource('/api/events');
  listen(es, {
    devices: renderStageDevices,
    theme: applyTheme,
    sending: (ev) => { if (ev.id === id) onStageProgress(ev); },
  });
}

function renderStageDevices(list) {
  stage.devices = list || [];
  const grid = $('stageDevices');
  grid.replaceChildren();
  $('stageEmpty').hidden = stage.devices.length > 0;
  for (const d of stage.devices) {
    const asleep = d.kind === 'guest' && !d.online;
    let sub;
    if (d.kind === 'guest') sub = d.online ? (OS_LABEL[d.os] || 'Thiết bị') + ' · sẵn sàng' : 'Đang ngủ · nhận khi mở lại';
    else sub = (OS_LABEL[d.os] || 'Máy tính') + ' · ' + d.ip;
    grid.append(el('button', { type: 'button', class: 'device' + (asleep ? ' asleep' : ''), title: 'Gửi tới ' + d.name,
      disabled: stage.busy, onclick: () => stageSend(d) },
    avatar(d.os), el('span', { class: 'dev-name' }, d.name), el('span', { class: 'dev-sub' }, sub)));
  }
}

function setStageBusy(busy) {
  stage.busy = busy;
  for (const b of $('stageDevices').querySelectorAll('button')) b.disabled = busy;
}

async function stageSend(device) {
  if (stage.busy) return;
  setStageBusy(true);
  // A detached card: the row's clean-up must never hide the window's only card.
  const row = createTransferRow($('stageStatus'), el('div'), 'Gửi tới ' + device.name);
  row.onCancel(() => toast('Đang gửi, chờ một chút nhé.'));
  stage.row = row;
  try {
    await api('/api/stage/' + encodeURIComponent(stageId) + '/send', { method: 'POST', body: { deviceId: device.id } });
  } catch (e) {
    if (stage.row === row) {
      row.finish(false, e.message);
      stage.row = null;
      setStageBusy(false);
    }
  }
}

function onStageProgress(ev) {
  const row = stage.row;
  if (!row) return;
  if (ev.error) {
    row.finish(false, 'Chưa gửi được: ' + ev.error);
    stage.row = null;
    setStageBusy(false);
  } else if (ev.finished) {
    row.finish(true, (ev.note || '') + ' ✓');
    stage.row = null;
    setTimeout(() => window.close(), 2500);
  } else if (ev.note && !ev.done) {
    row.notice(ev.note);
  } else {
    row.progress(num(ev.done), num(ev.total));
  }
}

// ---------------------------------------------------------------------------
// Guest view

const guest = { hostName: '', outbox: [], busy: 0, stream: null };

async function startGuest() {
  const s = await api('/api/state?' + authQuery());
  guest.hostName = (s.host && s.host.name) || '';
  showView('guestView');
  setText('hostName', guest.hostName);
  for (const n of document.querySelectorAll('.host-name')) n.textContent = guest.hostName;
  setText('meLabel', guestName);
  setRenameText();
  renderInbox(s.outbox || []);
  renderPending(s.uploads || []);
  applyTheme(s.theme);
  openGuestStream();
  for (const id of ['pickMedia', 'pickFiles']) {
    const input = $(id);
    input.addEventListener('change', () => {
      const files = Array.from(input.files || []);
      input.value = '';
      if (files.length) guestSend(files);
    });
  }
  $('shareGetApp').addEventListener('click', shareGetApp);
  $('renameBtn').addEventListener('click', renameGuest);
}

function openGuestStream() {
  if (guest.stream) guest.stream.close();
  const es = new EventSource('/api/events?' + authQuery({ name: guestName }));
  guest.stream = es;
  const dot = $('connDot');
  es.addEventListener('open', () => { dot.classList.add('live'); dot.classList.remove('down'); });
  es.addEventListener('error', () => { dot.classList.remove('live'); dot.classList.add('down'); });
  listen(es, { outbox: renderInbox, theme: applyTheme });
}

function onGuestVisible() {
  if (document.visibilityState !== 'visible' || !guest.stream) return;
  // iOS suspends background pages and may close the stream for good.
  if (guest.stream.readyState === 2) openGuestStream();
  refreshPending();
}

async function guestSend(files) {
  const total = files.reduce((a, f) => a + f.size, 0);
  const n = files.length;
  const row = createTransferRow($('gTransfers'), $('gTransfersCard'),
    'Gửi ' + n + ' tệp (' + formatBytes(total) + ') tới ' + guest.hostName);
  guest.busy++;
  $('pendingCard').hidden = true;
  try {
    const ok = await runBatch(row, files, async (file, index, h) => {
      const key = await fingerprint(file);
      return resumableUpload(file, guestEndpoints(file, key), h);
    });
    if (ok) {
      row.finish(true, 'Đã gửi xong ' + n + ' tệp ✓ Máy tính đã nhận đủ ' + exactBytes(total) + ', không thiếu byte nào.');
      toast('Đã gửi ' + n + ' tệp tới ' + guest.hostName);
    }
  } finally {
    guest.busy--;
    refreshPending();
  }
}

async function refreshPending() {
  if (guest.busy > 0) return;
  try {
    const list = await api('/api/uploads?' + authQuery());
    renderPending(Array.isArray(list) ? list : []);
  } catch (_) { /* background refresh */ }
}

function renderPending(list) {
  const card = $('pendingCard');
  if (guest.busy > 0 || !list.length) { card.hidden = true; return; }
  $('pendingList').replaceChildren(...list.map((u) => el('li', { class: 'pend' },
    el('span', { class: 'pct' }, pendingPercent(u) + '%'),
    el('span', { class: 'pend-text' },
      el('span', { class: 'f-name' }, u.name),
      el('span', { class: 'muted' }, 'Đã gửi ' + formatBytes(u.offset) + ' / ' + formatBytes(u.size))),
    el('button', { type: 'button', class: 'btn small danger', onclick: async () => {
      try {
        await api('/api/uploads/' + encodeURIComponent(u.id) + '?' + authQuery(), { method: 'DELETE' });
      } catch (e) {
        toast(e.message, true);
      }
      refreshPending();
    } }, 'Huỷ'))));
  card.hidden = false;
}

function renderInbox(list) {
  guest.outbox = Array.isArray(list) ? list : [];
  $('noInbox').hidden = guest.outbox.length > 0;
  const items = guest.outbox.slice().reverse().map((it) => {
    const path = '/api/outbox/' + encodeURIComponent(it.id) + '?';
    const view = path + authQuery();
    const download = path + authQuery({ download: '1' });
    const open = () => openViewer({ kind: it.kind, src: view, downloadUrl: download, name: it.name,
      hint: outboxHint(it.kind, isApple) });
    return el('li', { class: 'inbox-item' },
      el('button', { type: 'button', class: 'inbox-open', onclick: open },
        thumb(it.kind, it.name, view),
        el('span', { class: 'pend-text' },
          el('span', { class: 'f-name' }, it.name),
          el('span', { class: 'muted' }, formatBytes(it.size) + ' · ' + formatTime(it.at)))),
      el('span', { class: 'inbox-actions' },
        el('a', { class: 'btn small', href: download, download: it.name }, 'Tải về'),
        el('button', { type: 'button', class: 'btn small danger', title: 'Xoá khỏi danh sách', onclick: async () => {
          try {
            await api('/api/outbox/' + encodeURIComponent(it.id) + '?' + authQuery(), { method: 'DELETE' });
          } catch (e) {
            toast(e.message, true);
          }
        } }, 'Xoá')));
  });
  $('inbox').replaceChildren(...items);
}

function setRenameText() {
  setText('renameBtn', 'Thiết bị này hiện là “' + guestName + '” — đổi tên');
}

function renameGuest() {
  const name = cleanGuestName(window.prompt('Tên thiết bị này (hiển thị trên máy tính):', guestName));
  if (!name) return;
  guestName = name;
  storage.set('wf_name', name);
  setText('meLabel', name);
  setRenameText();
  openGuestStream();
}

async function shareGetApp() {
  if (navigator.share) {
    try {
      await navigator.share({ title: 'Wayfern', url: GET_APP_URL });
      return;
    } catch (e) {
      if (e && e.name === 'AbortError') return;
    }
  }
  const addr = GET_APP_URL.replace(/^https?:\/\//, '');
  if (await copyText(GET_APP_URL)) toast('Đã sao chép ' + addr);
  else toast('Hãy nhấn giữ đường link để sao chép.', true);
}

// ---------------------------------------------------------------------------
// Start-up

async function boot() {
  try {
    if (isLocal && stageId) await startStage(stageId);
    else if (isLocal) await startHost();
    else if (token) await startGuest();
    else showView('lockedView');
  } catch (e) {
    if (e.status === 401) {
      $('hostView').hidden = true;
      $('guestView').hidden = true;
      $('lockedView').hidden = false;
    } else {
      toast('Không kết nối được: ' + e.message, true);
    }
  }
}

function prepare() {
  initPageValues();
  buildSky();
  $('viewerClose').addEventListener('click', closeViewer);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('viewer').hidden) closeViewer();
  });
  document.addEventListener('visibilitychange', onGuestVisible);
  const appAddr = GET_APP_URL.replace(/^https?:\/\//, '');
  for (const n of document.querySelectorAll('.get-app-addr')) n.textContent = appAddr;
  for (const a of document.querySelectorAll('a.get-app-link')) a.href = GET_APP_URL;
  boot();
}

if (HAS_DOM) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', prepare);
  else prepare();
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    CHUNK_SIZE, formatBytes, exactBytes, formatTime, extOf, guessGuestName, fingerprint, retryDelay,
    isRetryable, cancelError, httpError, withRetry, resumableUpload, runBatch, progressText, barPercent,
    sampleSpeed, secondsLeft, offerMeta, pairMeta, offerTitleText, stageSummaryText, declineReason,
    pendingPercent, outboxHint, cleanGuestName, haloSvg,
  };
}
