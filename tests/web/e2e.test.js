'use strict';
// The page against a real core in shell mode, one core per suite. Guests reach the core through
// 10.213.0.1, a non-loopback address of the test namespace, so the core treats them as guests;
// the host page comes from 127.0.0.1. Skips while no core binary is built, chromium is missing
// or the test addresses are not set up (run through run.sh inside the test namespace).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./helpers');

const GUEST_ADDR = process.env.WF_GUEST_ADDR || '10.213.0.1';
const OTHER_ADDR = '10.213.0.2';
const CHUNK = 32 * 1024 * 1024;
const IPHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 ' +
  '(KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
const PHONE = { viewport: { width: 390, height: 844 }, userAgent: IPHONE_UA };
// Failed loads that a test provokes on purpose are logged by the browser as console errors.
const NET_ERRORS = [/net::ERR_CONNECTION_RESET/, /net::ERR_FAILED/, /net::ERR_ABORTED/];

function localAddress(a) {
  return Object.values(os.networkInterfaces()).flat().some((i) => i && i.address === a);
}

const SKIP = !H.haveChromium() ? 'no chromium'
  : !fs.existsSync(H.coreBinary()) ? 'no core binary (build/test/wfcore or WF_BINARY)'
    : !localAddress(GUEST_ADDR) ? GUEST_ADDR + ' is not an address of this namespace'
      : false;

// A core, a browser and a folder of source files for one suite.
function suiteEnv() {
  const env = { core: null, browser: null, dir: null, hostName: '' };
  before(async () => {
    env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-e2e-'));
    env.core = await H.startCore();
    env.browser = await H.launch();
    env.hostName = (await env.core.api('GET', '/api/state')).json.settings.name;
    env.guestUrl = 'http://' + GUEST_ADDR + ':' + env.core.port + '/?k=' + env.core.token;
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.core) {
      await env.core.stop();
      assert.equal(env.core.sanitizerReport(), '');
      assert.equal(env.core.exitCode, 0, 'the core ends cleanly when its stdin closes');
    }
    if (env.dir) fs.rmSync(env.dir, { recursive: true, force: true });
  });
  return env;
}

// Random content, so a chunk written at the wrong place cannot go unnoticed.
function sourceFile(env, name, size) {
  const p = path.join(env.dir, name);
  const fd = fs.openSync(p, 'w');
  for (let done = 0; done < size;) {
    const n = Math.min(8 << 20, size - done);
    fs.writeSync(fd, crypto.randomBytes(n));
    done += n;
  }
  fs.closeSync(fd);
  return p;
}

function digest(p) {
  return crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
}

function assertSameFile(saved, source) {
  assert.ok(fs.existsSync(saved), saved + ' is missing');
  assert.equal(fs.statSync(saved).size, fs.statSync(source).size, path.basename(saved));
  assert.equal(digest(saved), digest(source), path.basename(saved) + ' differs from what was sent');
}

// A real PNG, so that thumbnails and the viewer have something to decode.
async function pngFile(env, name) {
  const page = await H.newPage(env.browser, { viewport: { width: 320, height: 200 } });
  await page.setContent('<body style="margin:0;background:linear-gradient(135deg,#93c0f2,#8a6fe0,#c8479f)">' +
    '<div style="margin:60px auto;width:80px;height:80px;border-radius:40px;background:#fff8"></div></body>');
  const p = path.join(env.dir, name);
  fs.writeFileSync(p, await page.screenshot());
  await page.context().close();
  return p;
}

async function guestPage(env, opts) {
  const page = await H.newPage(env.browser, Object.assign({}, PHONE, opts || {}));
  if (opts && opts.name) {
    await page.context().addInitScript((n) => localStorage.setItem('wf_name', n), opts.name);
  }
  await page.goto(env.guestUrl);
  await page.waitForSelector('#guestView:not([hidden])');
  await page.waitForSelector('#connDot.live');
  return page;
}

// Holds chunk requests that start at `offset` until released; everything else goes through.
async function holdChunk(page, offset) {
  const held = [];
  let heldNow;
  const reached = new Promise((r) => { heldNow = r; });
  await page.route((u) => u.pathname.startsWith('/api/uploads/') && u.searchParams.get('offset') === String(offset),
    (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      held.push(route);
      heldNow();
      return undefined;
    });
  return {
    reached,
    async release() {
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      for (const r of held) await r.continue().catch(() => {});
    },
  };
}

// Lets the first `pass` chunk requests of the page through and holds every later one until
// released, so that a test sees what is in flight at that moment.
async function holdChunksAfter(page, pass) {
  const held = [];
  let passed = 0;
  await page.route((u) => /^\/api\/uploads\/\w+$/.test(u.pathname), (route) => {
    if (route.request().method() !== 'POST' || passed++ < pass) return route.continue();
    held.push(route);
    return undefined;
  });
  return {
    held,
    async release(how) {
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      for (const r of held.splice(0)) await (how === 'abort' ? r.abort() : r.continue()).catch(() => {});
    },
  };
}

// `n` files of `size` random bytes named "<prefix> 01.jpg" and on.
function smallFiles(env, prefix, n, size) {
  return Array.from({ length: n }, (_, i) => sourceFile(env, prefix + ' ' + String(i + 1).padStart(2, '0') + '.jpg', size));
}

function chunkOffsets(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'POST' && /^\/api\/uploads\/\w+$/.test(u.pathname)) seen.push(Number(u.searchParams.get('offset')));
  });
  return seen;
}

