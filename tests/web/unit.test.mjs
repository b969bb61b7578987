// Pure parts of the web client, imported by node as the page imports them.

import test from 'node:test';
import assert from 'node:assert/strict';
import { exactBytes, extOf, formatBytes, formatTime, guessGuestName } from '../../public/format.js';
import { cancelError, httpError, isRetryable } from '../../public/api.js';
import {
  FAILURES_SHOWN, MAX_IN_FLIGHT, PARALLEL_BELOW, PREPARE_AHEAD, fingerprint, resumableSender, resumableUpload, retryDelay, runBatch,
} from '../../public/upload.js';
import { barPercent, progressText, sampleSpeed } from '../../public/row.js';
import { isLongText, textPieces } from '../../public/text-items.js';
import {
  cleanGuestName, declineReason, offerMeta, offerTitleText, outboxHint, pairMeta, peerLinkNote, pendingPercent,
  shortFingerprint, stageSummaryText,
} from '../../public/texts.js';

test('formatBytes uses decimal units and Vietnamese separators', () => {
  const cases = [
    [0, '0 B'], [undefined, '0 B'], [999, '999 B'], [1000, '1 KB'], [1500, '2 KB'],
    [999999, '1.000 KB'], [1500000, '1,5 MB'], [1234567890, '1,23 GB'], [1e16, '10.000 TB'],
    [412.6, '413 B'],
  ];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
});

test('exactBytes groups digits', () => {
  assert.equal(exactBytes(1234567), '1.234.567 byte');
  assert.equal(exactBytes(0), '0 byte');
});

test('extOf', () => {
  const cases = [
    ['IMG_0001.heic', 'HEIC'], ['notes.markdown', 'MARKD'], ['archive.tar.gz', 'GZ'],
    ['a name without a dot', 'FILE'], ['ends in a dot.', 'FILE'], ['.bashrc', 'BASHR'],
  ];
  for (const [name, want] of cases) assert.equal(extOf(name), want, name);
});

test('formatTime shows the time today and day/month otherwise', () => {
  const now = new Date(2024, 2, 5, 18, 0).getTime();
  assert.equal(formatTime(new Date(2024, 2, 5, 14, 5).getTime(), now), '14:05');
  assert.equal(formatTime(new Date(2024, 2, 4, 9, 7).getTime(), now), '04/03 09:07');
});

test('guessGuestName', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 0, 'iPhone'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 5, 'iPad'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, 'iPad'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, 'Mac'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 5, 'Android'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 0, 'Máy Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 0, 'Trình duyệt'],
  ];
  for (const [ua, touch, want] of cases) assert.equal(guessGuestName(ua, touch), want, ua);
});

test('fingerprint of known contents', async () => {
  assert.equal(await fingerprint(new Blob([])), '0-811c9dc5');
  assert.equal(await fingerprint(new Blob(['abc'])), '3-1a47e90b');
});

test('fingerprint samples only the first 256 KiB up to 512 KiB, then the last 256 KiB too', async () => {
  const key = (size, lastByte) => {
    const b = new Uint8Array(size);
    for (let i = 0; i < size; i++) b[i] = (i * 31) & 0xff;
    b[size - 1] = lastByte;
    return fingerprint(new Blob([b]));
  };
  assert.equal(await key(524288, 1), await key(524288, 2), 'tail of a 512 KiB file is not hashed');
  assert.notEqual(await key(524289, 1), await key(524289, 2), 'one byte more hashes the tail');
  assert.match(await key(524289, 1), /^524289-[0-9a-f]+$/);
});

test('retry delays grow to 10 s and stay there', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 9, 50].map(retryDelay),
    [1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000]);
});

test('retry classification', () => {
  const e = (status) => httpError('x', status);
  assert.equal(isRetryable(new Error('Mất kết nối mạng')), true);
  for (const s of [500, 502, 503, 408, 429]) assert.equal(isRetryable(e(s)), true, String(s));
  for (const s of [400, 403, 404, 405, 409, 411, 413]) assert.equal(isRetryable(e(s)), false, String(s));
  assert.equal(isRetryable(cancelError()), false);
});

