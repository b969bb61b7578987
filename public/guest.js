// The guest view: a phone or other browser that opened the join link. It sends files and texts to
// the computer, resumes what a reload interrupted, and lists what the computer queued for it.
// Every call carries the credentials in the query (authQuery).

import { api } from './api.js';
import { $, copyText, el, setText, showView, toast } from './dom.js';
import { exactBytes, formatBytes, formatTime } from './format.js';
import { createTransferRow } from './row.js';
import { GET_APP_ADDR, GET_APP_URL, authQuery, guestName, isApple, setGuestName } from './session.js';
import { openStream } from './stream.js';
import { cleanGuestName, outboxHint, pendingPercent } from './texts.js';
import { applyTheme } from './theme.js';
import { droppedFiles, fileDir, fingerprint, guestEndpoints, pickedFiles, resumableSender, runBatch } from './upload.js';
import { textItem } from './text-items.js';
import { openViewer, thumb } from './viewer.js';

// busy: batches sending now; the pending card stays hidden while any runs.
const guest = { hostName: '', busy: 0, stream: null };

const outboxPath = (id) => '/api/outbox/' + encodeURIComponent(id) + '?';

async function guestSend(files) {
  const total = files.reduce((a, f) => a + f.size, 0);
  const n = files.length;
  const row = createTransferRow($('gTransfers'), $('gTransfersCard'),
    'Gửi ' + n + ' tệp (' + formatBytes(total) + ') tới ' + guest.hostName);
  guest.busy++;
  $('pendingCard').hidden = true;
  try {
    const sender = resumableSender(async (file) => {
      // The same bytes in two folders are two files.
      const dir = fileDir(file);
      return guestEndpoints(file, (dir ? dir + '/' : '') + await fingerprint(file));
    });
    const ok = await runBatch(row, files, sender.send, sender);
    // Each file's saved size was already checked against the picked file.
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

async function abandonUpload(u) {
  try {
    await api('/api/uploads/' + encodeURIComponent(u.id) + '?' + authQuery(), { method: 'DELETE' });
  } catch (e) {
    toast(e.message, true);
  }
  refreshPending();
}

// Uploads a reload interrupted: picking the same file again resumes it.
function renderPending(list) {
  const card = $('pendingCard');
  if (guest.busy > 0 || !list.length) { card.hidden = true; return; }
  $('pendingList').replaceChildren(...list.map((u) => el('li', { class: 'pend' },
    el('span', { class: 'pct' }, pendingPercent(u) + '%'),
    el('span', { class: 'pend-text' },
      el('span', { class: 'f-name' }, u.name),
      el('span', { class: 'muted' }, 'Đã gửi ', el('span', { class: 'nowrap' }, formatBytes(u.offset)), ' / ',
        el('span', { class: 'nowrap' }, formatBytes(u.size)))),
    el('button', { type: 'button', class: 'btn small danger', onclick: () => abandonUpload(u) }, 'Huỷ'))));
  card.hidden = false;
}

// The list changes only with the core's next "outbox" event.
async function removeFromOutbox(it) {
  try {
    await api(outboxPath(it.id) + authQuery(), { method: 'DELETE' });
  } catch (e) {
    toast(e.message, true);
  }
}

function inboxText(it) {
  return textItem(it.text, 'Văn bản · ' + formatTime(it.at),
    el('button', { type: 'button', class: 'btn small danger', title: 'Xoá khỏi danh sách',
      onclick: () => removeFromOutbox(it) }, 'Xoá'));
}

function inboxItem(it) {
  if (it.kind === 'text') return inboxText(it);
  const view = outboxPath(it.id) + authQuery();
  const download = outboxPath(it.id) + authQuery({ download: '1' });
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
      el('button', { type: 'button', class: 'btn small danger', title: 'Xoá khỏi danh sách',
        onclick: () => removeFromOutbox(it) }, 'Xoá')));
}

// The files of one sent folder are one row: its ZIP downloads the whole folder.
function folderItem(top, items) {
  const size = items.reduce((a, it) => a + it.size, 0);
  const zip = '/api/outbox/folder/' + encodeURIComponent(top) + '?' + authQuery();
  const latest = items.reduce((a, it) => Math.max(a, it.at || 0), 0);
  const remove = async () => { for (const it of items) await removeFromOutbox(it); };
  return el('li', { class: 'inbox-item' },
    el('a', { class: 'inbox-open', href: zip, download: top + '.zip' },
      thumb('file', top + '.zip', ''),
      el('span', { class: 'pend-text' },
        el('span', { class: 'f-name' }, top),
        el('span', { class: 'muted' }, 'Thư mục · ' + items.length.toLocaleString('vi-VN') + ' tệp · ' +
          formatBytes(size) + ' · ' + formatTime(latest)))),
    el('span', { class: 'inbox-actions' },
      el('a', { class: 'btn small', href: zip, download: top + '.zip' }, 'Tải về'),
      el('button', { type: 'button', class: 'btn small danger', title: 'Xoá khỏi danh sách', onclick: remove }, 'Xoá')));
}

