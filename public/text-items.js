// Texts sent between devices, as the pages show them: the text itself (first lines, expandable),
// links that open in the browser, and a copy button. A text only ever becomes text nodes and,
// for http and https addresses, links whose address the browser has parsed: never markup.

import { copyText, el, toast } from './dom.js';

const LINK_RE = /https?:\/\/[^\s<>"'`]+/gi;
// Kept off the end of an address: the punctuation a sentence puts after it.
const TRAILING_RE = /[.,;:!?)\]}'"»”’…]+$/;
const LONG_LINES = 4;
const LONG_CHARS = 280;

// The pieces of a text: { text } and { text, href } for each link (http and https only).
export function textPieces(text) {
  const s = String(text || '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(LINK_RE)) {
    const raw = m[0].replace(TRAILING_RE, '');
    let href = null;
    try {
      const u = new URL(raw);
      if (u.protocol === 'http:' || u.protocol === 'https:') href = u.href;
    } catch (_) { href = null; }
    if (!href) continue;
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ text: raw, href });
    last = m.index + raw.length;
  }
  if (last < s.length) out.push({ text: s.slice(last) });
  return out;
}

export function isLongText(text) {
  const s = String(text || '');
  return s.length > LONG_CHARS || s.split('\n').length > LONG_LINES;
}

function textBody(text) {
  return el('div', { class: 'text-body' }, ...textPieces(text).map((p) => (p.href
    ? el('a', { href: p.href, target: '_blank', rel: 'noopener noreferrer nofollow' }, p.text)
    : p.text)));
}

async function copyWithNotice(text) {
  if (await copyText(text)) toast('Đã sao chép văn bản');
  else toast('Không sao chép được: hãy chọn văn bản rồi sao chép.', true);
}

// A text item: meta line, the text (long ones folded), and its buttons (extra ones after Copy).
export function textItem(text, meta, ...extra) {
  const body = textBody(text);
  const buttons = [el('button', { type: 'button', class: 'btn small', onclick: () => copyWithNotice(text) }, 'Sao chép')];
  if (isLongText(text)) {
    body.classList.add('folded');
    const more = el('button', { type: 'button', class: 'btn small ghost', 'aria-expanded': 'false' }, 'Xem thêm');
    more.addEventListener('click', () => {
      const folded = body.classList.toggle('folded');
      more.textContent = folded ? 'Xem thêm' : 'Thu gọn';
      more.setAttribute('aria-expanded', String(!folded));
    });
    buttons.push(more);
  }
  return el('li', { class: 'text-item' },
    el('div', { class: 'text-meta muted' }, meta),
    body,
    el('div', { class: 'text-actions' }, ...buttons, ...extra));
}
