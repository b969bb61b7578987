'use strict';
// The page in real chromium against a pretend core (routes answered inside the browser), so
// the views can be checked before and without the server. Screenshots go to build/screens/.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./helpers');
const F = require('./fixtures');

const HOST = 'http://127.0.0.1:47777';
const GUEST = 'http://10.213.0.1:47777';
const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 ' +
  '(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1';
const QR = fs.readFileSync(path.join(H.PUBLIC, 'download-qr.svg'));

function hostHandler(state, extra) {
  return (c) => {
    if (extra) { const a = extra(c); if (a) return a; }
    if (c.path === '/api/state') return { json: state };
    if (c.path === '/api/info') return { json: { app: 'wayfern', id: 'self-id', fp: F.SELF_FP } };
    if (c.path.startsWith('/api/received/')) return { body: F.picture(c.path.length * 37 % 360), contentType: 'image/svg+xml' };
    if (c.path === '/api/qr') return { body: QR, contentType: 'image/svg+xml' };
    return undefined;
  };
}

function guestHandler(state, extra) {
  return (c) => {
    if (extra) { const a = extra(c); if (a) return a; }
    if (c.path === '/api/state') return { json: state };
    if (c.path.startsWith('/api/outbox/') && c.method === 'GET') return { body: F.picture(200), contentType: 'image/svg+xml' };
    return undefined;
  };
}

const posted = (calls, p) => calls.filter((c) => c.method === 'POST' && c.path === p);
const json = (c) => JSON.parse(c.body.toString());

let browser;
test.before(async () => {
  if (H.haveChromium()) browser = await H.launch();
});
test.after(async () => { if (browser) await browser.close(); });

function needBrowser(t) {
  if (!browser) { t.skip('chromium not found'); return false; }
  return true;
}

test('host view: devices, addresses, offer and pairing queues', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const state = F.hostState({
    offers: [F.offer(60)],
    pairs: [{ id: 'p1', name: 'iPhone của Mai', os: 'iphone', ip: '192.168.1.77', code: '4821',
      at: Date.now(), expiresAt: Date.now() + 45000 }],
  });
  const calls = await H.stubCore(page, HOST, hostHandler(state, (c) => {
    if (c.path === '/api/offer/respond' || c.path === '/api/pair/respond' || c.path === '/api/devices/trust') {
      return { json: { ok: true } };
    }
    return undefined;
  }), () => [['offer', F.offer(2, { id: 'offer-2',
    files: [{ name: 'a.jpg', size: 5, dir: 'Trip/2026' }, { name: 'note.txt', size: 3 }],
    folders: [{ name: 'Trip', count: 2000, size: 1.2e9 }] })]]);
  await page.goto(HOST + '/?k=abc');

  await page.waitForSelector('#offerDialog[open]');
  const subs = await page.$$eval('#devices .dev-sub', (n) => n.map((x) => x.textContent));
  assert.deepEqual(subs, ['Mac · 192.168.1.40', 'Windows · 192.168.1.51', 'iPhone · trình duyệt',
    'Đang ngủ · vẫn gửi được']);
  assert.deepEqual(await page.$$eval('#devices .dev-note', (n) => n.map((x) => x.textContent)), ['không mã hoá']);
  // The verified computer shows its lock and the start of its fingerprint; this computer's own is shown too.
  assert.deepEqual(await page.$$eval('#devices .lock', (n) => n.length), 1);
  assert.equal(await page.textContent('#devices .dev-fp'), '★ 9F3C 21AB 77D0 E415');
  await page.waitForFunction(() => document.getElementById('ownFp').textContent === '6DAA 02F3 65F6 BE29');
  assert.equal(await page.isVisible('#offerTrustRow'), true, 'a verified sender can be trusted from the offer');
  assert.deepEqual(await page.$$eval('#devices .badge', (n) => n.map((x) => x.textContent)), ['2']);
  assert.equal(await page.isVisible('#ipField'), true);
  assert.equal(await page.textContent('#qrLink'), 'http://192.168.1.23:47777/?k=0123456789abcdef01234567');
  assert.match(await page.getAttribute('#qrImg', 'src'), /^\/api\/qr\?ip=192\.168\.1\.23&v=\d+$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('wf_k')), 'abc', 'a host page still stores k');

  // 60 files: 50 rows and one row for the rest; two offers waiting are counted in the title.
  assert.equal(await page.$$eval('#offerFiles li', (n) => n.length), 51);
  assert.equal(await page.textContent('#offerFiles li:last-child'), '… và 10 tệp khác');
  await page.waitForFunction(() => document.title === '(2) Yêu cầu nhận tệp — Wayfern');
  assert.match(await page.textContent('#offerMeta'), /^60 tệp · 91,8 MB · tự từ chối sau \d\ds$/);
  assert.equal(await page.textContent('#pairCode'), '4821');
  await H.screenshot(page, 'host-dialogs');

  // Escape declines the top dialog (pairing), then the offer; the next offer follows.
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('pairDialog').open);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.title === '(1) Yêu cầu nhận tệp — Wayfern');
  assert.equal(await page.textContent('#offerTitle'), 'iMac phòng khách muốn gửi cho bạn');
  // A folder is one row; its files are not listed one by one.
  await page.waitForFunction(() => document.querySelectorAll('#offerFiles li').length === 2);
  const rows = await page.$$eval('#offerFiles li', (n) => n.map((x) => x.textContent));
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^Trip — 2\.000 tệp.*1,2 GB$/);
  assert.match(rows[1], /^note\.txt/);
  await page.check('#offerTrust');
  await page.click('#offerAccept');
  await page.waitForFunction(() => document.title === 'Wayfern');
  // "luôn nhận từ thiết bị này" trusts the verified sender once the offer is accepted.
  for (let i = 0; i < 100 && !posted(calls, '/api/devices/trust').length; i++) await page.waitForTimeout(20);
  assert.deepEqual(posted(calls, '/api/devices/trust').map(json), [{ id: 'peer-1', trusted: true }]);
  // The settings: the three choices, and the verified computers that can be trusted.
  await page.click('#settingsBtn');
  assert.equal(await page.inputValue('#setAccept'), 'trusted');
  assert.equal(await page.$$eval('#computers li', (n) => n.length), 1);
  await H.screenshot(page, 'host-settings');
  await page.click('#settingsCancel');
  assert.deepEqual(posted(calls, '/api/pair/respond').map(json), [{ id: 'p1', accept: false }]);
  assert.deepEqual(posted(calls, '/api/offer/respond').map(json),
    [{ offerId: 'offer-60', accept: false }, { offerId: 'offer-2', accept: true }]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('host view: a received folder is one tile that opens the folder', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const inFolder = (id, name, size) => ({ id, name, path: '/s/Trip (1)/x/' + name, size, kind: 'image',
    from: 'iMac phòng khách', at: F.NOW - 1000, folder: '/s/Trip (1)' });
  const received = [inFolder('e1', 'a.jpg', 700000), inFolder('e2', 'b.jpg', 500000), ...F.hostState().received];
  await H.stubCore(page, HOST, hostHandler(F.hostState({ received }), (c) => {
    if (c.path === '/api/received/e1/folder') return { json: { ok: true } };
    return undefined;
  }), () => []);
  await page.goto(HOST + '/');
  await page.waitForSelector('#received .folder-tile');
  const names = await page.$$eval('#received .tile-name', (n) => n.map((x) => x.textContent));
  assert.equal(names[0], 'Trip (1)');
  assert.equal(names.length, F.hostState().received.length + 1);
  assert.match(await page.textContent('#received .folder-tile .tile-meta'), /^2 tệp · 1,2 MB · iMac phòng khách · /);
  const opened = page.waitForRequest((r) => r.url().endsWith('/api/received/e1/folder') && r.method() === 'POST');
  await page.click('#received .folder-tile');
  await opened;
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await H.screenshot(page, 'host-folder-' + scheme);
  }
  await page.context().close();
});