test('countdowns never go below zero and the title counts waiting offers', () => {
  const now = 1_000_000;
  const offer = { files: [{}, {}], totalSize: 1500000, expiresAt: now + 12400 };
  assert.equal(offerMeta(offer, now), '2 tệp · 1,5 MB · tự từ chối sau 12s');
  assert.equal(offerMeta(Object.assign({}, offer, { expiresAt: now - 5000 }), now), '2 tệp · 1,5 MB · tự từ chối sau 0s');
  // The count of all files, not of the first ones the offer carries.
  assert.equal(offerMeta(Object.assign({}, offer, { count: 5000 }), now), '5000 tệp · 1,5 MB · tự từ chối sau 12s');
  assert.equal(pairMeta({ os: 'toaster', ip: '10.0.0.2', expiresAt: now }, now), 'Thiết bị · 10.0.0.2 · tự từ chối sau 0s');
  assert.equal(offerTitleText(2, 'Wayfern'), '(2) Yêu cầu nhận tệp — Wayfern');
  assert.equal(offerTitleText(0, 'Wayfern'), 'Wayfern');
});

test('row progress: speed sampling and status text', () => {
  const s = { lastBytes: 0, lastAt: 0, speed: 0 };
  assert.equal(sampleSpeed(s, 500000, 500), 0, 'no sample before 700 ms');
  assert.equal(sampleSpeed(s, 1000000, 1000), 1000000);
  assert.equal(sampleSpeed(s, 1500000, 2000), 0.6 * 1000000 + 0.4 * 500000);
  // Resumed at 40 MB on a 5 MB/s link: the offset is where counting starts, not bytes sent.
  const resumed = { lastBytes: null, lastAt: 0, speed: 0 };
  assert.equal(sampleSpeed(resumed, 40e6, 100), 0);
  assert.equal(sampleSpeed(resumed, 45e6, 1100), 5e6);
  assert.equal(progressText(1500000, 3000000, '1/2 a.jpg', 800000), '1/2 a.jpg · 1,5 MB / 3 MB · 800 KB/s');
  assert.equal(progressText(0, 0, '', 0), '0 B / 0 B');
  assert.equal(barPercent(1, 3), 33.3);
  assert.equal(barPercent(5, 0), 0);
  assert.equal(barPercent(7, 5), 100);
});

test('small text helpers', () => {
  assert.equal(stageSummaryText({ count: 1, totalSize: 2500000 }), '2,5 MB · chọn thiết bị để gửi');
  assert.equal(stageSummaryText({ count: 8, totalSize: 2500000 }), '8 tệp · 2,5 MB · chọn thiết bị để gửi');
  assert.equal(stageSummaryText({ count: 2006, totalSize: 2500000 }), '2.006 tệp · 2,5 MB · chọn thiết bị để gửi');
  assert.deepEqual(['declined', 'timeout', 'cancelled', 'weird', undefined].map(declineReason),
    ['đã từ chối', 'không phản hồi', 'đã huỷ', 'đã từ chối', 'đã từ chối']);
  assert.equal(pendingPercent({ size: 0, offset: 0 }), 0);
  assert.equal(pendingPercent({ size: 3, offset: 2 }), 66);
  assert.equal(cleanGuestName('  Bếp  '), 'Bếp');
  assert.equal(cleanGuestName('x'.repeat(50)), 'x'.repeat(40));
  assert.equal(cleanGuestName('   '), '');
  assert.equal(cleanGuestName(null), '');
  assert.equal(outboxHint('image', false), 'Bấm Tải về để lưu ảnh.');
  assert.match(outboxHint('video', true), /Lưu video/);
});

// --- resumable upload against a scripted core -------------------------------------------

