// The host's history tabs (received, sent), the list of what this computer sent, and the form
// that sends a text to a device.

import { api } from './api.js';
import { $, el, toast } from './dom.js';
import { formatBytes, formatTime } from './format.js';
import { sentMeta, sentOutcomeText } from './texts.js';

const KIND_MARK = { file: 'TỆP', folder: 'TM', text: 'VB' };

function sentRow(e) {
  const title = e.kind === 'text' ? e.name : e.name + (e.count > 1 && e.kind !== 'folder' ? ' +' + (e.count - 1) : '');
  return el('li', { class: 'sent-item', title: e.error || '' },
    el('span', { class: 'sent-kind', 'aria-hidden': 'true' }, KIND_MARK[e.kind] || 'TỆP'),
    el('span', { class: 'pend-text' },
      el('span', { class: 'f-name' }, title),
      el('span', { class: 'muted' }, sentMeta(e, formatBytes) + ' · ' + formatTime(e.at))),
    el('span', { class: 'sent-outcome ' + e.outcome }, sentOutcomeText(e.outcome)));
}

export function renderSent(list) {
  const rows = Array.isArray(list) ? list : [];
  $('sentList').replaceChildren(...rows.map(sentRow));
  $('noSent').hidden = rows.length > 0;
}

export function addSent(entry) {
  $('sentList').prepend(sentRow(entry));
  $('noSent').hidden = true;
}

function showTab(sent) {
  $('tabReceived').setAttribute('aria-selected', String(!sent));
  $('tabSent').setAttribute('aria-selected', String(sent));
  $('receivedPanel').hidden = sent;
  $('sentPanel').hidden = !sent;
}

// The devices a text can go to, kept in step with the device list.
export function renderTextTargets(devices) {
  const select = $('hostTextTo');
  const keep = select.value;
  select.replaceChildren(...devices.map((d) => el('option', { value: d.id }, d.name)));
  if (devices.some((d) => d.id === keep)) select.value = keep;
  $('hostTextForm').hidden = devices.length === 0;
}

async function sendText(e) {
  e.preventDefault();
  const box = $('hostText');
  const text = box.value;
  const deviceId = $('hostTextTo').value;
  if (!text.trim() || !deviceId) return;
  const button = $('hostTextForm').querySelector('button[type=submit]');
  button.disabled = true;
  try {
    const ans = await api('/api/send/text', { method: 'POST', body: { deviceId, text } });
    box.value = '';
    toast((ans.note || 'Đã gửi') + ' ✓');
  } catch (err) {
    toast('Chưa gửi được: ' + err.message, true);
  } finally {
    button.disabled = false;
  }
}

export function wireHistory() {
  $('tabReceived').addEventListener('click', () => showTab(false));
  $('tabSent').addEventListener('click', () => showTab(true));
  $('hostTextForm').addEventListener('submit', sendText);
}
