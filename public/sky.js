// The scene behind the cards: two lace halos, falling feathers and twinkling sparkles. Built
// once; after that it moves by style animations alone.

import { $ } from './dom.js';
import { useSymbol } from './icons.js';

function f1(v) { return v.toFixed(1); }
function rnd(a, b) { return a + Math.random() * (b - a); }

// The halo drawing: rings, ticks, diamonds, petals and a star, centred on (200, 200).
export function haloSvg() {
  const c = 200;
  const parts = [];
  const circle = (r, extra) => parts.push('<circle cx="200" cy="200" r="' + r + '"' + (extra || '') + '/>');
  const pt = (r, deg) => {
    const a = (deg - 90) * Math.PI / 180;
    return [c + r * Math.cos(a), c + r * Math.sin(a)];
  };
  const fx = (n) => (Math.round(n * 100) / 100).toString();
  circle(196);
  circle(188, ' stroke-dasharray="1 7" stroke-width="2"');
  circle(160, ' stroke-width="1.6"');
  circle(146);
  for (let i = 0; i < 72; i++) {
    const len = i % 6 === 0 ? 14 : 6;
    const [x1, y1] = pt(160, i * 5);
    const [x2, y2] = pt(160 - len, i * 5);
    parts.push('<line x1="' + fx(x1) + '" y1="' + fx(y1) + '" x2="' + fx(x2) + '" y2="' + fx(y2) + '"/>');
  }
  for (let i = 0; i < 8; i++) {
    parts.push('<path fill="currentColor" transform="rotate(' + (i * 45) + ' 200 200)" d="M200 4L205 12L200 20L195 12Z"/>');
  }
  for (let i = 0; i < 12; i++) {
    parts.push('<path transform="rotate(' + (i * 30) + ' 200 200)" d="M200 62Q224 101 200 140Q176 101 200 62Z"/>');
  }
  for (let i = 0; i < 12; i++) {
    parts.push('<path transform="rotate(' + (i * 30 + 15) + ' 200 200)" d="M200 140Q210 155 200 170Q190 155 200 140Z"/>');
  }
  circle(112, ' stroke-dasharray="4 6"');
  circle(62);
  circle(34, ' stroke-dasharray="2 4"');
  parts.push('<path fill="currentColor" d="M200 178L205 195L222 200L205 205L200 222L195 205L178 200L195 195Z"/>');
  return '<svg viewBox="0 0 400 400" fill="none" stroke="currentColor" stroke-width="1.2" aria-hidden="true">' +
    parts.join('') + '</svg>';
}

export function buildSky() {
  // The drawing is generated here from numbers only; no received text goes into it.
  for (const id of ['haloBig', 'haloSmall']) { const h = $(id); if (h) h.innerHTML = haloSvg(); }
  const sky = $('sky');
  for (let i = 0; i < 7; i++) {
    const d = rnd(18, 30);
    sky.append(useSymbol('feather', 'feather',
      '--x:' + f1(rnd(2, 96)) + '%;--y:' + f1(rnd(8, 90)) + '%;--r:' + Math.round(rnd(-50, 50)) +
      'deg;--s:' + rnd(0.6, 1.2).toFixed(2) + ';--d:' + f1(d) + 's;--delay:-' + f1(rnd(0, d)) + 's'));
  }
  for (let i = 0; i < 16; i++) {
    const z = Math.round(rnd(7, 15));
    sky.append(useSymbol('sparkle', 'sparkle',
      '--x:' + f1(rnd(2, 98)) + '%;--y:' + f1(rnd(4, 96)) + '%;--z:' + z + 'px;--d:' +
      f1(rnd(2.5, 5)) + 's;--delay:-' + f1(rnd(0, 5)) + 's'));
  }
}
