// The transfer engine: batches of files under one row, one-request uploads, and resumable
// uploads in chunks that survive dropped connections, sleeping phones and a restarted core.

import { api, cancelError, isCancel, isRetryable, send } from './api.js';
import { exactBytes, formatBytes, num } from './format.js';
import { authQuery } from './session.js';

export const CHUNK_SIZE = 32 * 1024 * 1024;
export const STALL_MS = 30000;
const SAMPLE_BYTES = 262144;

// 1, 2, 4, 8 s, then 10 s for every later attempt.
export function retryDelay(attempt) {
  return Math.min(10000, 1000 * Math.pow(2, Math.min(attempt, 4)));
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
export async function fingerprint(file) {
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

// Files below this size go several at a time: for them the round trips, not the bytes, set the
// pace. A larger file goes alone, so that a dropped connection costs one file's chunk only.
export const PARALLEL_BELOW = 8 * 1024 * 1024;
// Requests in flight for all batches of the page together: a browser keeps at most six
// connections to one address, and the event stream holds one of them.
export const MAX_IN_FLIGHT = 4;
// Files of a batch made ready (resumption key, upload started) while others still send, so
// that a freed place goes straight to bytes.
export const PREPARE_AHEAD = 2;
// Failed files named in a finished row; the rest are counted.
export const FAILURES_SHOWN = 5;

const slots = { free: MAX_IN_FLIGHT, waiting: [] };

// Resolves to true with a slot taken, or to false once `batch` is cancelled while waiting.
function takeSlot(batch) {
  if (slots.free > 0) {
    slots.free--;
    return Promise.resolve(true);
  }
  return new Promise((resolve) => slots.waiting.push({ batch, resolve }));
}

function giveSlot() {
  const next = slots.waiting.shift();
  if (next) next.resolve(true);
  else slots.free++;
}

function stopWaiting(batch) {
  const mine = slots.waiting.filter((w) => w.batch === batch);
  slots.waiting = slots.waiting.filter((w) => w.batch !== batch);
  for (const w of mine) w.resolve(false);
}

// The next animation frame, or a short timer where there is none (tests in node).
export function nextFrame(fn) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fn);
  else setTimeout(fn, 16);
}

// The status text of a finished batch with failures, and the failures it names.
export function failureSummary(done, n, failures) {
  if (n === 1) return { text: 'Lỗi ở tệp "' + failures[0].name + '": ' + failures[0].message, items: [] };
  const items = failures.slice(0, FAILURES_SHOWN).map((f) => '"' + f.name + '": ' + f.message);
  const rest = failures.length - items.length;
  if (rest > 0) items.push('… và ' + rest + ' tệp lỗi khác');
  return { text: 'Đã gửi ' + done + '/' + n + ' tệp · lỗi ở ' + failures.length + ' tệp:', items };
}

