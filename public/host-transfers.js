// What the core itself moves, followed from its events: uploads arriving from guests and other
// computers, sends started in the send-to window, and the received files and texts.

import { api } from './api.js';
import { $, el, toast } from './dom.js';
import { exactBytes, formatBytes, formatTime, num } from './format.js';
import { createTransferRow } from './row.js';
import { FAILURES_SHOWN, nextFrame } from './upload.js';
import { textItem } from './text-items.js';
import { openViewer, thumb } from './viewer.js';

// Arrivals from one sender share one row while they keep coming: a pick of 500 photos is one
// row, not 500. The row ends once nothing of that sender has moved for ARRIVAL_GAP_MS.
const ARRIVAL_GAP_MS = 2500;
const arrivals = new Map(); // sender → its group
const incoming = new Map(); // upload id → { group, name, received, size }
const outgoing = new Map(); // send-to list id → row

function newRow(title, cancelText) {
  const row = createTransferRow($('transfers'), $('transfersCard'), title);
  row.onCancel(() => toast(cancelText));
  return row;
}

function arrivalGroup(from) {
  let g = arrivals.get(from);
  if (!g) {
    g = { from, row: null, files: 0, name: '', done: 0, doneBytes: 0, saved: 0, failed: [], active: 0,
      received: 0, size: 0, timer: null, drawing: false };
    arrivals.set(from, g);
  }
  clearTimeout(g.timer);
  g.timer = null;
  return g;
}

function arrivalTitle(g) {
  return g.files === 1 ? 'Nhận "' + g.name + '" từ ' + g.from : 'Nhận ' + g.files.toLocaleString('vi-VN') + ' tệp từ ' + g.from;
}

// One redraw per frame however many events came in it.
function drawArrival(g) {
  if (g.drawing) return;
  g.drawing = true;
  nextFrame(() => {
    g.drawing = false;
    if (arrivals.get(g.from) !== g || g.timer) return;
    g.row.title(arrivalTitle(g));
    const label = g.files > 1 ? g.done.toLocaleString('vi-VN') + '/' + g.files.toLocaleString('vi-VN') + ' tệp' : '';
    g.row.progress(g.doneBytes + g.received, g.doneBytes + g.size, label);
  });
}

function finishArrivals(g) {
  arrivals.delete(g.from);
  if (g.files === 1) {
    if (g.failed.length) g.row.finish(false, 'Nhận thất bại: ' + g.failed[0].error);
    else if (g.saved) g.row.finish(true, 'Đã nhận đủ ' + exactBytes(g.saved) + ' ✓');
    else g.row.finish(true, 'Đã nhận xong');
    return;
  }
  const n = g.files.toLocaleString('vi-VN');
  const got = g.done.toLocaleString('vi-VN') + '/' + n + ' tệp';
  if (!g.failed.length) {
    g.row.finish(true, 'Đã nhận đủ ' + n + ' tệp · ' + exactBytes(g.saved) + ' ✓');
    return;
  }
  const items = g.failed.slice(0, FAILURES_SHOWN).map((f) => '"' + f.name + '": ' + f.error);
  if (g.failed.length > items.length) items.push('… và ' + (g.failed.length - items.length) + ' tệp lỗi khác');
  g.row.finish(false, 'Đã nhận ' + got + ' · lỗi ở ' + g.failed.length + ' tệp:', items);
}

export function onIncoming(ev) {
  const up = incoming.get(ev.id);
  if (ev.done) {
    // An upload this page never saw moving (it ended before any progress) has no row.
    if (!up) return;
    incoming.delete(ev.id);
    const g = up.group;
    g.active--;
    g.received -= up.received;
    g.size -= up.size;
    if (ev.error) {
      g.failed.push({ name: up.name, error: ev.error });
    } else {
      g.done++;
      g.doneBytes += up.size;
      g.saved += num(ev.saved);
    }
    if (g.active > 0) { drawArrival(g); return; }
    g.row.title(arrivalTitle(g));
    g.row.status(g.files > 1 ? 'Đã nhận ' + g.done.toLocaleString('vi-VN') + '/' + g.files.toLocaleString('vi-VN') + ' tệp…' : 'Đang hoàn tất…');
    g.timer = setTimeout(() => finishArrivals(g), ARRIVAL_GAP_MS);
    return;
  }
  let u = up;
  if (!u) {
    const g = arrivalGroup(ev.from);
    if (!g.row) g.row = newRow('Nhận "' + ev.name + '" từ ' + ev.from, 'Chỉ bên gửi mới huỷ được.');
    g.files++;
    g.active++;
    g.name = ev.name;
    u = { group: g, name: ev.name, received: 0, size: num(ev.size) };
    g.size += u.size;
    incoming.set(ev.id, u);
  }
  const g = u.group;
  clearTimeout(g.timer);
  g.timer = null;
  g.received += num(ev.received) - u.received;
  u.received = num(ev.received);
  if (ev.paused) {
    g.row.notice((g.files > 1 ? u.name + ' · ' : '') + 'Tạm dừng ở ' + formatBytes(ev.received) + ' / ' +
      formatBytes(ev.size) + ' — chờ ' + ev.from + ' gửi tiếp');
  } else {
    drawArrival(g);
  }
}