function harness(file, script) {
  const log = [];
  const h = {
    ctl: { cancelled: false, abort: null },
    progress: (b) => log.push(['progress', b]),
    notice: (t) => log.push(['notice', t]),
  };
  const ep = {
    init: async () => { log.push(['init']); return script.init(); },
    chunkUrl: (id, off) => id + '@' + off,
    status: async (id) => { log.push(['status', id]); return script.status(); },
    cancel: async (id) => { log.push(['cancel', id]); return { ok: true }; },
  };
  const io = {
    sendChunk: async (url, blob, onProgress) => { log.push(['chunk', url, blob.size]); return script.chunk(url, blob, onProgress); },
    waitForRetry: async (attempt) => { log.push(['wait', attempt]); },
  };
  return { log, h, ep, io, run: () => resumableUpload(file, ep, h, io) };
}

const MiB = 1024 * 1024;
const bigFile = (size) => ({ size, slice: (a, b) => ({ size: b - a }) });

test('resumable upload: empty file is done at init without a chunk', async () => {
  const t = harness(bigFile(0), { init: () => ({ id: 'u', offset: 0, size: 0, done: true, saved: 0 }) });
  const st = await t.run();
  assert.equal(st.done, true);
  assert.equal(t.log.filter((l) => l[0] === 'chunk').length, 0);
});

test('resumable upload: resumes from the init offset in 32 MiB chunks', async () => {
  const size = 70 * MiB;
  const t = harness(bigFile(size), {
    init: () => ({ id: 'u', offset: 5 * MiB, size, done: false }),
    chunk: (url, blob) => {
      const off = Number(url.split('@')[1]) + blob.size;
      return { id: 'u', offset: off, size, done: off === size, saved: off === size ? size : undefined };
    },
  });
  await t.run();
  const chunks = t.log.filter((l) => l[0] === 'chunk').map((l) => [l[1], l[2]]);
  assert.deepEqual(chunks, [['u@' + 5 * MiB, 32 * MiB], ['u@' + 37 * MiB, 32 * MiB], ['u@' + 69 * MiB, MiB]]);
  assert.deepEqual(t.log[1], ['progress', 5 * MiB], 'the bar starts where the upload left off');
});

test('resumable upload: 409 continues at the core offset at once, 404 starts anew', async () => {
  const size = 10;
  let calls = 0;
  let inits = 0;
  const t = harness(bigFile(size), {
    init: () => ({ id: 'u' + (++inits), offset: 0, size, done: false }),
    chunk: (url) => {
      calls++;
      if (calls === 1) throw httpError('Lệch vị trí, hãy đồng bộ lại', 409, { offset: 4 });
      if (calls === 2) throw httpError('Không tìm thấy phiên tải lên', 404, {});
      return { id: url.split('@')[0], offset: size, size, done: true, saved: size };
    },
  });
  await t.run();
  const seen = t.log.filter((l) => l[0] === 'chunk' || l[0] === 'init' || l[0] === 'notice' || l[0] === 'wait');
  assert.deepEqual(seen, [['init'], ['chunk', 'u1@0', 10], ['chunk', 'u1@4', 6], ['init'], ['chunk', 'u2@0', 10]]);
});

test('resumable upload: a dropped chunk waits, asks the status and continues from there', async () => {
  const size = 10;
  let calls = 0;
  const t = harness(bigFile(size), {
    init: () => ({ id: 'u', offset: 0, size, done: false }),
    status: () => ({ id: 'u', offset: 7, size, done: false }),
    chunk: (url) => {
      calls++;
      if (calls === 1) throw new Error('Mất kết nối mạng');
      if (calls === 2) throw httpError('busy', 503, {});
      return { id: 'u', offset: size, size, done: true, saved: size };
    },
  });
  await t.run();
  const seen = t.log.filter((l) => l[0] !== 'progress');
  assert.deepEqual(seen, [
    ['init'], ['chunk', 'u@0', 10],
    ['notice', 'mất kết nối, sẽ gửi tiếp từ 0 B (lần thử 1)…'], ['wait', 1], ['status', 'u'],
    ['chunk', 'u@7', 3],
    ['notice', 'mất kết nối, sẽ gửi tiếp từ 7 B (lần thử 2)…'], ['wait', 2], ['status', 'u'],
    ['chunk', 'u@7', 3],
  ]);
});

