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
  }), () => [['offer', F.offer(2, { id: 'offer-2' })]]);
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
  assert.equal(await page.textContent('#toast'), 'Không gửi được thư mục — hãy chọn các tệp bên trong.');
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
  assert.equal(uploads[0].key, '3-1a47e90b');
  const chunk = posted(calls, '/api/uploads/up1')[0];
  assert.equal(chunk.query.get('offset'), '0');
  assert.equal(chunk.query.get('k'), 'tok');
  assert.equal(await page.isHidden('#pendingCard'), true, 'refreshed list is empty');
  assert.deepEqual(page.errors, []);
  await page.context().close();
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