// The sky is fixed to the window, so a full-page capture would show it only behind the first
// screenful: the window is made as tall as the page for the shot instead. Waits out the fades.
async function shoot(page, name, schemes) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  for (const scheme of schemes || ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(400);
    await H.screenshot(page, name + '-' + scheme);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(size);
}

describe('guest view against the core', { skip: SKIP }, () => {
  const env = suiteEnv();

  it('shows the locked view without a token (asking nothing) and for a rejected token', async () => {
    const cases = [
      { url: () => 'http://' + GUEST_ADDR + ':' + env.core.port + '/', apiCalls: 0 },
      { url: () => env.guestUrl.replace(/k=.*/, 'k=' + 'f'.repeat(24)), apiCalls: 1 },
    ];
    for (const c of cases) {
      const page = await H.newPage(env.browser, PHONE);
      const api = [];
      page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) api.push(r.url()); });
      await page.goto(c.url());
      await page.waitForSelector('#lockedView:not([hidden])');
      await page.waitForTimeout(300);
      assert.equal(api.length, c.apiCalls, api.join(' '));
      assert.equal(await page.isHidden('#guestView'), true);
      assert.equal(await page.$eval('#toast', (t) => t.classList.contains('show')), false, 'a rejected token is no toast');
      H.checkErrors(page, [/status of 401/]);
      await page.context().close();
    }
  });

  it('sends a picked folder that arrives with its structure under a free name', async () => {
    const root = path.join(env.dir, 'Chuyến đi');
    const rel = ['a.txt', 'sub/a.txt', 'Ngày 1/trống.txt', 'Ngày 1/sâu/ảnh.bin'];
    for (const r of rel) fs.mkdirSync(path.dirname(path.join(root, r)), { recursive: true });
    fs.writeFileSync(path.join(root, 'a.txt'), 'top');
    fs.writeFileSync(path.join(root, 'sub/a.txt'), 'inner');
    fs.writeFileSync(path.join(root, 'Ngày 1/trống.txt'), '');
    fs.writeFileSync(path.join(root, 'Ngày 1/sâu/ảnh.bin'), crypto.randomBytes(70000));
    // A desktop browser: Safari on iPhone has no folder picker.
    const page = await guestPage(env, { viewport: { width: 1280, height: 900 }, userAgent: undefined });
    assert.equal(await page.isHidden('#pickFolderBtn'), false);
    fs.mkdirSync(path.join(env.core.saveDir, 'Chuyến đi'), { recursive: true });
    await page.setInputFiles('#pickFolder', root);
    await page.waitForSelector('#gTransfers .tr.ok:has-text("Đã gửi xong 4 tệp")', { timeout: 30000 });
    // The name was taken already: the whole folder got the next free one.
    for (const r of rel) assertSameFile(path.join(env.core.saveDir, 'Chuyến đi (1)', r), path.join(root, r));
    assert.deepEqual(fs.readdirSync(path.join(env.core.saveDir, 'Chuyến đi')), []);
    H.checkErrors(page, NET_ERRORS);
    await page.context().close();
  });

  it('sends several files, one empty and one of 100 MB, byte-identical, through a chunk cut halfway', async () => {
    const files = [
      sourceFile(env, 'trống.txt', 0),
      await pngFile(env, 'ảnh chụp.png'),
      sourceFile(env, 'phim 100MB.mov', 100 * 1000 * 1000),
    ];
    const total = files.reduce((a, f) => a + fs.statSync(f).size, 0);
    const page = await guestPage(env);
    const offsets = chunkOffsets(page);
    // The first try of the big file's second chunk dies after the core got half of it.
    const HALF = CHUNK / 2;
    let cut = 0;
    await page.route((u) => u.searchParams.get('offset') === String(CHUNK), async (route) => {
      if (cut++ > 0) return route.continue();
      const body = route.request().postDataBuffer();
      assert.equal(body.length, CHUNK);
      const part = await route.fetch({ postData: body.subarray(0, HALF) });
      assert.equal(part.status(), 200, await part.text());
      return route.abort('connectionreset');
    });
    await page.setInputFiles('#pickFiles', files);
    await page.waitForSelector('#gTransfers .tr.paused', { timeout: 90000 });
    assert.match(await page.textContent('#gTransfers .tr-status'),
      /^2\/3 tệp · phim 100MB\.mov · mất kết nối, sẽ gửi tiếp từ 33,6 MB \(lần thử 1\)…$/);
    await page.waitForSelector('#gTransfers .tr.ok', { timeout: 90000 });
    assert.equal(await page.textContent('#gTransfers .tr-status'),
      'Đã gửi xong 3 tệp ✓ Máy tính đã nhận đủ ' + total.toLocaleString('vi-VN') + ' byte, không thiếu byte nào.');
    assert.equal(await page.textContent('#toast'), 'Đã gửi 3 tệp tới ' + env.hostName);
    for (const f of files) assertSameFile(path.join(env.core.saveDir, path.basename(f)), f);
        // The empty file needs no chunk; the big one went on where the core's bytes ended.
    assert.deepEqual(offsets, [0, 0, CHUNK, CHUNK + HALF, 2 * CHUNK + HALF]);
    assert.equal(await page.isHidden('#pendingCard'), true);
    H.checkErrors(page, NET_ERRORS);
    await page.context().close();
  });

  it('after a reload mid-upload shows the pending card and resumes from the core\'s offset', async () => {
    const file = sourceFile(env, 'video-dở.mov', 40 * 1000 * 1000);
    const page = await guestPage(env);
    const hold = await holdChunk(page, CHUNK);
    await page.setInputFiles('#pickMedia', file);
    await hold.reached;
    await page.reload();
    await hold.release();
    await page.waitForSelector('#pendingCard:not([hidden])');
    const pend = await page.$$eval('#pendingList li', (li) => li.map((n) => n.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(pend, ['83% video-dở.mov Đã gửi 33,6 MB / 40 MB Huỷ']);
    await shoot(page, 'e2e-guest-pending', ['light']);

    // Another file is a new upload and leaves the unfinished one waiting.
    await page.setInputFiles('#pickFiles', sourceFile(env, 'khác.bin', 3000));
    await page.waitForSelector('#gTransfers .tr.ok');
    await page.waitForSelector('#pendingCard:not([hidden])');
    assert.equal(await page.textContent('#pendingList .pct'), '83%');

    const offsets = chunkOffsets(page);
    await page.setInputFiles('#pickMedia', file);
    await page.waitForFunction(() => document.getElementById('pendingCard').hidden);
    await page.waitForSelector('#gTransfers .tr.ok:has-text("Đã gửi xong 1 tệp ✓ Máy tính đã nhận đủ 40.000.000 byte")',
      { timeout: 60000 });
    assert.deepEqual(offsets, [CHUNK], 'only the rest of the file is sent');
    assertSameFile(path.join(env.core.saveDir, 'video-dở.mov'), file);
    assert.deepEqual(fs.readdirSync(env.core.saveDir).filter((n) => n.startsWith('video-dở')), ['video-dở.mov']);
    await page.waitForFunction(() => document.getElementById('pendingCard').hidden);
    H.checkErrors(page, NET_ERRORS);
    await page.context().close();
  });

  it('sends a pick of many small files several at a time; a reload in the middle resumes the ones in flight', async () => {
    const files = smallFiles(env, 'lô ảnh', 40, 16384);
    const page = await guestPage(env);
    const hold = await holdChunksAfter(page, 8);
    await page.setInputFiles('#pickMedia', files);
    // One row for the whole pick, counting the files done.
    await page.waitForFunction(() => /^8\/40 tệp · /.test(document.querySelector('#gTransfers .tr-status')?.textContent || ''));
    assert.equal(await page.$$eval('#gTransfers .tr', (n) => n.length), 1);
    await page.waitForFunction(() => document.querySelector('#gTransfers .tr-title').textContent.startsWith('Gửi 40 tệp'));
    await shoot(page, 'e2e-guest-batch');
    const states = [];
    page.on('response', async (r) => {
      if (new URL(r.url()).pathname === '/api/state') states.push(await r.json().catch(() => ({})));
    });
    await page.reload();
    await page.waitForSelector('#pendingCard:not([hidden])');
    await hold.release('abort');
    // The core holds the uploads that were under way: four sending and two started ahead, no more.
    const pending = states[0].uploads;
    assert.equal(pending.length, 6, JSON.stringify(pending));
    assert.equal(await page.$$eval('#pendingList li', (n) => n.length), 6);
    assert.equal(fs.readdirSync(env.core.saveDir).filter((n) => n.startsWith('lô ảnh ')).length, 8);

    // Picking the files that did not arrive goes on with the same uploads for those in flight.
    const inits = [];
    page.on('response', async (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/uploads' && r.request().method() === 'POST') inits.push((await r.json()).id);
    });
    const rest = files.filter((f) => !fs.existsSync(path.join(env.core.saveDir, path.basename(f))));
    await page.setInputFiles('#pickMedia', rest);
    await page.waitForSelector('#gTransfers .tr.ok:has-text("Đã gửi xong 32 tệp")', { timeout: 60000 });
    for (const u of pending) assert.ok(inits.includes(u.id), u.name + ' was not resumed');
    for (const f of files) assertSameFile(path.join(env.core.saveDir, path.basename(f)), f);
    assert.equal(fs.readdirSync(env.core.saveDir).filter((n) => n.startsWith('lô ảnh ')).length, 40, 'no file twice');
    await page.waitForFunction(() => document.getElementById('pendingCard').hidden);
    H.checkErrors(page, NET_ERRORS);
    await page.context().close();
  });

  it('shows what the host queues live, opens it, downloads it and removes it', async () => {
    const page = await guestPage(env);
    await page.waitForSelector('#noInbox:not([hidden])');
    const id = await page.evaluate(() => localStorage.getItem('wf_client'));
    const png = await pngFile(env, 'thiệp mời.png');
    const queue = async (p) => {
      const r = await env.core.api('POST', '/api/outbox/' + id, fs.readFileSync(p),
        { 'X-File-Name': encodeURIComponent(path.basename(p)), 'X-Last-Modified': '0' });
      assert.equal(r.status, 200, r.text);
    };
    await queue(sourceFile(env, 'ghi chú.txt', 1200));
    await queue(png);
    await page.waitForFunction(() => document.querySelectorAll('#inbox li').length === 2);
    assert.deepEqual(await page.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent)), ['thiệp mời.png', 'ghi chú.txt']);
    assert.equal(await page.isHidden('#noInbox'), true);
    await page.waitForFunction(() => {
      const img = document.querySelector('#inbox li:first-child .thumb img');
      return img && img.complete && img.naturalWidth > 0;
    });
    await shoot(page, 'e2e-guest');

    await page.click('#inbox li:first-child .inbox-open');
    await page.waitForSelector('#viewer:not([hidden])');
    await page.waitForFunction(() => {
      const img = document.querySelector('#viewerBody img');
      return img && img.complete && img.naturalWidth === 320;
    });
    assert.equal(await page.textContent('#viewerHint'),
      'Bấm Tải về → mở app Tệp → Chia sẻ → “Lưu hình ảnh” để đưa đúng bản gốc vào app Ảnh.');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#viewerDownload')]);
    assert.equal(download.suggestedFilename(), 'thiệp mời.png');
    const got = path.join(env.dir, 'tải về.png');
    await download.saveAs(got);
    assertSameFile(got, png);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });

    await page.click('#inbox li:first-child button.danger');
    await page.waitForFunction(() => document.querySelectorAll('#inbox li').length === 1);
    assert.deepEqual(await page.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent)), ['ghi chú.txt']);
    const state = await page.evaluate(() => fetch('/api/state?client=' + localStorage.getItem('wf_client') +
      '&k=' + localStorage.getItem('wf_k')).then((r) => r.json()));
    assert.deepEqual(state.outbox.map((o) => o.name), ['ghi chú.txt']);
    H.checkErrors(page);
    await page.context().close();
  });
});

