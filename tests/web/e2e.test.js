'use strict';
// The page against a real core in shell mode. Skips itself while no core binary is built or
// the core does not answer its state yet. Guests reach the core through 10.213.0.1, a
// non-loopback address of the test namespace.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./helpers');

const GUEST_ADDR = process.env.WF_GUEST_ADDR || '10.213.0.1';

let core = null;
let browser = null;

test.before(async () => {
  if (!H.haveChromium()) return;
  core = await H.startCore();
  if (core) browser = await H.launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (core) await core.stop();
});

function ready(t) {
  if (!core || !browser) { t.skip('no running core (WF_BINARY) or no chromium'); return false; }
  return true;
}

test('host page loads its state and the join QR without console errors', async (t) => {
  if (!ready(t)) return;
  const page = await H.newPage(browser);
  await page.goto(core.hostUrl);
  await page.waitForSelector('#hostView:not([hidden])');
  await page.waitForFunction(() => document.getElementById('meLabel').textContent !== '');
  await page.waitForFunction(() => {
    const img = document.getElementById('qrImg');
    return img.complete && img.naturalWidth > 0;
  });
  await H.screenshot(page, 'e2e-host');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a guest sends a file that lands in the save folder and on the host page', async (t) => {
  if (!ready(t)) return;
  const guestUrl = 'http://' + GUEST_ADDR + ':' + core.port + '/?k=' + core.token;
  const host = await H.newPage(browser);
  await host.goto(core.hostUrl);
  await host.waitForSelector('#hostView:not([hidden])');

  const guest = await H.newPage(browser, { viewport: { width: 390, height: 844 } });
  try {
    await guest.goto(guestUrl, { timeout: 5000 });
  } catch (_) {
    t.skip(GUEST_ADDR + ' is not reachable in this namespace');
    return;
  }
  await guest.waitForSelector('#guestView:not([hidden])');
  const body = Buffer.alloc(300000, 7);
  await guest.setInputFiles('#pickFiles', [{ name: 'thử nghiệm.bin', mimeType: 'application/octet-stream', buffer: body }]);
  await guest.waitForSelector('#gTransfers .tr.ok', { timeout: 20000 });
  assert.equal(fs.readFileSync(path.join(core.saveDir, 'thử nghiệm.bin')).length, body.length);
  await host.waitForFunction(() => /thử nghiệm\.bin/.test(document.getElementById('received').textContent));
  await H.screenshot(guest, 'e2e-guest');
  assert.deepEqual(guest.errors, []);
  assert.deepEqual(host.errors, []);
  await guest.context().close();
  await host.context().close();
});
