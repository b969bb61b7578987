// The host's two request queues: files offered by other computers, and phones asking to pair.

import { api } from './api.js';
import { $, el, fileRow, folderRow, setText } from './dom.js';
import { formatBytes } from './format.js';
import { avatar, lockIcon } from './icons.js';
import { requestQueue } from './queue.js';
import { offerFileCount, offerMeta, offerTitleText, pairMeta } from './texts.js';

const OFFER_LIST_MAX = 50;

function showOffer(o) {
  const from = o.from || {};
  $('offerIcon').replaceChildren(avatar(from.os));
  $('offerTitle').replaceChildren(...(o.secure === 'verified' ? [lockIcon()] : []),
    (from.name || '') + ' muốn gửi cho bạn' + (o.secure === 'plain' ? ' (không mã hoá)' : ''));
  // Only a computer verified by its certificate can be trusted.
  $('offerTrustRow').hidden = o.secure !== 'verified';
  $('offerTrust').checked = false;
  if (o.text) {
    $('offerFiles').replaceChildren(el('li', { class: 'offer-text' }, o.text));
    return;
  }
  // A sent folder is one row ("Trip — 2.000 tệp"); only loose files are listed by name.
  const folders = o.folders || [];
  const rows = folders.map(folderRow);
  const inFolders = folders.reduce((a, f) => a + Number(f.count), 0);
  // The offer brings its first files only (at least OFFER_LIST_MAX of them).
  const loose = (o.files || []).filter((f) => !f.dir).slice(0, OFFER_LIST_MAX);
  rows.push(...loose.map((f) => fileRow(f.name, formatBytes(f.size))));
  const rest = offerFileCount(o) - inFolders - loose.length;
  if (rest > 0) rows.push(el('li', { class: 'more' }, '… và ' + rest + ' tệp khác'));
  $('offerFiles').replaceChildren(...rows);
}

// While offers wait, the page title counts them.
export function offerQueue(baseTitle) {
  return requestQueue({
    dialog: 'offerDialog', accept: 'offerAccept', decline: 'offerDecline', meta: 'offerMeta',
    show: showOffer,
    metaText: offerMeta,
    respond: async (o, accept) => {
      const trust = accept && o.secure === 'verified' && $('offerTrust').checked;
      await api('/api/offer/respond', { method: 'POST', body: { offerId: o.id, accept } });
      if (trust) await api('/api/devices/trust', { method: 'POST', body: { id: (o.from || {}).id, trusted: true } });
    },
    onCount: (n) => { document.title = offerTitleText(n, baseTitle); },
  });
}

function showPair(p) {
  $('pairIcon').replaceChildren(avatar(p.os));
  setText('pairTitle', p.name + ' muốn ghép đôi với máy này');
  setText('pairCode', p.code);
}

// The user compares the code with the one on the phone before agreeing.
export function pairQueue() {
  return requestQueue({
    dialog: 'pairDialog', accept: 'pairAccept', decline: 'pairDecline', meta: 'pairMeta',
    show: showPair,
    metaText: pairMeta,
    respond: (p, accept) => api('/api/pair/respond', { method: 'POST', body: { id: p.id, accept } }),
  });
}
