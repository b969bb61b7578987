// What the core itself moves, followed from its events: uploads arriving from guests and other
// computers, sends started in the send-to window, and the received files and texts.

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

// Texts stand in a list of their own above the tiles of the files.
export function renderReceived(list) {
  $('receivedTexts').replaceChildren(...list.filter((e) => e.kind === 'text').map(receivedText));
  $('received').replaceChildren(...list.filter((e) => e.kind !== 'text').map(receivedTile));
  $('noReceived').hidden = list.length > 0;
}

// A new arrival goes first.
export function addReceived(entry) {
  if (entry.kind === 'text') $('receivedTexts').prepend(receivedText(entry));
  else $('received').prepend(receivedTile(entry));
  $('noReceived').hidden = true;
}