describe('host view against the core', { skip: SKIP }, () => {
  const env = suiteEnv();
  let host = null;
  let guest = null;
  const GUEST_NAME = 'iPhone của Mai';

  before(async () => {
    host = await H.newPage(env.browser, { viewport: { width: 1280, height: 800 } });
    await host.goto(env.core.hostUrl);
    await host.waitForSelector('#hostView:not([hidden])');
    await host.waitForSelector('#noDevices:not([hidden])');
  });

  const card = (name) => '#devices .device:has(.dev-name:text-is("' + name + '"))';

  it('shows a guest from a LAN address in the device grid', async () => {
    guest = await guestPage(env, { name: GUEST_NAME });
    await host.waitForSelector(card(GUEST_NAME));
    assert.equal(await host.textContent(card(GUEST_NAME) + ' .dev-sub'), 'iPhone · trình duyệt');
    assert.equal(await host.isHidden('#noDevices'), true);
    H.checkErrors(host);
  });

  it('queues files dropped on the guest\'s card into its inbox', async () => {
    await host.evaluate((name) => {
      const target = [...document.querySelectorAll('#devices .device')].find((c) => c.querySelector('.dev-name').textContent === name);
      const dt = new DataTransfer();
      dt.items.add(new File(['xin chào'], 'lời nhắn.txt', { type: 'text/plain' }));
      dt.items.add(new File([new Uint8Array(5000).fill(7)], 'bản vẽ.bin', { type: 'application/octet-stream' }));
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
      }
    }, GUEST_NAME);
    await host.waitForSelector('#transfers .tr.ok');
    assert.equal(await host.textContent('#transfers .tr.ok .tr-status'),
      'Đã sẵn sàng — mở Wayfern trên ' + GUEST_NAME + ' để tải về');
    await guest.waitForFunction(() => document.querySelectorAll('#inbox li').length === 2);
    assert.deepEqual(await guest.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent)), ['bản vẽ.bin', 'lời nhắn.txt']);
    await host.waitForSelector(card(GUEST_NAME) + ' .badge:text-is("2")');
    assert.equal(await host.$eval('#devicesCard', (n) => n.classList.contains('dropping')), false);
    H.checkErrors(host);
    H.checkErrors(guest);
  });

  it('sends a folder picked with "Gửi cả thư mục…" to the guest, which lists it as one row', async () => {
    const root = path.join(env.dir, 'Bản vẽ nhà');
    const rel = ['tầng 1.pdf', 'chi tiết/cửa.pdf', 'chi tiết/trống.txt'];
    for (const r of rel) fs.mkdirSync(path.dirname(path.join(root, r)), { recursive: true });
    fs.writeFileSync(path.join(root, rel[0]), crypto.randomBytes(3000));
    fs.writeFileSync(path.join(root, rel[1]), crypto.randomBytes(2000));
    fs.writeFileSync(path.join(root, rel[2]), '');
    await host.click('#pickFolderMode');
    const [chooser] = await Promise.all([host.waitForEvent('filechooser'), host.click(card(GUEST_NAME))]);
    await chooser.setFiles(root);
    // Every file of the folder is queued before the host calls the send done.
    await host.waitForFunction(() => document.querySelectorAll('#transfers .tr.ok').length === 2);
    await guest.waitForFunction(() => /· 3 tệp ·/.test(document.querySelector('#inbox')?.textContent || ''));
    assert.deepEqual((await guest.$$eval('#inbox .f-name', (n) => n.map((x) => x.textContent))).sort(),
      ['Bản vẽ nhà', 'bản vẽ.bin', 'lời nhắn.txt'].sort());
    const row = guest.locator('#inbox .inbox-item:has(.f-name:text-is("Bản vẽ nhà"))');
    assert.match(await row.locator('.muted').textContent(), /^Thư mục · 3 tệp · 5 KB · /);
    assert.equal(await row.locator('.btn[download]').getAttribute('download'), 'Bản vẽ nhà.zip');
    // Each file keeps its place in the folder.
    const state = await guest.evaluate(() => fetch('/api/state?client=' + localStorage.getItem('wf_client') +
      '&k=' + localStorage.getItem('wf_k')).then((r) => r.json()));
    assert.deepEqual(state.outbox.filter((o) => o.dir).map((o) => o.dir + '/' + o.name).sort(),
      rel.map((r) => 'Bản vẽ nhà/' + r).sort());
    await host.waitForSelector(card(GUEST_NAME) + ' .badge:text-is("5")');
    H.checkErrors(host);
    H.checkErrors(guest);
  });

  it('follows a guest upload in a transfer row and shows the received tile', async () => {
    const png = await pngFile(env, 'hoàng hôn.png');
    const big = sourceFile(env, 'clip.mov', 40 * 1000 * 1000);
    const hold = await holdChunk(guest, CHUNK);
    await guest.setInputFiles('#pickMedia', [png, big]);
    await hold.reached;
    // The row of the big file, found by its title: progress while the second chunk waits.
    // Both files of the pick share one row.
    const rowTitle = 'Nhận 2 tệp từ ' + GUEST_NAME;
    const rowState = () => host.evaluate((t) => {
      const r = [...document.querySelectorAll('#transfers .tr')].find((n) => n.querySelector('.tr-title').textContent === t);
      return r ? { cls: r.className, status: r.querySelector('.tr-status').textContent } : null;
    }, rowTitle);
    await host.waitForFunction((t) => [...document.querySelectorAll('#transfers .tr-title')].some((n) => n.textContent === t), rowTitle);
    assert.match((await rowState()).status, /^1\/2 tệp · [\d.,]+ [KM]B \/ 40(,\d+)? MB/);
    await host.waitForSelector('#received .tile:has(.tile-name:text-is("hoàng hôn.png")) img');
    await host.waitForFunction(() => [...document.querySelectorAll('#received img')].every((i) => i.complete && i.naturalWidth));
    assert.equal(await host.isHidden('#noReceived'), true);
    await guest.waitForSelector('#gTransfers .tr');
    await shoot(host, 'e2e-host');
    await shoot(guest, 'e2e-guest-sending');

    await hold.release();
    await host.waitForFunction((t) => [...document.querySelectorAll('#transfers .tr.ok .tr-title')].some((n) => n.textContent === t),
      rowTitle, { timeout: 60000 });
    const both = (40 * 1000 * 1000 + fs.statSync(png).size).toLocaleString('vi-VN');
    assert.deepEqual(await rowState(), { cls: 'tr ok', status: 'Đã nhận đủ 2 tệp · ' + both + ' byte ✓' });
    assert.equal(await host.$$eval('#transfers .tr-title', (n) => n.filter((t) => t.textContent.startsWith('Nhận')).length), 1);
    await host.waitForSelector('#received .tile:has(.tile-name:text-is("clip.mov"))');
    assert.deepEqual(await host.$$eval('#received .tile-name', (n) => n.map((x) => x.textContent)), ['clip.mov', 'hoàng hôn.png']);
    assertSameFile(path.join(env.core.saveDir, 'clip.mov'), big);

    await host.click('#received .tile:has(.tile-name:text-is("hoàng hôn.png"))');
    await host.waitForFunction(() => {
      const img = document.querySelector('#viewer:not([hidden]) #viewerBody img');
      return img && img.complete && img.naturalWidth === 320;
    });
    assert.match(await host.textContent('#viewerHint'), new RegExp('^hoàng hôn\\.png — từ ' + GUEST_NAME + ' · \\d+ KB \\([\\d.]+ byte\\)$'));
    await host.keyboard.press('Escape');
    await host.waitForSelector('#viewer', { state: 'hidden' });
    H.checkErrors(host);
    H.checkErrors(guest, NET_ERRORS);
  });

  it('keeps one row for a pick of many files and one tile for a received folder', async () => {
    const files = smallFiles(env, 'chụp', 30, 20000);
    // Every row the host page ever adds for arrivals, also those already gone again.
    await host.evaluate(() => {
      window.arrivalRows = [];
      new MutationObserver((ms) => {
        for (const m of ms) for (const n of m.addedNodes) window.arrivalRows.push(n);
      }).observe(document.getElementById('transfers'), { childList: true });
    });
    await guest.setInputFiles('#pickMedia', files);
    await guest.waitForSelector('#gTransfers .tr.ok:has-text("Đã gửi xong 30 tệp")', { timeout: 60000 });
    await host.waitForSelector('#transfers .tr.ok:has-text("Đã nhận đủ 30 tệp")', { timeout: 60000 });
    assert.deepEqual(await host.evaluate(() => window.arrivalRows.map((n) => n.querySelector('.tr-title').textContent)),
      ['Nhận 30 tệp từ ' + GUEST_NAME]);
    const names = await host.$$eval('#received .tile-name', (n) => n.map((x) => x.textContent));
    assert.deepEqual(names.filter((n) => n.startsWith('chụp ')).sort(), files.map((f) => path.basename(f)).sort());

    // A folder from the guest is one tile however many files it holds.
    const root = path.join(env.dir, 'Album cưới');
    fs.mkdirSync(path.join(root, 'ngày 2'), { recursive: true });
    for (let i = 0; i < 24; i++) fs.writeFileSync(path.join(root, i % 2 ? 'ngày 2' : '', 'p' + i + '.jpg'), crypto.randomBytes(5000));
    await guest.setInputFiles('#pickFolder', root);
    await guest.waitForSelector('#gTransfers .tr.ok:has-text("Đã gửi xong 24 tệp")', { timeout: 60000 });
    await host.waitForFunction(() => [...document.querySelectorAll('#received .folder-tile .tile-meta')].some((m) => /^24 tệp · /.test(m.textContent)));
    assert.equal(await host.$$eval('#received .folder-tile', (n) => n.filter((t) => t.title.endsWith('Album cưới')).length), 1);
    assert.equal(await host.textContent('#received .tile:first-child .tile-name'), 'Album cưới');
    H.checkErrors(host);
    H.checkErrors(guest, NET_ERRORS);
  });

  it('takes a text typed on the guest page: shown as text, copied with one click, its link opens; answers it', async () => {
    const text = 'Xem https://example.com/a?b=1. <b>đậm</b><img src=x onerror="window.pwned=1">';
    await guest.fill('#gText', text);
    await guest.click('#gTextSend');
    await guest.waitForSelector('#toast.show:text-is("Đã gửi văn bản tới ' + env.hostName + ' ✓")');
    assert.equal(await guest.inputValue('#gText'), '');
    const item = '#receivedTexts .text-item';
    await host.waitForSelector(item);
    assert.equal(await host.textContent(item + ' .text-body'), text);
    assert.match(await host.textContent(item + ' .text-meta'), new RegExp('^Từ ' + GUEST_NAME + ' · '));
    assert.equal(await host.$$eval(item + ' .text-body *', (n) => n.map((x) => x.tagName).join()), 'A');
    assert.equal(await host.evaluate(() => window.pwned), undefined);

    await host.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.core.hostUrl.replace(/\/$/, '') });
    await host.click(item + ' button:text-is("Sao chép")');
    await host.waitForSelector('#toast.show:text-is("Đã sao chép văn bản")');
    assert.equal(await host.evaluate(() => navigator.clipboard.readText()), text);

    await host.context().route('https://example.com/**', (r) => r.fulfill({ body: 'ok', contentType: 'text/plain' }));
    const [popup] = await Promise.all([host.context().waitForEvent('page'), host.click(item + ' .text-body a')]);
    assert.equal(popup.url(), 'https://example.com/a?b=1');
    await popup.close();

    // The answer from the computer, copied on the plain-HTTP guest page.
    await host.selectOption('#hostTextTo', { label: GUEST_NAME });
    await host.fill('#hostText', 'mã: 4711');
    await host.click('#hostTextForm button[type=submit]');
    await guest.waitForSelector('#inbox .text-item .text-body:text-is("mã: 4711")');
    assert.equal(await guest.evaluate(() => window.isSecureContext), false);
    await guest.click('#inbox .text-item button:text-is("Sao chép")');
    await guest.waitForSelector('#toast.show:text-is("Đã sao chép văn bản")');
    assert.equal(await host.evaluate(() => navigator.clipboard.readText()), 'mã: 4711');

    await host.click('#tabSent');
    await host.waitForSelector('#sentList .sent-item:has(.f-name:text-is("mã: 4711")) .sent-outcome.sent');
    await host.click('#tabReceived');
    H.checkErrors(host);
    H.checkErrors(guest, NET_ERRORS);
  });

  it('puts a guest to sleep when its page closes', async () => {
    await guest.context().close();
    guest = null;
    await host.waitForSelector(card(GUEST_NAME) + '.asleep');
    assert.equal(await host.textContent(card(GUEST_NAME) + ' .dev-sub'), 'Đang ngủ · vẫn gửi được');
    H.checkErrors(host);
  });

  it('lists both LAN addresses and redraws the QR for the one chosen', async () => {
    await host.waitForSelector('#ipField:not([hidden])');
    const values = await host.$$eval('#ipSelect option', (o) => o.map((x) => x.value));
    assert.deepEqual(values.filter((v) => v.startsWith('10.213.0.')).sort(), [GUEST_ADDR, OTHER_ADDR]);
    const qrLoaded = () => host.waitForFunction(() => {
      const img = document.getElementById('qrImg');
      return img.complete && img.naturalWidth > 0;
    });
    const link = (a) => 'http://' + a + ':' + env.core.port + '/?k=' + env.core.token;
    for (const a of [GUEST_ADDR, OTHER_ADDR]) {
      await host.selectOption('#ipSelect', a);
      await host.waitForFunction((x) => document.getElementById('qrImg').src.includes('ip=' + x), a);
      await qrLoaded();
      assert.equal(await host.textContent('#qrLink'), link(a));
    }
    const shot = () => host.locator('#qrImg').screenshot();
    const second = await shot();
    await host.selectOption('#ipSelect', GUEST_ADDR);
    await host.waitForFunction((x) => document.getElementById('qrImg').src.includes('ip=' + x), GUEST_ADDR);
    await qrLoaded();
    assert.notDeepEqual(await shot(), second, 'the QR image follows the chosen address');
    H.checkErrors(host);
  });

  it('saves the settings and shows the core\'s text for a folder it cannot write', async () => {
    const fresh = path.join(env.dir, 'Ảnh nhận', 'mới');
    await host.click('#settingsBtn');
    await host.waitForSelector('#settingsDialog[open]');
    assert.equal(await host.inputValue('#setDir'), env.core.saveDir);
    await host.fill('#setName', 'Máy bàn của Lan');
    await host.fill('#setDir', fresh);
    await host.click('#settingsForm button[type=submit]');
    await host.waitForSelector('#toast.show:text-is("Đã lưu cài đặt")');
    await host.waitForSelector('#settingsDialog', { state: 'hidden' });
    assert.equal(await host.textContent('#meLabel'), 'Máy bàn của Lan');
    assert.equal(await host.textContent('#saveDirHint'), 'Lưu tại: ' + fresh);
    assert.ok(fs.statSync(fresh).isDirectory());
    const cfg = JSON.parse(fs.readFileSync(path.join(env.core.configDir, 'config.json'), 'utf8'));
    assert.equal(cfg.name, 'Máy bàn của Lan');

    // A path below a plain file can never be created, whoever runs the core.
    const bad = path.join(env.core.configDir, 'config.json', 'con');
    await host.click('#settingsBtn');
    await host.fill('#setName', 'Tên không được lưu');
    await host.fill('#setDir', bad);
    await host.click('#settingsForm button[type=submit]');
    await host.waitForSelector('#toast.show.err');
    assert.equal(await host.textContent('#toast'), 'Không ghi được vào thư mục: ' + bad);
    assert.equal(await host.isVisible('#settingsDialog'), true);
    const st = (await env.core.api('GET', '/api/state')).json.settings;
    assert.deepEqual([st.name, st.saveDir], ['Máy bàn của Lan', fresh]);
    H.checkErrors(host, [/status of 400/]);
  });
});