test('host view: a received file\'s viewer shows its digest\'s first 12 digits and copies all 64', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: HOST });
  const sha = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
  const state = F.hostState();
  state.received[1] = Object.assign({}, state.received[1], { sha256: sha });
  await H.stubCore(page, HOST, hostHandler(state));
  await page.goto(HOST + '/');
  const open = async (name) => {
    await page.click('#received .tile:has(.tile-name:text-is("' + name + '"))');
    await page.waitForSelector('#viewer:not([hidden])');
  };
  await open('Hoàng hôn Đà Lạt.jpg');
  assert.equal(await page.textContent('#viewerDigestText'), 'e3b0c44298fc');
  assert.equal(await page.isVisible('#viewerDigest'), true);
  await H.screenshot(page, 'viewer-digest');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.emulateMedia({ colorScheme: 'light' });
  await H.screenshot(page, 'viewer-digest-phone-light');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('#viewerDigestCopy');
  await page.waitForSelector('#toast.show:text-is("Đã sao chép mã SHA-256")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), sha);
  await page.keyboard.press('Escape');
  // An entry without the key (received before digests were kept) shows none.
  await open('IMG_0412.HEIC');
  assert.equal(await page.isHidden('#viewerDigest'), true);
  assert.deepEqual(page.errors.filter((e) => !/status of 404/.test(e)), []);
  await page.context().close();
});

