// What the core itself moves, followed from its events: uploads arriving from guests and other
// computers, sends started in the send-to window, and the received files and texts.

import { api } from './api.js';
import { $, el, toast } from './dom.js';
import { exactBytes, formatBytes, formatTime, num } from './format.js';
import { createTransferRow } from './row.js';
import { textItem } from './text-items.js';
import { openViewer, thumb } from './viewer.js';

const incoming = new Map(); // upload id → row
const outgoing = new Map(); // send-to list id → row

function newRow(title, cancelText) {
  const row = createTransferRow($('transfers'), $('transfersCard'), title);
  row.onCancel(() => toast(cancelText));
  return row;
}

export function onIncoming(ev) {
  let row = incoming.get(ev.id);
  if (ev.done) {
    if (row) {
      if (ev.error) row.finish(false, 'Nhận thất bại: ' + ev.error);
      else if (ev.saved) row.finish(true, 'Đã nhận đủ ' + exactBytes(ev.saved) + ' ✓');
      else row.finish(true, 'Đã nhận xong');
    }
    incoming.delete(ev.id);
    return;
  }
  if (!row) {
    row = newRow('Nhận "' + ev.name + '" từ ' + ev.from, 'Chỉ bên gửi mới huỷ được.');
    incoming.set(ev.id, row);
  }
  if (ev.paused) {
    row.notice('Tạm dừng ở ' + formatBytes(ev.received) + ' / ' + formatBytes(ev.size) + ' — chờ ' + ev.from + ' gửi tiếp');
  } else {
    row.progress(num(ev.received), num(ev.size));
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
// folder in the file manager; its files keep their entries in the list.
function folderTile(entries) {
  const first = entries[0];
  const name = first.folder.slice(first.folder.lastIndexOf('/') + 1);
  const size = entries.reduce((a, e) => a + e.size, 0);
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
    el('span', { class: 'tile-meta' }, entries.length.toLocaleString('vi-VN') + ' tệp · ' + formatBytes(size) +
      ' · ' + first.from + ' · ' + formatTime(first.at)));
}

// Newest first, as the core lists them; a folder's tile stands where its newest file would.
let receivedEntries = [];

function drawReceived() {
  const folders = new Map();
  for (const e of receivedEntries) {
    if (!e.folder) continue;
    if (!folders.has(e.folder)) folders.set(e.folder, []);
    folders.get(e.folder).push(e);
  }
  const tiles = [];
  for (const e of receivedEntries) {
    if (!e.folder) tiles.push(receivedTile(e));
    else if (folders.get(e.folder)[0] === e) tiles.push(folderTile(folders.get(e.folder)));
  }
  $('received').replaceChildren(...tiles);
}

// Texts stand in a list of their own above the tiles of the files.
export function renderReceived(list) {
  $('receivedTexts').replaceChildren(...list.filter((e) => e.kind === 'text').map(receivedText));
  receivedEntries = list.filter((e) => e.kind !== 'text');
  drawReceived();
  $('noReceived').hidden = list.length > 0;
}

// A new arrival goes first.
export function addReceived(entry) {
  if (entry.kind === 'text') {
    $('receivedTexts').prepend(receivedText(entry));
  } else {
    receivedEntries.unshift(entry);
    drawReceived();
  }
  $('noReceived').hidden = true;
}