describe('every view loads as modules and follows a core that restarts', { skip: SKIP }, () => {
  const env = suiteEnv();
  const pages = {};

  // Each view up with its event stream open; the page's scripts come from the core itself.
  before(async () => {
    const scripts = [];
    const watch = (page) => page.on('response', (r) => {
      if (r.url().endsWith('.js')) scripts.push([new URL(r.url()).pathname, r.headers()['content-type']]);
    });
    const staged = sourceFile(env, 'gửi đi.txt', 1000);
    const stage = await env.core.api('POST', '/api/stage', { paths: [staged], window: false });
    assert.equal(stage.status, 200, stage.text);

    pages.host = await H.newPage(env.browser);
    watch(pages.host);
    await pages.host.goto(env.core.hostUrl);
    await pages.host.waitForSelector('#hostView:not([hidden])');
    pages.guest = await guestPage(env, { name: 'iPad của Bình' });
    pages.stage = await H.newPage(env.browser, { viewport: { width: 480, height: 700 } });
    await pages.stage.goto(env.core.hostUrl + '?stage=' + stage.json.id);
    await pages.stage.waitForSelector('#stageDevices .device');
    await pages.host.waitForSelector('#devices .device:has(.dev-name:text-is("iPad của Bình"))');
    assert.ok(scripts.some(([p]) => p === '/app.js') && scripts.length > 10, JSON.stringify(scripts));
    for (const [p, type] of scripts) assert.match(type, /^text\/javascript/, p);
  });
  after(async () => {
    for (const page of Object.values(pages)) await page.context().close();
  });

  it('shows the host view, the guest view and the send-to window without a console error', async () => {
    assert.equal(await pages.stage.textContent('#stageSummary'), '1 KB · chọn thiết bị để gửi');
    assert.equal(await pages.host.textContent('#meLabel'), env.hostName);
    for (const page of Object.values(pages)) H.checkErrors(page);
  });

  it('reconnects the host and guest streams after the core restarts', async () => {
    const cfgPath = path.join(env.core.configDir, 'config.json');
    const renamed = 'Máy vừa khởi động lại';
    // Changed while the core is down, so only a reload of the state can bring it to the page.
    const code = await env.core.restart(async () => {
      await pages.guest.waitForSelector('#connDot.down');
      // The words say what the dot shows.
      assert.equal(await pages.guest.textContent('#connLabel'), 'Mất kết nối, đang thử lại với');
      const cfg = JSON.parse(fs.readFileSync(cfgPath, 'utf8'));
      cfg.name = renamed;
      fs.writeFileSync(cfgPath, JSON.stringify(cfg));
    });
    assert.equal(code, 0);
    await pages.guest.waitForSelector('#connDot.live', { timeout: 20000 });
    assert.equal(await pages.guest.textContent('#connLabel'), 'Đã kết nối với');
    await pages.host.waitForFunction((n) => document.getElementById('meLabel').textContent === n, renamed,
      { timeout: 20000 });

    // Both streams carry events again: a file queued for the guest appears in its inbox live,
    // and the host's device card counts it.
    const id = await pages.guest.evaluate(() => localStorage.getItem('wf_client'));
    const r = await env.core.api('POST', '/api/outbox/' + id, Buffer.from('sau khi khởi động lại'),
      { 'X-File-Name': encodeURIComponent('lời chào.txt'), 'X-Last-Modified': '0' });
    assert.equal(r.status, 200, r.text);
    await pages.guest.waitForSelector('#inbox .f-name:text-is("lời chào.txt")');
    await pages.host.waitForSelector('#devices .device:has(.dev-name:text-is("iPad của Bình")) .badge:text-is("1")');
    // While the core was down the browsers logged the failed reconnection attempts.
    for (const page of [pages.host, pages.guest]) H.checkErrors(page, [/net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/, ...NET_ERRORS]);
  });
});

