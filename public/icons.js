// Device icons and avatars, and instances of the page's sprite symbols.

import { el, svg } from './dom.js';
import { peerLinkNote } from './texts.js';

const ICON_PATHS = {
  laptop: ['M5 5h14a1 1 0 0 1 1 1v10H4V6a1 1 0 0 1 1-1z', 'M2 18h20l-1.2 1.6a1 1 0 0 1-.8.4H4a1 1 0 0 1-.8-.4z'],
  phone: ['M8.5 2h7A2.5 2.5 0 0 1 18 4.5v15a2.5 2.5 0 0 1-2.5 2.5h-7A2.5 2.5 0 0 1 6 19.5v-15A2.5 2.5 0 0 1 8.5 2z', 'M10.5 4.6h3', 'M11 19h2'],
  lock: ['M8 11V8a4 4 0 0 1 8 0v3', 'M6 11h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1z'],
  tablet: ['M6 2.5h12A2 2 0 0 1 20 4.5v15a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2z', 'M11 18.8h2'],
};

function iconSvg(kind, size) {
  return svg('svg', { viewBox: '0 0 24 24', width: size, height: size, fill: 'none', stroke: 'currentColor',
    'stroke-width': '1.6', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true' },
  ICON_PATHS[kind].map((d) => svg('path', { d })));
}

function deviceIcon(os) {
  if (os === 'iphone' || os === 'android') return { icon: iconSvg('phone', 28), cls: 'phone' };
  if (os === 'ipad') return { icon: iconSvg('tablet', 30), cls: 'phone' };
  if (os === 'mac') return { icon: iconSvg('laptop', 30), cls: 'mac' };
  return { icon: iconSvg('laptop', 30), cls: '' };
}

// The round badge of a device; the class only changes its gradient and glow.
export function avatar(os) {
  const d = deviceIcon(os);
  return el('span', { class: 'avatar' + (d.cls ? ' ' + d.cls : '') }, d.icon);
}

export function useSymbol(id, cls, style) {
  const s = svg('svg', { class: cls, 'aria-hidden': 'true' }, svg('use', { href: '#' + id }));
  if (style) s.setAttribute('style', style);
  return s;
}

// The lock of a computer reached encrypted and verified.
export function lockIcon() {
  return el('span', { class: 'lock', title: 'Đã mã hoá và xác minh', 'aria-label': 'Đã mã hoá và xác minh' },
    iconSvg('lock', 13));
}

// A device as a button card: avatar, name (with the lock of a verified computer), sub-line, the
// mark of a computer reached without encryption or with another identity, and whatever `extra`
// adds (a badge, a fingerprint line).
export function deviceCard(d, attrs, sub, extra) {
  const asleep = d.kind === 'guest' && !d.online;
  const peer = d.kind !== 'guest';
  const note = peer ? peerLinkNote(d) : '';
  const cls = 'device' + (asleep ? ' asleep' : '') + (d.secure === 'changed' ? ' changed' : '');
  return el('button', Object.assign({ type: 'button', class: cls }, attrs),
    avatar(d.os), el('span', { class: 'dev-name' }, peer && d.secure === 'verified' ? lockIcon() : null, d.name),
    el('span', { class: 'dev-sub' }, sub), note ? el('span', { class: 'dev-note' }, note) : null, extra || null);
}