export function onSending(ev) {
  let row = outgoing.get(ev.id);
  if (!row) {
    row = newRow('Gửi tới ' + ((ev.device && ev.device.name) || ''), 'Việc gửi này chạy từ cửa sổ “Gửi tới…”.');
    outgoing.set(ev.id, row);
  }
  if (ev.error || ev.finished) {
    if (ev.error) row.finish(false, 'Chưa gửi được: ' + ev.error);
    else row.finish(true, (ev.note || '') + ' ✓');
    outgoing.delete(ev.id);
  } else if (ev.note && !ev.done) {
    row.notice(ev.note);
  } else {
    row.progress(num(ev.done), num(ev.total));
  }
}

// What the viewer shows of a received file.
function receivedFile(entry) {
  const src = '/api/received/' + encodeURIComponent(entry.id);
  return { kind: entry.kind, src, downloadUrl: src + '?download', name: entry.name, sha256: entry.sha256,
    hint: entry.name + ' — từ ' + entry.from + ' · ' + formatBytes(entry.size) + ' (' + exactBytes(entry.size) + ')' };
}

function receivedTile(entry) {
  const f = receivedFile(entry);
  return el('button', { type: 'button', class: 'tile', title: entry.name + ' · ' + exactBytes(entry.size),
    onclick: () => openViewer(f) },
  thumb(entry.kind, entry.name, f.src),
  el('span', { class: 'tile-name' }, entry.name),
  el('span', { class: 'tile-meta' }, entry.from + ' · ',
    el('span', { class: 'nowrap' }, formatBytes(entry.size) + ' · ' + formatTime(entry.at))));
}

function receivedText(entry) {
  return textItem(entry.text, 'Từ ' + entry.from + ' · ' + formatTime(entry.at));
}

// A received folder is one tile (name, file count, total size, from, time) that opens the
// folder in the file manager; its files keep their entries in the list. `f` sums the folder up:
// { newest entry, count, size }.
function folderTile(f) {
  const first = f.newest;
  const name = first.folder.slice(first.folder.lastIndexOf('/') + 1);
  const open = async () => {
    try {
      await api('/api/received/' + encodeURIComponent(first.id) + '/folder', { method: 'POST' });
    } catch (e) {
      toast(e.message, true);
    }
  };
  return el('button', { type: 'button', class: 'tile folder-tile', title: first.folder, onclick: open },
    el('span', { class: 'thumb' }, el('span', { class: 'thumb-ext' }, 'Thư mục')),
    el('span', { class: 'tile-name' }, name),
    el('span', { class: 'tile-meta' }, f.count.toLocaleString('vi-VN') + ' tệp · ' + formatBytes(f.size) +
      ' · ' + first.from + ' · ' + formatTime(first.at)));
}

// Tiles kept on the page, as many as the core's history holds: a burst of arrivals drops the
// oldest tiles instead of growing the grid without end.
export const RECEIVED_TILES_MAX = 300;
// folder → { newest, count, size, node }: each arrival changes its folder's sums, not a list.
let folders = new Map();
let arrived = [];
let drawing = false;

// Puts the newest arrivals (`list`, newest first) in front of the tiles already shown.
function putFirst(list) {
  const grid = $('received');
  const front = [];
  const touched = new Set();
  for (const e of list) {
    if (!e.folder) {
      if (front.length < RECEIVED_TILES_MAX) front.push(receivedTile(e));
      continue;
    }
    let f = folders.get(e.folder);
    if (!f) {
      f = { newest: null, count: 0, size: 0, node: null };
      folders.set(e.folder, f);
    }
    f.count++;
    f.size += e.size;
    if (touched.has(f)) continue;
    // The list is newest first: its first file of the folder is the folder's newest.
    f.newest = e;
    touched.add(f);
    front.push(f);
  }
  const nodes = front.map((t) => {
    if (t instanceof Node) return t;
    if (t.node) t.node.remove();
    t.node = folderTile(t);
    return t.node;
  });
  grid.prepend(...nodes);
  while (grid.children.length > RECEIVED_TILES_MAX) grid.lastElementChild.remove();
}

function drawArrived() {
  drawing = false;
  const list = arrived.reverse();
  arrived = [];
  putFirst(list);
}

// Texts stand in a list of their own above the tiles of the files. Newest first, as the core
// lists them; a folder's tile stands where its newest file would.
export function renderReceived(list) {
  $('receivedTexts').replaceChildren(...list.filter((e) => e.kind === 'text').map(receivedText));
  folders = new Map();
  arrived = [];
  $('received').replaceChildren();
  putFirst(list.filter((e) => e.kind !== 'text'));
  $('noReceived').hidden = list.length > 0;
}

// A new arrival goes first. Arrivals are drawn once per frame, however many came in it.
export function addReceived(entry) {
  if (entry.kind === 'text') {
    $('receivedTexts').prepend(receivedText(entry));
  } else {
    arrived.push(entry);
    if (!drawing) {
      drawing = true;
      nextFrame(drawArrived);
    }
  }
  $('noReceived').hidden = true;
}
