// The host's device grid and sending to a device: picked or dropped files go to a guest's
// outbox in one request each, or to another computer after it accepts the offer.

import { api } from './api.js';
import { $, el, toast } from './dom.js';
import { formatBytes } from './format.js';
import { deviceCard } from './icons.js';
import { createTransferRow } from './row.js';
import { declineReason, hostDeviceSub, shortFingerprint } from './texts.js';
import { droppedFiles, offerEntries, pickedFiles, relayEndpoints, resumableSender, runBatch, sendWhole } from './upload.js';

let pickTarget = null;
// Set by "Gửi cả thư mục…": the next device clicked gets a folder picker instead of files.
let folderMode = false;
// Raised on each drag enter and lowered on each leave, so the outline stays on while the
// pointer crosses child elements.
let dragDepth = 0;

function resetPageDrag() {
  dragDepth = 0;
  $('devicesCard').classList.remove('dropping');
}

const FILES_HINT = 'Kéo thả tệp hoặc thư mục vào một thiết bị, hoặc bấm vào thiết bị để chọn tệp.';

function setFolderMode(on) {
  folderMode = on;
  $('devicesHint').textContent = on ? 'Bấm vào thiết bị để chọn thư mục gửi tới đó.' : FILES_HINT;
  $('pickFolderMode').textContent = on ? 'Thôi' : 'Gửi cả thư mục…';
}

function pickFor(device) {
  pickTarget = device;
  const p = $(folderMode ? 'hostFolderPicker' : 'hostPicker');
  setFolderMode(false);
  p.value = '';
  p.click();
}

// A verified computer's card carries the start of its fingerprint (the one its own window
// shows) and whether its offers are taken without asking.
function peerExtra(d) {
  if (d.kind === 'guest' || !d.fp) return null;
  return el('span', { class: 'dev-fp', title: 'Mã nhận dạng' }, (d.trusted ? '★ ' : '') + shortFingerprint(d.fp));
}

function hostCard(d) {
  const card = deviceCard(d, { title: 'Gửi tệp tới ' + d.name, onclick: () => pickFor(d) }, hostDeviceSub(d),
    d.waiting > 0 ? el('span', { class: 'badge', title: 'Tệp đang chờ thiết bị tải về' }, String(d.waiting))
      : peerExtra(d));
  card.addEventListener('dragover', (e) => { e.preventDefault(); card.classList.add('over'); });
  card.addEventListener('dragleave', () => card.classList.remove('over'));
  card.addEventListener('drop', async (e) => {
    e.preventDefault();
    e.stopPropagation();
    card.classList.remove('over');
    resetPageDrag();
    const files = await droppedFiles(e.dataTransfer);
    if (!files.length) { toast('Không có tệp nào để gửi trong những gì đã thả.', true); return; }
    sendTo(d, files);
  });
  return card;
}

export function renderDevices(list) {
  const devices = list || [];
  $('devices').replaceChildren(...devices.map(hostCard));
  $('noDevices').hidden = devices.length > 0;
  renderComputers(devices.filter((d) => d.kind === 'peer' && d.fp));
}

// The settings' list of verified computers: trust one ("luôn nhận từ thiết bị này"), or forget
// the identity of one that changed it, so its new certificate is bound.
function computerRow(d) {
  const changed = d.secure === 'changed';
  const box = el('input', { type: 'checkbox', disabled: changed });
  box.checked = !!d.trusted;
  box.addEventListener('change', () => {
    api('/api/devices/trust', { method: 'POST', body: { id: d.id, trusted: box.checked } })
      .catch((e) => { box.checked = !box.checked; toast(e.message, true); });
  });
  const prints = changed ? shortFingerprint(d.fp) + ' → ' + shortFingerprint(d.changedFp) : shortFingerprint(d.fp);
  const forget = changed ? el('button', { type: 'button', class: 'btn small danger', onclick: () =>
    api('/api/devices/forget', { method: 'POST', body: { id: d.id } }).catch((e) => toast(e.message, true)) },
  'Quên danh tính cũ') : null;
  return el('li', { class: 'computer' + (changed ? ' changed' : '') },
    el('label', { class: 'check' }, box, el('span', null, d.name + ' — luôn nhận từ thiết bị này')),
    el('span', { class: 'hint' }, (changed ? 'changed identity · ' : '') + prints), forget);
}