// Pictures of every shape fit the viewer whole, with the caption below them: wide, tall,
// very tall and a portrait phone photo, on a desktop host page and on a phone.
test('viewer: wide, tall and very tall pictures are drawn whole above the caption', async (t) => {
  if (!needBrowser(t)) return;
  const shapes = { wide: [2000, 500], tall: [640, 1000], vtall: [400, 2000], phone: [3024, 4032] };
  const sized = (w, h) => '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + '" height="' + h +
    '" viewBox="0 0 120 90" preserveAspectRatio="none">' + F.picture(200).replace(/^<svg[^>]*>/, '');
  const state = F.hostState({
    received: Object.entries(shapes).map(([k], i) => ({ id: 'v-' + k, name: k + '.jpg', path: '/x', size: 1000 + i,
      kind: 'image', from: 'iPhone của Mai', at: Date.now() - 1000 * i })),
  });
  const page = await H.newPage(browser);
  await H.stubCore(page, HOST, hostHandler(state, (c) => {
    const m = /^\/api\/received\/v-(\w+)$/.exec(c.path);
    if (m && shapes[m[1]]) return { body: sized(...shapes[m[1]]), contentType: 'image/svg+xml' };
    return undefined;
  }));
  await page.goto(HOST + '/');
  const sizes = [['desktop', 1280, 900], ['phone', 390, 844]];
  for (const [where, w, h] of sizes) {
    await page.setViewportSize({ width: w, height: h });
    for (const [k, [iw, ih]] of Object.entries(shapes)) {
      await page.click('#received .tile:has(.tile-name:text-is("' + k + '.jpg"))');
      await page.waitForSelector('#viewer:not([hidden])');
      await page.waitForFunction(() => { const i = document.querySelector('#viewerBody img'); return i && i.complete && i.naturalWidth > 0; });
      const box = await page.evaluate(() => {
        const r = document.querySelector('#viewerBody img').getBoundingClientRect();
        const cap = document.getElementById('viewerHint').getBoundingClientRect();
        return { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height,
          capTop: cap.top, capBottom: cap.bottom, vw: innerWidth, vh: innerHeight };
      });
      const label = where + ' ' + k + ' ' + JSON.stringify(box);
      assert.ok(box.top >= 0 && box.left >= 0 && box.right <= box.vw + 0.5, label);
      assert.ok(box.bottom <= box.capTop + 0.5, 'the caption is below the picture: ' + label);
      assert.ok(box.capBottom <= box.vh + 0.5, 'the caption is on the screen: ' + label);
      // Whole and undistorted.
      assert.ok(Math.abs(box.width / box.height - iw / ih) < 0.02, 'aspect: ' + label);
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        // The viewer covers the screen, not the page: a screenshot of the screen.
        fs.mkdirSync(H.SCREENS, { recursive: true });
        await page.screenshot({ path: path.join(H.SCREENS, 'viewer-' + k + '-' + where + '-' + scheme + '.png') });
      }
      await page.keyboard.press('Escape');
    }
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('host view at 390 px: the add-device placeholder shows its example address', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  await page.setViewportSize({ width: 390, height: 844 });
  await H.stubCore(page, HOST, hostHandler(F.hostState()));
  await page.goto(HOST + '/');
  await page.waitForSelector('#addInput');
  const fit = await page.evaluate(() => {
    const i = document.getElementById('addInput');
    const cs = getComputedStyle(i, '::placeholder');
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
    const room = i.clientWidth - parseFloat(getComputedStyle(i).paddingLeft) - parseFloat(getComputedStyle(i).paddingRight);
    return { text: ctx.measureText(i.placeholder).width, room };
  });
  assert.ok(fit.text <= fit.room, JSON.stringify(fit));
  await page.locator('#addForm').screenshot({ path: path.join(H.SCREENS, 'add-form-phone.png') });
  await page.context().close();
});

test('host view: one address hides the network choice; no address shows the no-network text', async (t) => {
  if (!needBrowser(t)) return;
  for (const [addresses, hidden, link] of [
    [[{ name: 'en0', address: '192.168.1.23', virtual: false }], true, 'http://192.168.1.23:47777/?k=0123456789abcdef01234567'],
    [[], true, 'Máy này chưa kết nối Wi-Fi/LAN'],
  ]) {
    const page = await H.newPage(browser);
    await H.stubCore(page, HOST, hostHandler(F.hostState({ addresses, devices: [] })), () => []);
    await page.goto(HOST + '/');
    await page.waitForSelector('#noDevices:not([hidden])');
    assert.equal(await page.isHidden('#ipField'), hidden);
    assert.equal(await page.textContent('#qrLink'), link);
    await page.context().close();
  }
});

test('host view: drops and sending to a guest outbox', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const calls = await H.stubCore(page, HOST, hostHandler(F.hostState(), (c) => {
    if (c.method === 'POST' && c.path.startsWith('/api/outbox/')) return { json: { ok: true } };
    return undefined;
  }), () => []);
  await page.goto(HOST + '/');
  await page.waitForSelector('#devices .device');

  const drop = (selector, files) => page.evaluate(([sel, list]) => {
    const dt = new DataTransfer();
    for (const [name, body, type] of list) dt.items.add(new File([body], name, { type }));
    document.querySelector(sel).dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, [selector, files]);

  await drop('#devices .device', [['Ảnh', '', '']]);
  assert.equal(await page.textContent('#toast'), 'Không có tệp nào để gửi trong những gì đã thả.');
  await drop('#received', [['a.jpg', 'xyz', 'image/jpeg']]);
  assert.equal(await page.textContent('#toast'), 'Thả tệp lên đúng biểu tượng thiết bị để gửi.');
  assert.equal(calls.filter((c) => c.path.startsWith('/api/outbox/')).length, 0);

  const chooser = page.waitForEvent('filechooser');
  await page.click('#devices .device:nth-child(3)');
  await (await chooser).setFiles([{ name: 'Ảnh cưới #1.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('12345') }]);
  await page.waitForFunction(() => /Đã sẵn sàng/.test(document.getElementById('transfers').textContent));
  assert.equal(await page.textContent('#transfers .tr-title'), 'Gửi 1 tệp (5 B) tới iPhone của Mai');
  assert.equal(await page.textContent('#transfers .tr-status'), 'Đã sẵn sàng — mở Wayfern trên iPhone của Mai để tải về');
  const up = posted(calls, '/api/outbox/guest-aaaaaaaa')[0];
  assert.equal(decodeURIComponent(up.headers['x-file-name']), 'Ảnh cưới #1.jpg');
  assert.equal(up.headers['x-wf-client'], '1');
  assert.equal(up.body.toString(), '12345');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('host view: a send to a computer that declines', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const calls = await H.stubCore(page, HOST, hostHandler(F.hostState(), (c) => {
    if (c.path === '/api/send/offer') return { json: { accepted: false, reason: 'timeout' } };
    return undefined;
  }), () => []);
  await page.goto(HOST + '/');
  const chooser = page.waitForEvent('filechooser');
  await page.click('#devices .device:nth-child(1)');
  await (await chooser).setFiles([{ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') }]);
  await page.waitForSelector('#transfers .tr.err');
  assert.equal(await page.textContent('#transfers .tr-status'), 'iMac phòng khách không phản hồi');
  assert.deepEqual(json(posted(calls, '/api/send/offer')[0]), { peerId: 'peer-1', files: [{ name: 'a.txt', size: 5 }] });
  await page.context().close();
});

test('guest view: a queued folder is one row that downloads as a ZIP', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser, { userAgent: IPHONE_UA, viewport: { width: 390, height: 844 } });
  const outbox = [
    { id: 'f1', name: 'a.jpg', size: 1000000, kind: 'image', at: F.NOW - 5000, dir: 'Chuyến đi' },
    { id: 'f2', name: 'b.jpg', size: 200000, kind: 'image', at: F.NOW - 4000, dir: 'Chuyến đi/Ngày 1' },
    ...F.guestState().outbox,
  ];
  await H.stubCore(page, GUEST, guestHandler(F.guestState({ outbox })), () => []);
  await page.goto(GUEST + '/?k=tok');
  await page.waitForSelector('#guestView:not([hidden])');
  assert.deepEqual(await page.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent)),
    ['video-dam-cuoi.mp4', 'Cả nhà.jpg', 'thiep-moi.pdf', 'Chuyến đi']);
  const row = page.locator('#inbox .inbox-item').nth(3);
  assert.match(await row.locator('.muted').textContent(), /^Thư mục · 2 tệp · 1,2 MB · /);
  assert.match(await row.locator('.btn[download]').getAttribute('href'),
    /^\/api\/outbox\/folder\/Chuy%E1%BA%BFn%20%C4%91i\?client=[0-9a-f]{24}&k=tok$/);
  assert.equal(await row.locator('.btn[download]').getAttribute('download'), 'Chuyến đi.zip');
  await page.context().close();
});

test('guest view: inbox order, pending card, resumable send', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser, { userAgent: IPHONE_UA, viewport: { width: 390, height: 844 } });
  const uploads = [];
  const calls = await H.stubCore(page, GUEST, guestHandler(
    F.guestState({ uploads: [{ id: 'old', name: 'IMG_2231.MOV', size: 523456789, offset: 123456789 }] }),
    (c) => {
      if (c.path === '/api/uploads' && c.method === 'POST') {
        const b = json(c);
        uploads.push(b);
        return { json: { id: 'up1', name: b.name, size: b.size, offset: 0, done: false } };
      }
      if (c.path === '/api/uploads/up1' && c.method === 'POST') {
        const size = c.body.length;
        return { json: { id: 'up1', name: 'x', size, offset: size, done: true, saved: size } };
      }
      if (c.path === '/api/uploads' && c.method === 'GET') return { json: [] };
      return undefined;
    }), () => [['outbox', F.guestState().outbox]]);
  await page.goto(GUEST + '/?k=tok');
  await page.waitForSelector('#guestView:not([hidden])');

  assert.equal(await page.textContent('#hostName'), 'MacBook của Lan');
  assert.equal(await page.textContent('#meLabel'), 'iPhone');
  assert.deepEqual(await page.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent)),
    ['video-dam-cuoi.mp4', 'Cả nhà.jpg', 'thiep-moi.pdf']);
  assert.equal(await page.textContent('#pendingList .pct'), '23%');
  const dl = await page.getAttribute('#inbox .btn[download]', 'href');
  assert.match(dl, /^\/api\/outbox\/o3\?client=[0-9a-f]{24}&download=1&k=tok$/);

  await page.setInputFiles('#pickMedia', [{ name: 'abc.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('abc') }]);
  await page.waitForSelector('#gTransfers .tr.ok');
  assert.equal(await page.textContent('#gTransfers .tr-status'),
    'Đã gửi xong 1 tệp ✓ Máy tính đã nhận đủ 3 byte, không thiếu byte nào.');
  assert.equal(await page.textContent('#toast'), 'Đã gửi 1 tệp tới MacBook của Lan');
  // The toast sits on the top bar, so it covers no inbox row wherever the page is scrolled.
  await page.waitForFunction(() => getComputedStyle(document.getElementById('toast')).opacity === '1');
  const band = await page.evaluate(() => {
    const t = document.getElementById('toast').getBoundingClientRect();
    const bar = document.querySelector('.topbar').getBoundingClientRect();
    return { toastBottom: t.bottom, barBottom: bar.bottom };
  });
  assert.ok(band.toastBottom <= band.barBottom + 1, JSON.stringify(band));
  await H.screenshot(page, 'guest-toast-phone-light');
  assert.equal(uploads[0].key, '3-1a47e90b');
  const chunk = posted(calls, '/api/uploads/up1')[0];
  assert.equal(chunk.query.get('offset'), '0');
  assert.equal(chunk.query.get('k'), 'tok');
  assert.equal(await page.isHidden('#pendingCard'), true, 'refreshed list is empty');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('guest view: a pick with failed files is one row that lists them and goes on with the rest', async (t) => {
  if (!needBrowser(t)) return;
  for (const scheme of ['light', 'dark']) {
    const page = await H.newPage(browser, { userAgent: IPHONE_UA, viewport: { width: 390, height: 844 }, colorScheme: scheme });
    const bad = new Set(['IMG_0003.HEIC', 'Giấy tờ nhà đất bản scan rất dài.pdf']);
    let next = 0;
    const ids = new Map();
    await H.stubCore(page, GUEST, guestHandler(F.guestState({ outbox: [] }), (c) => {
      if (c.path === '/api/uploads' && c.method === 'POST') {
        const b = json(c);
        if (bad.has(b.name)) return { status: 413, json: { error: 'Tệp quá lớn so với chỗ trống' } };
        const id = 'up' + next++;
        ids.set(id, b.size);
        return { json: { id, name: b.name, size: b.size, offset: 0, done: false } };
      }
      const m = /^\/api\/uploads\/(up\d+)$/.exec(c.path);
      if (m && c.method === 'POST') {
        const size = c.body.length;
        return { json: { id: m[1], name: 'x', size, offset: size, done: true, saved: size } };
      }
      if (c.path === '/api/uploads' && c.method === 'GET') return { json: [] };
      return undefined;
    }), () => []);
    await page.goto(GUEST + '/?k=tok');
    await page.waitForSelector('#guestView:not([hidden])');
    const names = ['IMG_0001.HEIC', 'IMG_0002.HEIC', 'IMG_0003.HEIC', 'IMG_0004.HEIC', 'Giấy tờ nhà đất bản scan rất dài.pdf', 'IMG_0005.HEIC'];
    await page.setInputFiles('#pickMedia', names.map((name, i) => ({ name, mimeType: 'image/heic', buffer: Buffer.alloc(1000 + i, i) })));
    await page.waitForSelector('#gTransfers .tr.err');
    assert.equal(await page.$$eval('#gTransfers .tr', (n) => n.length), 1);
    assert.equal(await page.textContent('#gTransfers .tr-status'), 'Đã gửi 4/6 tệp · lỗi ở 2 tệp:');
    assert.deepEqual(await page.$$eval('#gTransfers .tr-list li', (n) => n.map((x) => x.textContent)),
      ['"IMG_0003.HEIC": Tệp quá lớn so với chỗ trống', '"Giấy tờ nhà đất bản scan rất dài.pdf": Tệp quá lớn so với chỗ trống']);
    assert.equal(ids.size, 4, 'the files after a failed one were sent');
    await page.locator('#gTransfersCard').screenshot({ path: path.join(H.SCREENS, 'guest-batch-failures-phone-' + scheme + '.png') });
    assert.deepEqual(page.errors.filter((e) => !/status of 413/.test(e)), []);
    await page.context().close();
  }
});

test('guest view: rename trims, cuts to 40 and reopens the stream with the name', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const calls = await H.stubCore(page, GUEST, guestHandler(F.guestState()), () => []);
  await page.goto(GUEST + '/?k=tok');
  await page.waitForSelector('#guestView:not([hidden])');
  page.once('dialog', (d) => d.accept('  ' + 'Bếp'.repeat(20) + '  '));
  await page.click('#renameBtn');
  const want = 'Bếp'.repeat(20).slice(0, 40);
  await page.waitForFunction((w) => document.getElementById('meLabel').textContent === w, want);
  assert.equal(await page.textContent('#renameBtn'), 'Thiết bị này hiện là “' + want + '” — đổi tên');
  assert.equal(await page.evaluate(() => localStorage.getItem('wf_name')), want);
  const lastName = () => calls.filter((c) => c.path === '/api/events').map((c) => c.query.get('name')).pop();
  for (let i = 0; i < 50 && lastName() !== want; i++) await page.waitForTimeout(100);
  assert.equal(lastName(), want);
  await page.context().close();
});

test('locked view: no token makes no request; a rejected token shows it too', async (t) => {
  if (!needBrowser(t)) return;
  let page = await H.newPage(browser);
  let calls = await H.stubCore(page, GUEST, () => undefined, () => []);
  await page.goto(GUEST + '/');
  await page.waitForSelector('#lockedView:not([hidden])');
  assert.equal(calls.length, 0);
  await page.context().close();

  page = await H.newPage(browser);
  calls = await H.stubCore(page, GUEST, () => ({ status: 401,
    json: { error: 'Thiếu mã kết nối. Hãy quét lại mã QR trên máy tính.' } }), () => []);
  await page.goto(GUEST + '/?k=stale');
  await page.waitForSelector('#lockedView:not([hidden])');
  assert.equal(await page.isHidden('#guestView'), true);
  assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
  await page.context().close();
});

test('send-to window: summary, first five files, a refused send frees the devices', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser, { viewport: { width: 480, height: 700 } });
  const files = Array.from({ length: 8 }, (_, i) => ({ name: 'tệp ' + i + '.pdf', size: 1000000 }));
  let sends = 0;
  await H.stubCore(page, HOST, hostHandler(F.hostState(), (c) => {
    if (c.path === '/api/stage/s1') return { json: { id: 's1', files, count: 8, totalSize: 8000000 } };
    if (c.path === '/api/stage/s1/send') { sends++; return { status: 404, json: { error: 'Thiết bị không còn trong mạng' } }; }
    return undefined;
  }), () => []);
  await page.goto(HOST + '/?stage=s1');
  await page.waitForSelector('#stageDevices .device');
  assert.equal(await page.title(), 'Gửi tới… · Wayfern');
  assert.equal(await page.textContent('#stageSummary'), '8 tệp · 8 MB · chọn thiết bị để gửi');
  assert.equal(await page.$$eval('#stageFiles li', (n) => n.length), 6);
  assert.equal(await page.textContent('#stageFiles li:last-child'), '… và 3 tệp nữa');
  assert.deepEqual(await page.$$eval('#stageDevices .dev-sub', (n) => n.map((x) => x.textContent)),
    ['Mac · 192.168.1.40', 'Windows · 192.168.1.51', 'iPhone · sẵn sàng', 'Đang ngủ · nhận khi mở lại']);
  assert.deepEqual(await page.$$eval('#stageDevices .dev-note', (n) => n.map((x) => x.textContent)), ['không mã hoá']);
  assert.equal(await page.$$eval('#stageDevices .lock', (n) => n.length), 1);
  await page.click('#stageDevices .device');
  await page.waitForSelector('#stageStatus .tr.err');
  assert.equal(await page.textContent('#stageStatus .tr-status'), 'Thiết bị không còn trong mạng');
  assert.equal(await page.isEnabled('#stageDevices .device'), true, 'a refused send frees the devices');
  assert.equal(sends, 1);
  await H.screenshot(page, 'stage');
  assert.deepEqual(page.errors.filter((e) => !/404/.test(e)), []);
  await page.context().close();

  // A staged folder is one row however many files it holds; loose files follow by name,
  // and only what the rows leave out is counted below them.
  const folder = await H.newPage(browser, { viewport: { width: 480, height: 700 }, colorScheme: 'dark' });
  const inTrip = Array.from({ length: 200 }, (_, i) => ({ name: 'ảnh ' + i + '.jpg', size: 600000, dir: 'Trip/2026' }));
  const loose = Array.from({ length: 6 }, (_, i) => ({ name: 'ghi chú ' + i + '.txt', size: 1000 }));
  await H.stubCore(folder, HOST, hostHandler(F.hostState(), (c) => (c.path === '/api/stage/s2'
    ? { json: { id: 's2', files: inTrip.concat(loose), folders: [{ name: 'Trip', count: 2000, size: 1.2e9 }],
      count: 2006, totalSize: 1.2e9 + 6000 } }
    : undefined)), () => []);
  await folder.goto(HOST + '/?stage=s2');
  await folder.waitForSelector('#stageDevices .device');
  assert.deepEqual(await folder.$$eval('#stageFiles li', (n) => n.map((x) => x.textContent)), [
    'Trip — 2.000 tệp1,2 GB', 'ghi chú 0.txt1 KB', 'ghi chú 1.txt1 KB', 'ghi chú 2.txt1 KB', 'ghi chú 3.txt1 KB',
    '… và 2 tệp nữa']);
  await H.screenshot(folder, 'stage-folder-dark');
  assert.deepEqual(folder.errors, []);
  await folder.context().close();
});

const SIZES = [[1280, 800, 'desktop', false], [390, 844, 'phone', true]];
const sizeOpts = (w, h, mobile, scheme) => ({ viewport: { width: w, height: h }, colorScheme: scheme, isMobile: mobile,
  hasTouch: mobile, deviceScaleFactor: mobile ? 2 : 1, userAgent: mobile ? IPHONE_UA : undefined });

test('host view: received texts stay text, fold, copy and link only http(s); the sent tab; a text offer', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: HOST });
  const state = F.hostState({ received: F.texts().concat(F.hostState().received), sent: F.sent() });
  const calls = await H.stubCore(page, HOST, hostHandler(state, (c) =>
    (c.path === '/api/send/text' ? { json: { ok: true, note: 'iMac phòng khách đã nhận văn bản' } } : undefined)));
  await page.goto(HOST + '/');
  await page.waitForSelector('#receivedTexts .text-item');
  const bodies = '#receivedTexts .text-body';
  assert.deepEqual(await page.$$eval(bodies, (n) => n.map((x) => x.textContent)), F.texts().map((x) => x.text));
  // Nothing became markup but the one https link; nothing ran, no style applied.
  assert.deepEqual(await page.$$eval(bodies + ' *', (n) => n.map((x) => x.tagName + ' ' + x.getAttribute('href'))),
    ['A https://ok.example/%C4%91%C6%B0%E1%BB%9Dng?a=1&b=2']);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).display), 'block');
  assert.equal(await page.$eval(bodies + ' a', (a) => a.target + ' ' + a.rel), '_blank noopener noreferrer nofollow');
  // The long one folds to its first lines and opens on request.
  const long = '#receivedTexts .text-item:nth-child(3)';
  assert.equal(await page.$eval(long + ' .text-body', (n) => n.classList.contains('folded')), true);
  assert.equal(await page.$$eval('#receivedTexts .text-body.folded', (n) => n.length), 1);
  await page.click(long + ' button:text-is("Xem thêm")');
  assert.equal(await page.$eval(long + ' .text-body', (n) => n.classList.contains('folded')), false);
  await page.click(long + ' button:text-is("Sao chép")');
  await page.waitForSelector('#toast.show:text-is("Đã sao chép văn bản")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), F.texts()[2].text);
  // The files keep their tiles.
  assert.equal(await page.$$eval('#received .tile', (n) => n.length), 5);
  for (const [w, h, tag] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.click('#tabReceived');
      await page.waitForTimeout(300); // the tabs' colour transition
      await H.screenshot(page, 'host-texts-' + tag + '-' + scheme);
      await page.click('#tabSent');
      await page.waitForTimeout(300);
      await H.screenshot(page, 'host-sent-' + tag + '-' + scheme);
    }
  }
  assert.deepEqual(await page.$$eval('#sentList .sent-outcome', (n) => n.map((x) => x.textContent)),
    ['Đã gửi', 'Bị từ chối', 'Thất bại', 'Đã huỷ']);
  assert.equal(await page.textContent('#sentList li:nth-child(2) .muted').then((s) => s.split(' · ').slice(0, 3).join(' · ')),
    'tới iMac phòng khách · 42 tệp · 123,5 MB');
  // Sending a text to a device from the form.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.selectOption('#hostTextTo', 'peer-1');
  await page.fill('#hostText', 'https://ok.example/x');
  await page.click('#hostTextForm button[type=submit]');
  await page.waitForSelector('#toast.show:text-is("iMac phòng khách đã nhận văn bản ✓")');
  assert.deepEqual(json(posted(calls, '/api/send/text')[0]), { deviceId: 'peer-1', text: 'https://ok.example/x' });
  assert.deepEqual(page.errors.filter((e) => !/status of 404/.test(e)), []);
  await page.context().close();
});

