// A transfer row: title, cancel button, progress bar with speed, and a status line.

import { el } from './dom.js';
import { formatBytes } from './format.js';

const SPEED_SAMPLE_MS = 700;
const ROW_KEEP_OK_MS = 6000;
const ROW_KEEP_ERR_MS = 15000;

export function progressText(done, total, label, speed) {
  let s = label ? label + ' · ' : '';
  s += formatBytes(done) + ' / ' + formatBytes(total);
  if (speed > 0) s += ' · ' + formatBytes(speed) + '/s';
  return s;
}

export function barPercent(done, total) {
  if (!total) return 0;
  return Math.min(100, Math.round((done / total) * 1000) / 10);
}

// At most one sample per 700 ms, smoothed so the figure does not jump.
// s = { lastBytes, lastAt, speed }; returns the smoothed speed in bytes per second. With
// lastBytes null the first reading is only the starting point: a resumed transfer begins at
// its offset, and those bytes were not just sent.
export function sampleSpeed(s, done, nowMs) {
  if (s.lastBytes === null) {
    s.lastBytes = done;
    s.lastAt = nowMs;
    return s.speed;
  }
  const elapsed = nowMs - s.lastAt;
  if (elapsed > SPEED_SAMPLE_MS) {
    const inst = (done - s.lastBytes) / (elapsed / 1000);
    s.speed = s.speed === 0 ? inst : 0.6 * s.speed + 0.4 * inst;
    s.lastAt = nowMs;
    s.lastBytes = done;
  }
  return s.speed;
}

// Puts a new row first in `container` and shows `card`; the card hides again once the
// container is empty.
export function createTransferRow(container, card, title) {
  const bar = el('i');
  const statusEl = el('div', { class: 'tr-status' }, 'Đang chuẩn bị…');
  const cancelBtn = el('button', { type: 'button', class: 'btn small ghost' }, 'Huỷ');
  const titleEl = el('div', { class: 'tr-title', title }, title);
  const node = el('div', { class: 'tr' },
    el('div', { class: 'tr-head' }, titleEl, cancelBtn),
    el('div', { class: 'bar' }, bar),
    statusEl);
  container.prepend(node);
  card.hidden = false;
  let cancelFn = null;
  cancelBtn.addEventListener('click', () => { if (cancelFn) cancelFn(); });
  const s = { lastBytes: null, lastAt: Date.now(), speed: 0, cur: 0 };
  return {
    node,
    onCancel(fn) { cancelFn = fn; },
    status(text) { statusEl.textContent = text; },
    title(text) {
      titleEl.textContent = text;
      titleEl.title = text;
    },
    // A passing problem: the bar stays, the speed starts again from here.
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
    // `items`, when given, are listed under the status line (the files that failed).
    finish(ok, text, items) {
      cancelBtn.remove();
      node.classList.remove('paused');
      node.classList.add(ok ? 'ok' : 'err');
      bar.style.width = '100%';
      statusEl.textContent = text;
      if (items && items.length) node.append(el('ul', { class: 'tr-list' }, ...items.map((t) => el('li', {}, t))));
      setTimeout(() => {
        node.remove();
        if (!container.children.length) card.hidden = true;
      }, ok ? ROW_KEEP_OK_MS : ROW_KEEP_ERR_MS);
    },
  };
}