test('resumable upload: status 404 after a drop creates the upload again', async () => {
  let calls = 0;
  let inits = 0;
  const t = harness(bigFile(4), {
    init: () => ({ id: 'u' + (++inits), offset: 0, size: 4, done: false }),
    status: () => { throw httpError('gone', 404, {}); },
    chunk: (url) => {
      if (++calls === 1) throw new Error('Kết nối bị treo');
      return { id: url.split('@')[0], offset: 4, size: 4, done: true, saved: 4 };
    },
  });
  const st = await t.run();
  assert.equal(st.id, 'u2');
});

test('resumable upload: init retries with notices and back-off from attempt 0', async () => {
  let n = 0;
  const t = harness(bigFile(0), {
    init: () => {
      if (++n < 3) throw new Error('Mất kết nối mạng');
      return { id: 'u', offset: 0, size: 0, done: true, saved: 0 };
    },
  });
  await t.run();
  assert.deepEqual(t.log.filter((l) => l[0] === 'notice' || l[0] === 'wait'), [
    ['notice', 'mất kết nối, đang thử lại (lần 1)…'], ['wait', 0],
    ['notice', 'mất kết nối, đang thử lại (lần 2)…'], ['wait', 1],
  ]);
});

test('resumable upload: a final error is not retried', async () => {
  const t = harness(bigFile(4), {
    init: () => ({ id: 'u', offset: 0, size: 4, done: false }),
    chunk: () => { throw httpError('Yêu cầu không hợp lệ', 400, {}); },
  });
  await assert.rejects(t.run(), /Yêu cầu không hợp lệ/);
  assert.equal(t.log.filter((l) => l[0] === 'wait').length, 0);
});

test('resumable upload: saved size that differs from the file fails', async () => {
  const t = harness(bigFile(1234567), {
    init: () => ({ id: 'u', offset: 1234567, size: 1234567, done: true, saved: 1234000 }),
  });
  await assert.rejects(t.run(), { message: 'máy tính chỉ lưu được 1.234.000 byte / 1.234.567 byte' });
});

test('resumable upload: cancel during init abandons the upload once init answers', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const t = harness(bigFile(10), {
    init: async () => { await gate; return { id: 'u', offset: 0, size: 10, done: false }; },
  });
  const p = t.run();
  t.h.ctl.cancelled = true;
  release();
  await assert.rejects(p, (e) => e.cancelled === true);
  assert.deepEqual(t.log.filter((l) => l[0] === 'cancel' || l[0] === 'chunk'), [['cancel', 'u']]);
});

function fakeRow() {
  const r = { finished: null, cancel: null, prog: [], notices: [] };
  r.onCancel = (fn) => { r.cancel = fn; };
  r.progress = (d, t, l) => { r.prog.push([d, t, l]); };
  r.notice = (t) => { r.notices.push(t); };
  r.finish = (ok, text, items) => { r.finished = [ok, text, items || []]; };
  return r;
}

// A sender whose files end when the test says so; it records starts and the largest number in flight.
function heldSender() {
  const s = { started: [], open: new Map(), max: 0, aborted: [] };
  s.send = (f, i, h) => new Promise((resolve, reject) => {
    s.started.push(f.name);
    s.open.set(f.name, { resolve, reject, h });
    s.max = Math.max(s.max, s.open.size);
    h.ctl.abort = () => { s.aborted.push(f.name); reject(cancelError()); };
  }).finally(() => s.open.delete(f.name));
  s.end = (name, err) => { const o = s.open.get(name); if (err) o.reject(err); else { o.h.progress(1); o.resolve(); } };
  return s;
}

const tick = () => new Promise((r) => setTimeout(r, 0));