// Sends `files` under `row`: files below PARALLEL_BELOW several at a time (MAX_IN_FLIGHT for the
// whole page), larger ones alone, in the given order of starting. sendOne(file, index, h) does one
// file with the handle h = { ctl, progress(bytes of this file), notice(text) }; each file has its
// own ctl = { cancelled, abort }, and cancelling the row aborts every one. A failed file does not
// stop the others; the row then ends listing the failures. Finishes the row on failure or cancel
// and returns false; on success returns true and leaves the row for the caller's own text.
// opts.oneAtATime sends every file alone, for a receiver that lists the files as they come.
// opts.prepare(file, index, h), when given, runs before the file has its place (up to
// PREPARE_AHEAD files ahead), and its result is sendOne's fourth argument; opts.abandon(result)
// undoes a prepared file that a cancel kept from being sent.
export async function runBatch(row, files, sendOne, opts) {
  const oneAtATime = !!(opts && opts.oneAtATime);
  const prepare = opts && opts.prepare;
  const n = files.length;
  const total = files.reduce((a, f) => a + f.size, 0);
  const batch = { cancelled: false, over: false };
  const running = new Set();
  row.onCancel(() => {
    batch.cancelled = true;
    stopWaiting(batch);
    for (const ctl of running) if (ctl.abort) ctl.abort();
  });
  let doneBytes = 0;
  let doneCount = 0;
  let current = '';
  const partial = new Map(); // index of a file in flight → its bytes sent
  const failures = [];
  const label = () => (n > 1 ? doneCount + '/' + n + ' tệp · ' + current : current);
  let drawing = false;
  const draw = () => {
    if (drawing) return;
    drawing = true;
    nextFrame(() => {
      drawing = false;
      if (batch.over) return;
      let b = doneBytes;
      for (const v of partial.values()) b += v;
      row.progress(b, total, label());
    });
  };

  async function one(i) {
    const f = files[i];
    const ctl = { abort: null, get cancelled() { return batch.cancelled; } };
    running.add(ctl);
    const h = {
      ctl,
      progress: (b) => { partial.set(i, b); draw(); },
      notice: (t) => row.notice((n > 1 ? doneCount + '/' + n + ' tệp · ' : '') + f.name + ' · ' + t),
    };
    let prepared;
    let slot = false;
    let sending = false;
    try {
      if (prepare) prepared = await prepare(f, i, h);
      if (batch.cancelled) throw cancelError();
      slot = await takeSlot(batch);
      if (!slot) throw cancelError();
      current = f.name;
      partial.set(i, 0);
      sending = true;
      await sendOne(f, i, h, prepared);
      doneCount++;
      doneBytes += f.size;
    } catch (e) {
      if (!batch.cancelled && !isCancel(e)) failures.push({ name: f.name, message: e.message });
      // Prepared but never sent: the sender had no chance to abandon it itself.
      else if (prepared !== undefined && !sending && opts && opts.abandon) opts.abandon(prepared);
    } finally {
      partial.delete(i);
      running.delete(ctl);
      if (slot) giveSlot();
      draw();
    }
  }

  // Files begun in this batch and not yet over: those sending and those preparing.
  const begun = new Set();
  for (let i = 0; i < n && !batch.cancelled; i++) {
    const alone = oneAtATime || files[i].size >= PARALLEL_BELOW;
    if (alone) await Promise.all(begun);
    while (begun.size >= MAX_IN_FLIGHT + PREPARE_AHEAD) await Promise.race(begun);
    if (batch.cancelled) break;
    const p = one(i);
    if (alone) {
      await p;
      continue;
    }
    begun.add(p);
    p.then(() => begun.delete(p));
  }
  await Promise.all(begun);
  if (batch.cancelled) {
    batch.over = true;
    row.finish(false, 'Đã huỷ (đã gửi ' + doneCount + '/' + n + ' tệp)');
    return false;
  }
  if (failures.length) {
    batch.over = true;
    const s = failureSummary(doneCount, n, failures);
    row.finish(false, s.text, s.items);
    return false;
  }
  // The caller's final text follows at once; the bar shows everything sent until then.
  batch.over = true;
  row.progress(doneBytes, total, label());
  return true;
}

// One whole file in one request, not retried.
export function uploadFile(url, file, onProgress) {
  const headers = { 'X-File-Name': encodeURIComponent(file.name), 'X-Last-Modified': String(file.lastModified || 0) };
  // A file of a folder: the guest can download the folder as one ZIP.
  const dir = fileDir(file);
  if (dir) headers['X-File-Dir'] = encodeURIComponent(dir);
  return send(url, file, { onProgress, headers });
}

// A sender for runBatch that posts each file whole to `url`.
export function sendWhole(url) {
  return (file, index, h) => {
    const up = uploadFile(url, file, (b) => h.progress(b));
    h.ctl.abort = up.abort;
    return up.promise;
  };
}

