'use strict';
// Answers of a pretend core, for driving the page without the server.

const NOW = Date.now();

function picture(hue) {
  return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 90"><defs><linearGradient id="g" x2="1" y2="1">' +
    '<stop offset="0" stop-color="hsl(' + hue + ',70%,70%)"/><stop offset="1" stop-color="hsl(' + (hue + 60) + ',60%,45%)"/>' +
    '</linearGradient></defs><rect width="120" height="90" fill="url(#g)"/><circle cx="88" cy="28" r="12" fill="#fff8"/>' +
    '<path d="M0 90L40 45L70 70L90 55L120 90Z" fill="#0003"/></svg>';
}

function hostState(over) {
  return Object.assign({
    role: 'host',
    self: { id: 'self-id', name: 'MacBook của Lan', os: 'mac', port: 47777 },
    settings: { name: 'MacBook của Lan', saveDir: '/Users/lan/Downloads/Wayfern', acceptFrom: 'trusted', autoAccept: false },
    token: '0123456789abcdef01234567',
    addresses: [
      { name: 'en0', address: '192.168.1.23', broadcast: '192.168.1.255', virtual: false },
      { name: 'bridge100', address: '10.37.129.2', broadcast: '10.37.129.255', virtual: true },
    ],
    devices: [
      { id: 'peer-1', name: 'iMac phòng khách', os: 'mac', ip: '192.168.1.40', port: 47777, kind: 'peer', online: true,
        secure: 'verified', trusted: true, fp: '9f3c21ab77d0e415' + 'ab'.repeat(24) },
      { id: 'peer-2', name: 'Máy Windows của Huy', os: 'windows', ip: '192.168.1.51', port: 47777, kind: 'peer', online: true,
        secure: 'plain', trusted: false },
      { id: 'guest-aaaaaaaa', name: 'iPhone của Mai', os: 'iphone', ip: '192.168.1.77', kind: 'guest', online: true, waiting: 2 },
      { id: 'guest-bbbbbbbb', name: 'Android', os: 'android', ip: '192.168.1.78', kind: 'guest', online: false, waiting: 0 },
    ],
    offers: [],
    pairs: [],
    received: [
      { id: 'r1', name: 'IMG_0412.HEIC', path: '/x', size: 2841234, kind: 'image', from: 'iPhone của Mai', at: NOW - 60000 },
      { id: 'r2', name: 'Hoàng hôn Đà Lạt.jpg', path: '/x', size: 5123456, kind: 'image', from: 'iPhone của Mai', at: NOW - 120000 },
      { id: 'r3', name: 'clip-sinh-nhat.mov', path: '/x', size: 184523456, kind: 'video', from: 'iPhone của Mai', at: NOW - 86400000 * 2 },
      { id: 'r4', name: 'Báo cáo quý 3.pdf', path: '/x', size: 812345, kind: 'file', from: 'iMac phòng khách', at: NOW - 86400000 * 3 },
      { id: 'r5', name: 'ghi-chu.markdown', path: '/x', size: 999, kind: 'file', from: 'Android', at: NOW - 86400000 * 4 },
    ],
    theme: { wallpaper: 0 },
  }, over || {});
}

// As the core sends it: the first 50 files, the count and total of all.
function offer(n, over) {
  const files = [];
  for (let i = 0; i < n; i++) files.push({ name: 'Ảnh chuyến đi ' + (i + 1) + '.jpg', size: 1500000 + i * 1000 });
  return Object.assign({ id: 'offer-' + n, from: { id: 'peer-1', name: 'iMac phòng khách', os: 'mac' }, secure: 'verified',
    files: files.slice(0, 50), count: n, totalSize: files.reduce((a, f) => a + f.size, 0), at: Date.now(),
    expiresAt: Date.now() + 60000 }, over || {});
}

function guestState(over) {
  return Object.assign({
    role: 'guest',
    host: { id: 'self-id', name: 'MacBook của Lan', os: 'mac' },
    outbox: [
      { id: 'o1', name: 'thiep-moi.pdf', size: 245000, kind: 'file', at: NOW - 3600000 },
      { id: 'o2', name: 'Cả nhà.jpg', size: 3456789, kind: 'image', at: NOW - 600000 },
      { id: 'o3', name: 'video-dam-cuoi.mp4', size: 987654321, kind: 'video', at: NOW - 60000 },
    ],
    uploads: [],
    theme: { wallpaper: 0 },
  }, over || {});
}

// Received texts as the core lists them, newest first; the first ones try to be markup or scripts.
function texts() {
  return [
    { id: 't1', kind: 'text', text: '<img src=x onerror="window.pwned=1"><script>window.pwned=1</script><style>body{display:none}</style>',
      size: 110, from: 'iPhone của Mai', at: NOW - 30000 },
    { id: 't2', kind: 'text', text: 'javascript:window.pwned=1 data:text/html,<b>x</b> xem https://ok.example/đường?a=1&b=2. nhé',
      size: 90, from: 'iPhone của Mai', at: NOW - 40000 },
    { id: 't3', kind: 'text', text: Array.from({ length: 9 }, (_, i) => 'Dòng ' + (i + 1) + ' của địa chỉ giao hàng').join('\n'),
      size: 250, from: 'Android', at: NOW - 50000 },
  ];
}

function sent() {
  return [
    { id: 's1', kind: 'text', name: 'https://ok.example/x', count: 1, size: 20, to: 'iPhone của Mai', toId: 'guest-aaaaaaaa',
      toKind: 'guest', at: NOW - 20000, outcome: 'sent', text: 'https://ok.example/x' },
    { id: 's2', kind: 'folder', name: 'Ảnh Tết', count: 42, size: 123456789, to: 'iMac phòng khách', toId: 'peer-1',
      toKind: 'peer', at: NOW - 70000, outcome: 'declined' },
    { id: 's3', kind: 'file', name: 'Báo cáo.pdf', count: 3, size: 2345678, to: 'Máy Windows của Huy', toId: 'peer-2',
      toKind: 'peer', at: NOW - 90000, outcome: 'failed', error: 'Không kết nối được tới Máy Windows của Huy' },
    { id: 's4', kind: 'file', name: 'clip.mov', count: 1, size: 45678901, to: 'Android', toId: 'guest-bbbbbbbb',
      toKind: 'guest', at: NOW - 99000, outcome: 'cancelled' },
  ];
}

// This computer's certificate fingerprint, as /api/info answers it.
const SELF_FP = '6daa02f365f6be29' + '9c'.repeat(24);

module.exports = { NOW, SELF_FP, picture, hostState, offer, guestState, texts, sent };