test('runBatch: a failed file does not stop the others, and the row lists the failures', async () => {
  const files = [{ name: 'a.jpg', size: 10 }, { name: 'b.jpg', size: 20 }, { name: 'c.jpg', size: 30 }];
  const r1 = fakeRow();
  const sent = [];
  const ok1 = await runBatch(r1, files, async (f, i, h) => {
    sent.push(f.name);
    if (i === 1) throw httpError('Ổ đĩa đầy', 500, {});
    h.progress(f.size);
  });
  assert.equal(ok1, false);
  assert.deepEqual(r1.finished, [false, 'Đã gửi 2/3 tệp · lỗi ở 1 tệp:', ['"b.jpg": Ổ đĩa đầy']]);
  assert.deepEqual(sent, ['a.jpg', 'b.jpg', 'c.jpg']);

  // One file keeps the single-file text; many failures name the first few and count the rest.
  const r2 = fakeRow();
  assert.equal(await runBatch(r2, [files[0]], async () => { throw new Error('Lỗi 403'); }), false);
  assert.deepEqual(r2.finished, [false, 'Lỗi ở tệp "a.jpg": Lỗi 403', []]);
  const many = Array.from({ length: 9 }, (_, i) => ({ name: 'f' + i, size: 1 }));
  const r3 = fakeRow();
  await runBatch(r3, many, async () => { throw new Error('x'); });
  assert.equal(r3.finished[1], 'Đã gửi 0/9 tệp · lỗi ở 9 tệp:');
  assert.equal(r3.finished[2].length, FAILURES_SHOWN + 1);
  assert.equal(r3.finished[2].at(-1), '… và 4 tệp lỗi khác');

  const r4 = fakeRow();
  assert.equal(await runBatch(r4, [{ name: 'x', size: 0 }], async () => {}), true);
  assert.equal(r4.finished, null, 'the caller finishes a successful row');
  assert.deepEqual(r4.prog.at(-1), [0, 0, 'x']);
});

test('runBatch: small files go several at a time within a bound, large ones alone', async () => {
  const small = (n) => ({ name: n, size: 1000 });
  const big = (n) => ({ name: n, size: PARALLEL_BELOW });
  const files = [small('s1'), small('s2'), small('s3'), small('s4'), small('s5'), small('s6'), big('B'), small('s7')];
  const s = heldSender();
  const row = fakeRow();
  const done = runBatch(row, files, s.send);
  await tick();
  assert.deepEqual(s.started, ['s1', 's2', 's3', 's4'], 'the bound holds');
  s.end('s2');
  await tick();
  assert.deepEqual(s.started.slice(4), ['s5'], 'a freed place takes the next file in order');
  for (const n of ['s1', 's3', 's4']) s.end(n);
  await tick();
  assert.deepEqual(s.started.slice(5), ['s6'], 'the large file waits for the small ones before it');
  s.end('s6');
  await tick();
  assert.deepEqual(s.started.slice(6), [], 'nor while one small file is still in flight');
  s.end('s5');
  await tick();
  assert.deepEqual(s.started.slice(6), ['B']);
  assert.equal(s.open.size, 1, 'the large file goes alone');
  s.end('B');
  await tick();
  s.end('s7');
  assert.equal(await done, true);
  assert.equal(s.max, MAX_IN_FLIGHT);
  await new Promise((r) => setTimeout(r, 40));
  assert.deepEqual(row.prog.at(-1), [6 * 1000 + PARALLEL_BELOW + 1000, 7 * 1000 + PARALLEL_BELOW, '8/8 tệp · s7']);
});

