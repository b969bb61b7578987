// The lines the views compose from what the core sends. Pure: node tests import it as it is.

import { OS_LABEL, formatBytes, num, secondsLeft } from './format.js';

// An offer carries its first files and the count of all of them.
export function offerFileCount(offer) {
  return offer.count ?? (offer.files || []).length;
}

export function offerMeta(offer, nowMs) {
  if (offer.text) return 'Văn bản · tự từ chối sau ' + secondsLeft(offer.expiresAt, nowMs) + 's';
  return offerFileCount(offer) + ' tệp · ' + formatBytes(offer.totalSize) +
    ' · tự từ chối sau ' + secondsLeft(offer.expiresAt, nowMs) + 's';
}

export function pairMeta(pair, nowMs) {
  return (OS_LABEL[pair.os] || 'Thiết bị') + ' · ' + pair.ip +
    ' · tự từ chối sau ' + secondsLeft(pair.expiresAt, nowMs) + 's';
}

export function offerTitleText(n, base) {
  return n > 0 ? '(' + n + ') Yêu cầu nhận tệp — ' + base : base;
}

export function stageSummaryText(list) {
  const tail = formatBytes(list.totalSize) + ' · chọn thiết bị để gửi';
  return list.count === 1 ? tail : Number(list.count).toLocaleString('vi-VN') + ' tệp · ' + tail;
}

export function declineReason(reason) {
  return { declined: 'đã từ chối', timeout: 'không phản hồi', cancelled: 'đã huỷ' }[reason] ||
    'đã từ chối';
}

// "6DAA 02F3 65F6 BE29": the start of a certificate's fingerprint, in groups two people can
// read aloud to each other to compare.
export function shortFingerprint(fp) {
  return String(fp || '').slice(0, 16).toUpperCase().replace(/(.{4})(?=.)/g, '$1 ');
}

// What the link to another computer is, when it is not an encrypted, verified one.
export function peerLinkNote(d) {
  if (d.secure === 'plain') return 'không mã hoá';
  if (d.secure === 'changed') return 'changed identity';
  return '';
}

// Sub-line of a device card in the host view.
export function hostDeviceSub(d) {
  if (d.kind === 'guest') {
    return d.online ? (OS_LABEL[d.os] || 'Trình duyệt') + ' · trình duyệt' : 'Đang ngủ · vẫn gửi được';
  }
  return (OS_LABEL[d.os] || 'Máy tính') + ' · ' + d.ip;
}

// Sub-line of a device card in the send-to window.
export function stageDeviceSub(d) {
  if (d.kind === 'guest') return d.online ? (OS_LABEL[d.os] || 'Thiết bị') + ' · sẵn sàng' : 'Đang ngủ · nhận khi mở lại';
  return (OS_LABEL[d.os] || 'Máy tính') + ' · ' + d.ip;
}

export function pendingPercent(u) {
  return u.size ? Math.floor((num(u.offset) / u.size) * 100) : 0;
}

export function outboxHint(kind, apple) {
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

// A typed device name: trimmed and cut to 40 characters (not UTF-16 units); '' means keep the old one.
export function cleanGuestName(answer) {
  if (answer == null) return '';
  return Array.from(String(answer).trim()).slice(0, 40).join('');
}

export function sentOutcomeText(outcome) {
  return { sent: 'Đã gửi', declined: 'Bị từ chối', failed: 'Thất bại', cancelled: 'Đã huỷ' }[outcome] || outcome;
}

// "tới Lan · 3 tệp · 1,2 MB", "tới Lan · văn bản"; fmt formats bytes.
export function sentMeta(e, fmt) {
  const what = e.kind === 'text' ? 'văn bản' : e.count + ' tệp · ' + fmt(e.size);
  return 'tới ' + e.to + ' · ' + what;
}