describe('a guest upload across a killed core', { skip: SKIP }, () => {
  const env = suiteEnv();

  it('goes on after kill -9 and a restart from the bytes the core had, byte-identical', async () => {
    const file = sourceFile(env, 'phim dài.mov', 80 * 1000 * 1000);
    const page = await guestPage(env);
    const offsets = chunkOffsets(page);
    // The first chunk is on the core's disk when the second one is held back.
    const hold = await holdChunk(page, CHUNK);
    await page.setInputFiles('#pickMedia', file);
    await hold.reached;
    await env.core.restart(async () => {
      // The held chunk finds no core: the page waits to go on from what the core confirmed.
      await hold.release();
      await page.waitForSelector('#gTransfers .tr.paused', { timeout: 90000 });
      assert.match(await page.textContent('#gTransfers .tr-status'), /sẽ gửi tiếp từ 33,6 MB/);
    }, 'SIGKILL');
    await page.waitForSelector('#gTransfers .tr.ok:has-text("Máy tính đã nhận đủ 80.000.000 byte")', { timeout: 90000 });
    assertSameFile(path.join(env.core.saveDir, 'phim dài.mov'), file);
    // Nothing before the held chunk went twice, and no partial file stays behind.
    assert.equal(offsets[0], 0);
    assert.ok(offsets.slice(1).every((o) => o >= CHUNK), offsets.join(' '));
    assert.deepEqual(fs.readdirSync(env.core.saveDir), ['phim dài.mov']);
    // The journal: a snapshot line, then records; the finished upload is kept as placed, none is left unfinished.
    const [snap, ...records] = fs.readFileSync(path.join(env.core.configDir, 'uploads.json'), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l));
    const unfinished = new Set(snap.filter((e) => e.id && !e.placed).map((e) => e.id));
    for (const r of records) {
      if (r.op === 'new') unfinished.add(r.id);
      if (r.op === 'placing' || r.op === 'end') unfinished.delete(r.id);
    }
    assert.deepEqual([...unfinished], [], 'the journal holds no unfinished upload');
    // The killed core cut the event stream, and the page's reconnection attempts met no core.
    H.checkErrors(page, [/net::ERR_CONNECTION_REFUSED/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/, ...NET_ERRORS]);
    await page.context().close();
  });
});