test('runBatch: cancel aborts every file in flight, starts no other, and counts what was sent', async () => {
  const files = Array.from({ length: 10 }, (_, i) => ({ name: 'f' + i, size: 5 }));
  const s = heldSender();
  const row = fakeRow();
  const done = runBatch(row, files, s.send);
  await tick();
  s.end('f0');
  await tick();
  assert.equal(s.open.size, 4);
  row.cancel();
  assert.equal(await done, false);
  assert.deepEqual(s.aborted.sort(), ['f1', 'f2', 'f3', 'f4']);
  assert.deepEqual(s.started, ['f0', 'f1', 'f2', 'f3', 'f4']);
  assert.deepEqual(row.finished, [false, 'Đã huỷ (đã gửi 1/10 tệp)', []]);

  // Places are shared by the page's batches; a cancelled one gives its places to the other.
  const a = heldSender();
  const b = heldSender();
  const rowA = fakeRow();
  const rowB = fakeRow();
  const doneA = runBatch(rowA, files.slice(0, 6), a.send);
  const doneB = runBatch(rowB, files.slice(6), b.send);
  await tick();
  assert.equal(a.open.size + b.open.size, MAX_IN_FLIGHT);
  rowB.cancel();
  assert.equal(await doneB, false);
  await tick();
  assert.equal(a.open.size, MAX_IN_FLIGHT);
  while (a.open.size) {
    for (const n of [...a.open.keys()]) a.end(n);
    await tick();
  }
  assert.equal(await doneA, true);
  assert.equal(a.started.length, 6);
});

test('runBatch: files are prepared ahead of their place; a cancel abandons those prepared and not sent', async () => {
  const files = Array.from({ length: 10 }, (_, i) => ({ name: 'f' + i, size: 5 }));
  const s = heldSender();
  const prepared = [];
  const abandoned = [];
  const row = fakeRow();
  const done = runBatch(row, files, s.send, {
    prepare: async (f) => { prepared.push(f.name); return 'p-' + f.name; },
    abandon: (p) => abandoned.push(p),
  });
  await tick();
  assert.equal(s.started.length, MAX_IN_FLIGHT);
  assert.equal(prepared.length, MAX_IN_FLIGHT + PREPARE_AHEAD);
  row.cancel();
  assert.equal(await done, false);
  assert.deepEqual(abandoned.sort(), ['p-f4', 'p-f5']);

  // The prepared start is the upload's first status: no second start for it.
  let inits = 0;
  const ep = { init: async () => { inits++; return { id: 'u', offset: 0, done: true, saved: 0 }; }, cancel: async () => {} };
  const sender = resumableSender(async () => ep);
  const r2 = fakeRow();
  assert.equal(await runBatch(r2, [{ name: 'trống', size: 0 }], sender.send, sender), true);
  assert.equal(inits, 1);
});

test('text pieces: only http and https addresses become links, without the sentence\'s punctuation', () => {
  const links = (s) => textPieces(s).filter((p) => p.href).map((p) => p.href);
  const cases = [
    ['xem https://example.com/a?b=1&c=2. nhé', ['https://example.com/a?b=1&c=2']],
    ['(http://x.example/đường), HTTPS://Y.example!', ['http://x.example/%C4%91%C6%B0%E1%BB%9Dng', 'https://y.example/']],
    ['javascript:alert(1) data:text/html,<script>x</script> vbscript:x file:///etc/passwd', []],
    ['https://', []],
    ['<a href="https://z.example/">z</a>', ['https://z.example/']],
  ];
  for (const [s, want] of cases) assert.deepEqual(links(s), want, s);
  // The pieces put together are the text, character for character.
  for (const [s] of cases) assert.equal(textPieces(s).map((p) => p.text).join(''), s);
  assert.equal(isLongText('a\nb\nc\nd'), false);
  assert.equal(isLongText('a\nb\nc\nd\ne'), true);
  assert.equal(isLongText('x'.repeat(281)), true);
});

test('computers: the fingerprint read aloud, and how each link is marked', () => {
  assert.equal(shortFingerprint('6daa02f365f6be299cb4ce359644958e8cfda4338b0f4f46e60d636513d8efdc'), '6DAA 02F3 65F6 BE29');
  assert.equal(shortFingerprint(undefined), '');
  const cases = [['verified', ''], ['', ''], ['plain', 'không mã hoá'], ['changed', 'changed identity']];
  for (const [secure, want] of cases) assert.equal(peerLinkNote({ kind: 'peer', secure }), want, secure);
});
