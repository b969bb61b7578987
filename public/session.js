// Who this page is: the stored token and client id, the device name, and what the address
// says about the view. Filled once by initSession(); importers see the values as they change.

import { guessGuestName } from './format.js';

// Address of the app's download page; download-qr.svg encodes the same address.
export const GET_APP_URL = 'https://wayfern.app/download';
export const GET_APP_ADDR = GET_APP_URL.replace(/^https?:\/\//, '');

// Storage may be blocked (private browsing); then nothing persists and the page works on.
export const storage = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch (_) { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* no persistence */ }
  },
};

export let token = '';
export let clientId = '';
export let guestName = '';
export let isLocal = false;
export let stageId = null;
export let isApple = false;

// 24 hex digits from the cryptographic source; randomUUID needs a secure context, which a
// page served over plain HTTP on a LAN address is not.
export function randomId() {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

export function initSession() {
  const params = new URLSearchParams(window.location.search);
  const k = params.get('k');
  if (k) {
    // A phone that scanned the join link once stays a guest at the bare address.
    token = k;
    storage.set('wf_k', k);
  } else {
    token = storage.get('wf_k') || '';
  }
  clientId = storage.get('wf_client') || '';
  if (!clientId) {
    clientId = randomId();
    storage.set('wf_client', clientId);
  }
  guestName = storage.get('wf_name') || guessGuestName(navigator.userAgent, navigator.maxTouchPoints);
  const hn = window.location.hostname;
  isLocal = hn === 'localhost' || hn === '127.0.0.1' || hn === '[::1]';
  stageId = params.get('stage') || null;
  isApple = /iPhone|iPad|Macintosh/.test(navigator.userAgent);
}

export function setGuestName(name) {
  guestName = name;
  storage.set('wf_name', name);
}

// Credentials in the query, for what cannot carry headers (event stream, images, downloads).
export function authQuery(extra) {
  const q = new URLSearchParams();
  q.set('client', clientId);
  if (extra) for (const [key, v] of Object.entries(extra)) q.append(key, String(v));
  if (token) q.set('k', token);
  return q.toString();
}

export function authHeaders() {
  return { 'X-WF-Client': '1', 'X-WF-Token': token, 'X-Client-Id': clientId };
}
