// Sizes, times and names as people read them: decimal units and "vi-VN" numbers.
// Pure: node tests import this module as it is.

export const OS_LABEL = {
  windows: 'Windows', mac: 'Mac', linux: 'Linux', iphone: 'iPhone', ipad: 'iPad',
  android: 'Android', other: 'Trình duyệt',
};

// A number from the core, or 0 for anything else (missing, text, NaN).
export function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

function formatNumber(v, maxFraction) {
  return new Intl.NumberFormat('vi-VN', { maximumFractionDigits: maxFraction }).format(v);
}

// Decimal units, as iPhone and Mac show sizes, so a photo shows the size the library shows.
export function formatBytes(n) {
  n = Number(n) || 0;
  if (n === 0) return '0 B';
  // Speeds can be fractional; whole bytes are what people expect to read.
  if (n < 1000) return Math.round(n) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  const digits = [0, 1, 2, 2];
  let v = n / 1000;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) { v /= 1000; u++; }
  return formatNumber(v, digits[u]) + ' ' + units[u];
}

export function exactBytes(n) {
  return formatNumber(Math.round(Number(n) || 0), 0) + ' byte';
}

function pad2(n) { return String(n).padStart(2, '0'); }

export function formatTime(ms, nowMs) {
  const d = new Date(ms);
  const today = new Date(nowMs === undefined ? Date.now() : nowMs);
  const hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() &&
      d.getDate() === today.getDate()) return hm;
  return pad2(d.getDate()) + '/' + pad2(d.getMonth() + 1) + ' ' + hm;
}

export function extOf(name) {
  const s = String(name || '');
  const i = s.lastIndexOf('.');
  if (i < 0) return 'FILE';
  const ext = s.slice(i + 1);
  if (!ext) return 'FILE';
  return ext.toUpperCase().slice(0, 5);
}

export function guessGuestName(ua, touchPoints) {
  ua = String(ua || '');
  if (ua.includes('iPhone')) return 'iPhone';
  if (ua.includes('iPad') || (ua.includes('Macintosh') && (touchPoints || 0) > 1)) return 'iPad';
  if (ua.includes('Android')) return 'Android';
  if (ua.includes('Macintosh')) return 'Mac';
  if (ua.includes('Windows')) return 'Máy Windows';
  return 'Trình duyệt';
}

// Seconds until a deadline, never below zero.
export function secondsLeft(expiresAt, nowMs) {
  return Math.max(0, Math.round((num(expiresAt) - nowMs) / 1000));
}
