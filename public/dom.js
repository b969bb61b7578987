// Building and changing the page: elements, the toast, the clipboard and dialogs.
// Received strings only ever become text, never markup.

import { formatBytes } from './format.js';

export const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';

function setAttrs(e, attrs) {
  if (!attrs) return;
  for (const [key, v] of Object.entries(attrs)) {
    if (v == null || v === false) continue;
    if (key === 'class') e.setAttribute('class', v);
    else if (key.startsWith('on') && typeof v === 'function') e.addEventListener(key.slice(2), v);
    else if (v === true) e.setAttribute(key, '');
    else e.setAttribute(key, v);
  }
}

function appendKids(e, children) {
  for (const c of children.flat()) {
    if (c == null || c === false) continue;
    e.append(typeof c === 'string' || typeof c === 'number' ? String(c) : c);
  }
}

// el('button', { class: 'btn', onclick: fn, disabled: false }, 'text', child, [more]).
export function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  setAttrs(e, attrs);
  appendKids(e, children);
  return e;
}

export function svg(tag, attrs, ...children) {
  const e = document.createElementNS(SVG_NS, tag);
  setAttrs(e, attrs);
  appendKids(e, children);
  return e;
}

export function setText(id, text) { const n = $(id); if (n) n.textContent = text; }

// A list row of a file: its name and size.
export function fileRow(name, size) {
  return el('li', null, el('span', { class: 'f-name' }, name), el('span', { class: 'f-size' }, size));
}

// A sent folder as one row: "Trip — 2.000 tệp", its total size aside.
export function folderRow(f) {
  return fileRow(f.name + ' — ' + Number(f.count).toLocaleString('vi-VN') + ' tệp', formatBytes(f.size));
}

export function showView(id) {
  for (const v of ['hostView', 'guestView', 'stageView', 'lockedView']) $(v).hidden = v !== id;
}

let toastTimer = null;
export function toast(text, isError) {
  const t = $('toast');
  t.textContent = text;
  t.classList.toggle('err', !!isError);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), isError ? 5000 : 3000);
}

// The asynchronous clipboard, else the old copy command (a plain-HTTP LAN page has no
// clipboard interface). Returns whether the text got there.
export async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) { /* fall back below */ }
  const ta = el('textarea', { readonly: true, class: 'copy-area' });
  ta.value = text;
  document.body.append(ta);
  let ok = false;
  try {
    ta.select();
    ta.setSelectionRange(0, text.length);
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  ta.remove();
  return ok;
}

export function openDialog(d) {
  if (d.open) return;
  if (d.showModal) d.showModal(); else d.setAttribute('open', '');
}

export function closeDialog(d) {
  if (!d.open) return;
  if (d.close) d.close(); else d.removeAttribute('open');
}