function renderComputers(list) {
  const ul = $('computers');
  if (!ul) return;
  ul.replaceChildren(...list.map(computerRow));
  $('computersNone').hidden = list.length > 0;
}

// To a computer: offer first; the other side's user accepts or declines.
async function sendToPeer(row, device, files) {
  let cancelled = false;
  row.status('Đang chờ ' + device.name + ' chấp nhận…');
  row.onCancel(() => { cancelled = true; row.finish(false, 'Đã huỷ'); });
  let ans;
  try {
    ans = await api('/api/send/offer', { method: 'POST',
      body: { peerId: device.id, files: offerEntries(files) } });
  } catch (e) {
    if (!cancelled) row.finish(false, e.message);
    return;
  }
  const ended = (outcome, error) => {
    // The core lists the send in its history once it knows how it ended.
    if (ans.sentId) api('/api/send/done', { method: 'POST', body: { sentId: ans.sentId, outcome, error } }).catch(() => {});
  };
  if (cancelled) { ended('cancelled', ''); return; }
  if (!ans.accepted) {
    row.finish(false, device.name + ' ' + declineReason(ans.reason));
    return;
  }
  // The row as the batch sees it, watched for how the send ends.
  let error = '';
  const watched = Object.assign(Object.create(row), {
    onCancel: (fn) => row.onCancel(() => { cancelled = true; fn(); }),
    finish: (ok, text, items) => {
      if (!ok) error = [text, ...(items || [])].join(' ');
      row.finish(ok, text, items);
    },
  });
  const sender = resumableSender((file, index) => relayEndpoints(device.id, ans.session, index, file));
  const ok = await runBatch(watched, files, sender.send, sender);
  if (ok) row.finish(true, 'Đã gửi xong ' + files.length + ' tệp tới ' + device.name);
  ended(ok ? 'sent' : cancelled ? 'cancelled' : 'failed', error);
}

async function sendTo(device, files) {
  const total = files.reduce((a, f) => a + f.size, 0);
  const row = createTransferRow($('transfers'), $('transfersCard'),
    'Gửi ' + files.length + ' tệp (' + formatBytes(total) + ') tới ' + device.name);
  if (device.kind !== 'guest') {
    await sendToPeer(row, device, files);
    return;
  }
  // A sleeping guest gets them too: the files wait in its outbox, listed in the order they came.
  const ok = await runBatch(row, files, sendWhole('/api/outbox/' + encodeURIComponent(device.id)), { oneAtATime: true });
  if (ok) row.finish(true, 'Đã sẵn sàng — mở Wayfern trên ' + device.name + ' để tải về');
}

export function wireDevices() {
  for (const picker of [$('hostPicker'), $('hostFolderPicker')]) {
    picker.addEventListener('change', () => {
      const files = pickedFiles(picker);
      const target = pickTarget;
      picker.value = '';
      if (target && files.length) sendTo(target, files);
    });
  }
  $('pickFolderMode').addEventListener('click', () => setFolderMode(!folderMode));

  window.addEventListener('dragenter', (e) => {
    if (!e.dataTransfer || !Array.from(e.dataTransfer.types || []).includes('Files')) return;
    dragDepth++;
    $('devicesCard').classList.add('dropping');
  });
  window.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) $('devicesCard').classList.remove('dropping');
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    resetPageDrag();
    if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files.length) {
      toast('Thả tệp lên đúng biểu tượng thiết bị để gửi.');
    }
  });
}