function sendChunk(url, blob, onProgress, ctl) {
  const req = send(url, blob, { onProgress, stallMs: STALL_MS });
  ctl.abort = req.abort;
  return req.promise.finally(() => { if (ctl.abort === req.abort) ctl.abort = null; });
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

// Network plumbing of resumableUpload; tests pass their own.
const transferIo = { sendChunk, waitForRetry };

export async function withRetry(fn, h, io) {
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

// Uploads `file` through the endpoint set `ep` = { init(), chunkUrl(id, offset), status(id),
// cancel(id) } and returns the final upload status.
export async function resumableUpload(file, ep, h, io) {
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

// runBatch's sender and its preparation for resumable uploads through `endpoints(file, index)`
// (which may be async): the upload is started ahead, and the file's first status is that start.
export function resumableSender(endpoints) {
  return {
    prepare: async (file, index, h) => {
      const ep = await endpoints(file, index);
      return { ep, st: await withRetry(() => ep.init(), h) };
    },
    send: (file, index, h, p) => {
      let first = p.st;
      const init = () => {
        if (!first) return p.ep.init();
        const st = first;
        first = null;
        return Promise.resolve(st);
      };
      return resumableUpload(file, Object.assign({}, p.ep, { init }), h);
    },
    abandon: (p) => { if (p.st && p.st.id && !p.st.done) p.ep.cancel(p.st.id).catch(() => {}); },
  };
}

// The folder a file came from inside a picked or dropped folder, the folder's own name first
// ("Trip/2026"), or '' for a file picked on its own.
export function fileDir(file) {
  if (typeof file.wfDir === 'string') return file.wfDir;
  const rel = file.webkitRelativePath || '';
  const cut = rel.lastIndexOf('/');
  return cut > 0 ? rel.slice(0, cut) : '';
}

// name and size of each file, with its folder ("dir") when it has one: the entries of an offer.
export function offerEntries(files) {
  return files.map((f) => {
    const dir = fileDir(f);
    return dir ? { name: f.name, size: f.size, dir } : { name: f.name, size: f.size };
  });
}

function readEntries(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

// The files of a drop. Dropped folders are walked where the browser exposes their entries, each
// file marked with its folder (fileDir); hidden entries are left out as the computer's own sends
// do. Without entries, folders (no size, no type) are left out. Must be called inside the drop
// event: the entries are taken before the first wait.
export async function droppedFiles(dataTransfer) {
  const items = Array.from((dataTransfer && dataTransfer.items) || []);
  const entries = items.map((it) => (it.webkitGetAsEntry ? it.webkitGetAsEntry() : null)).filter(Boolean);
  const plain = Array.from((dataTransfer && dataTransfer.files) || []);
  if (!entries.some((e) => e.isDirectory)) return plain.filter((f) => f.size > 0 || f.type);
  const out = [];
  async function walk(entry, dir) {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      file.wfDir = dir;
      out.push(file);
      return;
    }
    if (!entry.isDirectory) return;
    const inner = dir ? dir + '/' + entry.name : entry.name;
    const reader = entry.createReader();
    for (let batch = await readEntries(reader); batch.length; batch = await readEntries(reader)) {
      for (const e of batch) if (!e.name.startsWith('.')) await walk(e, inner);
    }
  }
  for (const e of entries) await walk(e, '');
  return out;
}

// The files of a folder picker, hidden ones left out.
export function pickedFiles(input) {
  return Array.from(input.files || []).filter((f) => !(f.webkitRelativePath || '').split('/').some((p) => p.startsWith('.')));
}

// A guest's uploads to its own core, found again by `key` after a reload. A file of a folder
// says which folder ("dir"); the computer keeps one send's files together.
export function guestEndpoints(file, key) {
  const path = (id) => '/api/uploads/' + encodeURIComponent(id);
  const dir = fileDir(file);
  const body = { name: file.name, size: file.size, lastModified: file.lastModified || 0, key };
  if (dir) body.dir = dir;
  return {
    init: () => api('/api/uploads?' + authQuery(), { method: 'POST', body }),
    chunkUrl: (id, offset) => path(id) + '?' + authQuery({ offset }),
    status: (id) => api(path(id) + '?' + authQuery()),
    cancel: (id) => api(path(id) + '?' + authQuery(), { method: 'DELETE' }),
  };
}

// The host page's uploads to another computer, through its own core's relay.
export function relayEndpoints(peerId, session, index, file) {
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