test('host view: a computer\'s text offer shows the text, as text', async (t) => {
  if (!needBrowser(t)) return;
  const page = await H.newPage(browser);
  const text = '<script>window.pwned=1</script> mã 4711';
  await H.stubCore(page, HOST, hostHandler(F.hostState({ offers: [F.offer(0, { text, totalSize: text.length })] })));
  await page.goto(HOST + '/');
  await page.waitForSelector('#offerDialog[open]');
  assert.equal(await page.textContent('#offerFiles .offer-text'), text);
  assert.match(await page.textContent('#offerMeta'), /^Văn bản · tự từ chối sau \d+s$/);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await H.screenshot(page, 'host-text-offer');
  await page.context().close();
});

test('guest view: the send box, and a text from the computer copied on a plain-HTTP page', async (t) => {
  if (!needBrowser(t)) return;
  for (const scheme of ['light', 'dark']) {
    for (const [w, h, tag, mobile] of SIZES) {
      const page = await H.newPage(browser, sizeOpts(w, h, mobile, scheme));
      // Records what the old copy command copies: the selected text of the field it selected.
      await page.addInitScript(() => {
        const orig = document.execCommand.bind(document);
        window.copied = [];
        document.execCommand = (cmd, ...rest) => {
          if (cmd === 'copy') window.copied.push(document.activeElement && document.activeElement.value);
          return orig(cmd, ...rest);
        };
      });
      // The core lists the oldest first: the text is the newest.
      const text = { id: 'x1', kind: 'text', text: '<img src=x onerror="window.pwned=1"> mã: 4711', size: 40, at: F.NOW - 5000 };
      const outbox = F.guestState().outbox.concat([text]);
      const calls = await H.stubCore(page, GUEST, guestHandler(F.guestState({ outbox }), (c) =>
        (c.path === '/api/texts' ? { json: { ok: true } } : undefined)), () => []);
      await page.goto(GUEST + '/?k=tok');
      await page.waitForSelector('#guestView:not([hidden])');
      // No clipboard reading on plain HTTP: the box takes a normal paste.
      assert.equal(await page.isHidden('#gPaste'), true);
      const item = '#inbox .text-item';
      assert.equal(await page.textContent('#inbox li:first-child .text-body'), text.text);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      await page.click(item + ' button:text-is("Sao chép")');
      await page.waitForSelector('#toast.show:text-is("Đã sao chép văn bản")');
      assert.deepEqual(await page.evaluate(() => window.copied), [text.text]);
      await page.fill('#gText', 'Địa chỉ: 12 Lê Lợi\nQuận 1');
      await H.screenshot(page, 'guest-text-' + tag + '-' + scheme);
      await page.click('#gTextSend');
      await page.waitForSelector('#toast.show:text-is("Đã gửi văn bản tới MacBook của Lan ✓")');
      assert.equal(await page.inputValue('#gText'), '');
      const sent = posted(calls, '/api/texts');
      assert.equal(sent.length, 1);
      assert.deepEqual(json(sent[0]), { text: 'Địa chỉ: 12 Lê Lợi\nQuận 1' });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  }
});

// As a guest's pick of `n` files arrives: every file's progress, end and history entry, the
// even ones inside one folder; the last `open` files are still in flight.
function arrivalEvents(n, open) {
  const from = 'iPhone của Mai';
  const ev = [];
  for (let i = 0; i < n; i++) {
    const id = 'u' + i;
    const name = 'IMG_' + String(i).padStart(5, '0') + '.JPG';
    const size = 2000000 + i;
    ev.push(['incoming', { id, name, from, received: i < n - open ? size : size / 2, size }]);
    if (i >= n - open) continue;
    ev.push(['incoming', { id, done: true, saved: size }]);
    const folder = i % 2 ? {} : { folder: '/s/Ảnh Tết' };
    ev.push(['received', Object.assign({ id: 'e' + i, name, path: '/s/' + name, size, kind: 'file', from,
      at: F.NOW + i }, folder)]);
  }
  return ev;
}

test('host view: 10,000 arrivals are one transfer row, one folder tile and a bounded grid', async (t) => {
  if (!needBrowser(t)) return;
  const events = arrivalEvents(10000, 3);
  for (const scheme of ['light', 'dark']) {
    for (const [w, h, tag] of [[1280, 800, 'desktop'], [390, 844, 'phone']]) {
      const page = await H.newPage(browser, { viewport: { width: w, height: h }, colorScheme: scheme });
      await H.stubCore(page, HOST, hostHandler(F.hostState()), () => events);
      await page.addInitScript(() => {
        window.tilesAdded = 0;
        addEventListener('DOMContentLoaded', () => {
          new MutationObserver((ms) => { for (const m of ms) window.tilesAdded += m.addedNodes.length; })
            .observe(document.getElementById('received'), { childList: true });
        });
      });
      await page.goto(HOST + '/');
      await page.waitForFunction(() => /^9\.997\/10\.000 tệp · /.test(document.querySelector('#transfers .tr-status')?.textContent || ''));
      assert.equal(await page.$$eval('#transfers .tr', (n) => n.length), 1);
      assert.equal(await page.textContent('#transfers .tr-title'), 'Nhận 10.000 tệp từ iPhone của Mai');
      await page.waitForFunction(() => /^4\.999 tệp · /.test(document.querySelector('#received .folder-tile .tile-meta')?.textContent || ''));
      assert.equal(await page.$$eval('#received .folder-tile', (n) => n.length), 1);
      assert.equal(await page.$$eval('#received .tile', (n) => n.length), 300);
      // The folder's newest file came last: its tile stands first.
      assert.deepEqual(await page.$$eval('#received .tile-name', (n) => n.slice(0, 3).map((x) => x.textContent)),
        ['Ảnh Tết', 'IMG_09995.JPG', 'IMG_09993.JPG']);
      // Each arrival adds its own tile at most once: nothing is drawn again for every new file.
      const added = await page.evaluate(() => window.tilesAdded);
      assert.ok(added < 10000 + 300 + 1000, 'tiles added: ' + added);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForTimeout(300);
      await page.locator('#transfersCard').screenshot({ path: path.join(H.SCREENS, 'host-arrivals-' + tag + '-' + scheme + '.png') });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  }
});

test('screenshots: host, guest and send-to window, phone and desktop, light and dark', async (t) => {
  if (!needBrowser(t)) return;
  for (const scheme of ['light', 'dark']) {
    for (const [w, h, tag, mobile] of [[1280, 800, 'desktop', false], [390, 844, 'phone', true]]) {
      const opts = { viewport: { width: w, height: h }, colorScheme: scheme, isMobile: mobile, hasTouch: mobile,
        deviceScaleFactor: mobile ? 2 : 1, userAgent: mobile ? IPHONE_UA : undefined };
      let page = await H.newPage(browser, opts);
      await H.stubCore(page, HOST, hostHandler(F.hostState()), () => [
        ['incoming', { id: 'u1', name: 'IMG_9001.MOV', from: 'iPhone của Mai', received: 123456789, size: 523456789 }]]);
      await page.goto(HOST + '/');
      await page.waitForSelector('#transfers .tr');
      await page.waitForTimeout(300);
      await H.screenshot(page, 'host-' + tag + '-' + scheme);
      assert.deepEqual(page.errors, []);
      await page.context().close();

      page = await H.newPage(browser, opts);
      await H.stubCore(page, GUEST, guestHandler(F.guestState({
        uploads: [{ id: 'u1', name: 'IMG_2231.MOV', size: 523456789, offset: 123456789 }] })), () => []);
      await page.goto(GUEST + '/?k=tok');
      await page.waitForSelector('#guestView:not([hidden])');
      await page.waitForTimeout(300);
      await H.screenshot(page, 'guest-' + tag + '-' + scheme);
      assert.deepEqual(page.errors, []);
      await page.context().close();

      page = await H.newPage(browser, opts);
      const files = Array.from({ length: 3 }, (_, i) => ({ name: 'Hợp đồng thuê nhà ' + (i + 1) + '.pdf', size: 1234567 }));
      await H.stubCore(page, HOST, hostHandler(F.hostState(), (c) =>
        (c.path === '/api/stage/s1' ? { json: { id: 's1', files, count: 3, totalSize: 3703701 } } : undefined)), () => []);
      await page.goto(HOST + '/?stage=s1');
      await page.waitForSelector('#stageDevices .device');
      await page.waitForTimeout(300);
      await H.screenshot(page, 'stage-' + tag + '-' + scheme);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  }
});