describe('a new connection code from the settings dialog', { skip: SKIP }, () => {
  const env = suiteEnv();

  it('asks first, then locks out the old link and shows the new one on the QR card', async () => {
    const host = await H.newPage(env.browser, { viewport: { width: 1280, height: 800 } });
    await host.goto(env.core.hostUrl);
    await host.waitForSelector('#hostView:not([hidden])');
    const old = env.core.token;
    const guest = await guestPage(env, { name: 'iPad của Tú' });
    await host.waitForSelector('#devices .device:has(.dev-name:text-is("iPad của Tú"))');
    await host.selectOption('#ipSelect', GUEST_ADDR);
    const link = (t) => 'http://' + GUEST_ADDR + ':' + env.core.port + '/?k=' + t;
    assert.equal(await host.textContent('#qrLink'), link(old));

    await host.click('#settingsBtn');
    await host.waitForSelector('#settingsDialog[open]');
    assert.equal(await host.textContent('#tokenRotate'), 'Đổi mã kết nối');
    await shoot(host, 'settings-rotate');
    // Cancelling the question changes nothing.
    await host.click('#tokenRotate');
    await host.waitForSelector('#rotateDialog[open]');
    assert.match(await host.textContent('#rotateDialog .hint'), /^Mọi điện thoại và máy tính bảng sẽ bị ngắt và phải quét mã QR mới/);
    await shoot(host, 'settings-rotate-confirm');
    await host.click('#rotateCancel');
    await host.waitForSelector('#rotateDialog', { state: 'hidden' });
    assert.equal(await host.isVisible('#settingsDialog'), true);
    assert.equal(JSON.parse(fs.readFileSync(path.join(env.core.configDir, 'config.json'), 'utf8')).token, old);

    const qrBefore = await host.getAttribute('#qrImg', 'src');
    await host.click('#tokenRotate');
    await host.click('#rotateConfirm');
    await host.waitForSelector('#settingsDialog', { state: 'hidden' });
    await host.waitForSelector('#rotateDialog', { state: 'hidden' });
    await host.waitForSelector('#toast.show');
    const fresh = JSON.parse(fs.readFileSync(path.join(env.core.configDir, 'config.json'), 'utf8')).token;
    assert.match(fresh, /^[0-9a-f]{24}$/);
    assert.notEqual(fresh, old);
    assert.equal(await host.textContent('#qrLink'), link(fresh));
    assert.notEqual(await host.getAttribute('#qrImg', 'src'), qrBefore, 'the QR image is drawn anew');
    await host.waitForFunction(() => { const i = document.getElementById('qrImg'); return i.complete && i.naturalWidth > 0; });
    // The guest was let go: its stream is down, the device grid is empty, and the old link is refused.
    await guest.waitForSelector('#connDot.down');
    await host.waitForSelector('#noDevices:not([hidden])');
    await guest.reload();
    await guest.waitForSelector('#lockedView:not([hidden])');
    // The new link works from the same phone.
    await guest.goto(link(fresh));
    await guest.waitForSelector('#guestView:not([hidden])');
    await guest.waitForSelector('#connDot.live');
    await host.waitForSelector('#devices .device:has(.dev-name:text-is("iPad của Tú"))');
    H.checkErrors(host);
    // The core closed the guest's event stream, then refused the old token.
    H.checkErrors(guest, [/401/, /net::ERR_INCOMPLETE_CHUNKED_ENCODING/, ...NET_ERRORS]);
    await guest.context().close();
    await host.context().close();
  });

  it('follows a change made by another host page', async () => {
    const host = await H.newPage(env.browser);
    await host.goto(env.core.hostUrl);
    await host.waitForSelector('#hostView:not([hidden])');
    const r = await env.core.api('POST', '/api/token/rotate');
    assert.equal(r.status, 200);
    await host.waitForFunction((t) => document.getElementById('qrLink').textContent.endsWith('/?k=' + t), r.json.token);
    H.checkErrors(host);
    await host.context().close();
  });
});
