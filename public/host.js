// The host view: the desktop user's page on the loopback address.

import { api } from './api.js';
import { $, setText, showView, toast } from './dom.js';
import { renderDevices, wireDevices } from './host-devices.js';
import { addSent, renderSent, renderTextTargets, wireHistory } from './host-history.js';
import { renderAddresses, setToken, wireQr } from './host-qr.js';
import { offerQueue, pairQueue } from './host-requests.js';
import { showSettings, wireSettings } from './host-settings.js';
import { addReceived, onIncoming, onSending, renderReceived } from './host-transfers.js';
import { openStream } from './stream.js';
import { shortFingerprint } from './texts.js';
import { applyTheme } from './theme.js';

// state: the last full host state, shared with the QR card and the settings dialog.
const host = { state: null };
let offers = null;
let pairs = null;

// Loads the whole state and redraws everything from it.
async function refreshHost() {
  const s = await api('/api/state');
  host.state = s;
  showSettings(s.settings || {});
  showDevices(s.devices);
  renderReceived(s.received || []);
  renderSent(s.sent);
  renderAddresses(host, s.addresses || []);
  applyTheme(s.theme);
  offers.replace(s.offers);
  pairs.replace(s.pairs);
}

function showDevices(list) {
  renderDevices(list || []);
  renderTextTargets(list || []);
}

// Event name → reaction.
const EVENTS = {
  devices: showDevices,
  received: addReceived,
  sent: addSent,
  incoming: onIncoming,
  sending: onSending,
  offer: (o) => offers.add(o),
  'offer-closed': (d) => offers.closed(d.id),
  pair: (p) => pairs.add(p),
  'pair-closed': (d) => pairs.closed(d.id),
  notice: (d) => toast(String(d.text || '')),
  theme: applyTheme,
  token: (d) => setToken(host, d.token),
};

// A failed first load ends the start before the stream opens or the page's controls are wired
// (the queues answer only dialogs they opened themselves).
export async function startHost() {
  showView('hostView');
  $('settingsBtn').hidden = false;
  offers = offerQueue(document.title || 'Wayfern');
  pairs = pairQueue();
  await refreshHost();
  api('/api/info').then((i) => setText('ownFp', shortFingerprint(i.fp))).catch(() => {});
  // Events missed while the stream was down are made up by loading everything once.
  openStream('/api/events', EVENTS, { onUp: (reconnected) => { if (reconnected) refreshHost().catch(() => {}); } });
  wireQr(host);
  wireDevices();
  wireHistory();
  wireSettings(host);
}