// The core lists the oldest first; the newest goes on top. A folder's row stands where its
// newest file would.
function renderInbox(list) {
  const outbox = Array.isArray(list) ? list : [];
  $('noInbox').hidden = outbox.length > 0;
  const folders = new Map();
  for (const it of outbox) {
    const top = (it.dir || '').split('/')[0];
    if (!top) continue;
    if (!folders.has(top)) folders.set(top, []);
    folders.get(top).push(it);
  }
  const rows = [];
  const shown = new Set();
  for (const it of outbox.slice().reverse()) {
    const top = (it.dir || '').split('/')[0];
    if (!top) { rows.push(inboxItem(it)); continue; }
    if (shown.has(top)) continue;
    shown.add(top);
    rows.push(folderItem(top, folders.get(top)));
  }
  $('inbox').replaceChildren(...rows);
}

function showName() {
  setText('meLabel', guestName);
  setText('renameBtn', 'Thiết bị này hiện là “' + guestName + '” — đổi tên');
}

// The core learns the new name from the stream's address, so the stream opens anew.
function renameGuest() {
  const name = cleanGuestName(window.prompt('Tên thiết bị này (hiển thị trên máy tính):', guestName));
  if (!name) return;
  setGuestName(name);
  showName();
  guest.stream.reopen();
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
  if (await copyText(GET_APP_URL)) toast('Đã sao chép ' + GET_APP_ADDR);
  else toast('Hãy nhấn giữ đường link để sao chép.', true);
}

async function sendGuestText(e) {
  e.preventDefault();
  const box = $('gText');
  const text = box.value;
  if (!text.trim()) { box.focus(); return; }
  const button = $('gTextSend');
  button.disabled = true;
  try {
    await api('/api/texts?' + authQuery(), { method: 'POST', body: { text } });
    box.value = '';
    toast('Đã gửi văn bản tới ' + guest.hostName + ' ✓');
  } catch (err) {
    toast('Chưa gửi được: ' + err.message, true);
  } finally {
    button.disabled = false;
  }
}

// Reading the clipboard needs a secure page; on the plain-HTTP LAN page the box takes a normal
// paste instead, so the button shows only where the browser offers the call.
function wireTextForm() {
  $('gTextForm').addEventListener('submit', sendGuestText);
  const paste = $('gPaste');
  if (!window.isSecureContext || !navigator.clipboard || !navigator.clipboard.readText) return;
  paste.hidden = false;
  paste.addEventListener('click', async () => {
    try {
      const text = await navigator.clipboard.readText();
      if (text) $('gText').value = text;
    } catch (_) {
      toast('Trình duyệt không cho đọc bộ nhớ tạm: hãy nhấn giữ ô văn bản rồi chọn Dán.', true);
    }
  });
}

function wireGuestUi() {
  wireTextForm();
  for (const id of ['pickMedia', 'pickFiles', 'pickFolder']) {
    const input = $(id);
    input.addEventListener('change', () => {
      const files = pickedFiles(input);
      // Cleared, so that the same files can be chosen again.
      input.value = '';
      if (files.length) guestSend(files);
    });
  }
  // Safari on iPhone and iPad has no folder picker.
  const folderInput = $('pickFolder');
  $('pickFolderBtn').hidden = !('webkitdirectory' in folderInput) || /iPhone|iPad|iPod/.test(navigator.userAgent);
  // A folder dropped on the page keeps its structure where the browser shows its entries.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', async (e) => {
    e.preventDefault();
    const files = await droppedFiles(e.dataTransfer);
    if (files.length) guestSend(files);
  });
  $('shareGetApp').addEventListener('click', shareGetApp);
  $('renameBtn').addEventListener('click', renameGuest);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshPending();
  });
}

export async function startGuest() {
  const s = await api('/api/state?' + authQuery());
  guest.hostName = (s.host && s.host.name) || '';
  showView('guestView');
  setText('hostName', guest.hostName);
  for (const n of document.querySelectorAll('.host-name')) n.textContent = guest.hostName;
  showName();
  renderInbox(s.outbox || []);
  renderPending(s.uploads || []);
  applyTheme(s.theme);
  // The core sends "outbox" and "theme" at every opening, so a reconnected guest is up to date.
  // The words follow the dot: a red dot under "connected" would be a lie.
  const dot = $('connDot');
  guest.stream = openStream(() => '/api/events?' + authQuery({ name: guestName }),
    { outbox: renderInbox, theme: applyTheme },
    {
      onUp: () => {
        dot.classList.add('live'); dot.classList.remove('down');
        setText('connLabel', 'Đã kết nối với');
      },
      onDown: () => {
        dot.classList.remove('live'); dot.classList.add('down');
        setText('connLabel', 'Mất kết nối, đang thử lại với');
      },
    });
  wireGuestUi();
}
