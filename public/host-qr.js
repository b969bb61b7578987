// The host's QR card: the join link for the chosen LAN address with its QR code, the tab of
// the app's download page, and the copy buttons.

import { api } from './api.js';
import { $, copyText, el, setText, toast } from './dom.js';
import { GET_APP_ADDR, GET_APP_URL } from './session.js';

// Wi-Fi may change while the page is open.
const ADDR_REFRESH_MS = 15000;

// Fills the network choice, keeping the chosen address while it is still listed.
export function renderAddresses(host, addresses) {
  const sel = $('ipSelect');
  const keep = sel.value;
  sel.replaceChildren(...addresses.map((a) =>
    el('option', { value: a.address }, a.address + ' — ' + a.name + (a.virtual ? ' (ảo)' : ''))));
  if (addresses.some((a) => a.address === keep)) sel.value = keep;
  $('ipField').hidden = addresses.length < 2;
  updateQr(host);
}

// The join link and its QR code for the chosen address, from the host state's port and token.
export function updateQr(host) {
  const s = host.state || {};
  const addresses = s.addresses || [];
  const addr = $('ipSelect').value || '127.0.0.1';
  const link = 'http://' + addr + ':' + ((s.self && s.self.port) || '') + '/?k=' + (s.token || '');
  const text = addresses.length ? link : 'Máy này chưa kết nối Wi-Fi/LAN';
  const q = $('qrLink');
  q.textContent = text;
  q.title = text;
  // A new address each time, so the image is drawn anew.
  $('qrImg').src = '/api/qr?ip=' + encodeURIComponent(addr) + '&v=' + Date.now();
}

// A new access token (from the settings dialog or another host page): the old link no longer
// works, so the card shows the new one at once.
export function setToken(host, token) {
  if (!host.state || !token) return;
  host.state.token = token;
  updateQr(host);
}

function wireTabs() {
  const tabs = [
    { tab: $('tabConnect'), panel: $('qrConnect'), title: 'Kết nối iPhone / iPad' },
    { tab: $('tabGetApp'), panel: $('qrGetApp'), title: 'Tải app cho máy khác' },
  ];
  for (const t of tabs) {
    t.tab.addEventListener('click', () => {
      for (const o of tabs) {
        o.tab.setAttribute('aria-selected', String(o === t));
        o.panel.hidden = o !== t;
      }
      setText('qrTitle', t.title);
    });
  }
}

async function refreshAddresses(host) {
  try {
    const s = await api('/api/state');
    const addresses = s.addresses || [];
    host.state.addresses = addresses;
    const shown = Array.from($('ipSelect').options, (o) => o.value).join(',');
    if (addresses.map((a) => a.address).join(',') !== shown) renderAddresses(host, addresses);
  } catch (_) { /* the next round tries again */ }
}

export function wireQr(host) {
  wireTabs();
  $('ipSelect').addEventListener('change', () => updateQr(host));
  setInterval(() => refreshAddresses(host), ADDR_REFRESH_MS);
  $('copyGetApp').addEventListener('click', async () => {
    if (await copyText(GET_APP_URL)) toast('Đã sao chép ' + GET_APP_ADDR);
    else toast('Không sao chép được, hãy bôi đen và copy thủ công.', true);
  });
  // The loopback page is a secure context: the clipboard interface is there.
  $('copyLink').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('qrLink').textContent);
      toast('Đã sao chép đường link');
    } catch (_) {
      toast('Không sao chép được, hãy bôi đen và copy thủ công.', true);
    }
  });
}
