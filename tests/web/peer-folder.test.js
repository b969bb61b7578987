'use strict';
// The host page sends a folder to another computer through its own core's relay: two real
// cores in shell mode in the test namespace, the receiver added by its address and set to take
// offers from anyone. The receiver's save folder must hold the same tree with the same bytes.
// Skips without chromium, a core binary or the test addresses (run through run.sh inside the
// test namespace).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./helpers');

const PEER_ADDR = process.env.WF_GUEST_ADDR || '10.213.0.1';
const RECEIVER = 'Máy nhận';

const SKIP = !H.haveChromium() ? 'no chromium'
  : !fs.existsSync(H.coreBinary()) ? 'no core binary (build/test/wfcore or WF_BINARY)'
    : !Object.values(os.networkInterfaces()).flat().some((i) => i && i.address === PEER_ADDR)
      ? PEER_ADDR + ' is not an address of this namespace' : false;

// Relative path -> sha256 of every file below root; folders are listed with a trailing "/".
function tree(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const d of fs.readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? rel + '/' + d.name : d.name;
      const full = path.join(dir, d.name);
      if (d.isDirectory()) {
        out[r + '/'] = '';
        walk(full, r);
      } else {
        out[r] = crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex');
      }
    }
  };
  walk(root, '');
  return out;
}

describe('the host page sends a folder to another computer', { skip: SKIP }, () => {
  let sender = null;
  let receiver = null;
  let browser = null;
  let dir = null;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-peer-'));
    sender = await H.startCore();
    receiver = await H.startCore();
    browser = await H.launch();
  });
  after(async () => {
    if (browser) await browser.close();
    for (const core of [sender, receiver]) {
      if (!core) continue;
      await core.stop();
      assert.equal(core.sanitizerReport(), '');
      assert.equal(core.exitCode, 0, 'the core ends cleanly when its stdin closes');
    }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('arrives as the same tree with the same bytes, under a free top folder name', async () => {
    const set = await receiver.api('POST', '/api/settings', { name: RECEIVER, acceptFrom: 'anyone' });
    assert.equal(set.status, 200, set.text);
    const added = await sender.api('POST', '/api/devices/add', { address: PEER_ADDR + ':' + receiver.port });
    assert.equal(added.status, 200, added.text);

    // Nested folders, the same name in two of them, Vietnamese names, an empty file and one
    // big enough to take several requests.
    const root = path.join(dir, 'Dự án');
    const files = {
      'a.txt': Buffer.from('trên cùng'),
      'thư mục con/a.txt': Buffer.from('bên trong'),
      'thư mục con/sâu hơn/trống.txt': Buffer.alloc(0),
      'Ảnh/ngày 1/ảnh.bin': crypto.randomBytes(3 * 1024 * 1024 + 17),
      'Ảnh/ngày 2/ghi chú.md': Buffer.from('# Ngày 2\n'),
    };
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), bytes);
    }
    // The name is taken on the receiver: the whole folder gets the next free one.
    fs.mkdirSync(path.join(receiver.saveDir, 'Dự án'));

    const host = await H.newPage(browser, { viewport: { width: 1280, height: 800 } });
    const relayed = [];
    host.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/relay/')) relayed.push(r.url()); });
    await host.goto(sender.hostUrl);
    await host.waitForSelector('#hostView:not([hidden])');
    const card = '#devices .device:has(.dev-name:text-is("' + RECEIVER + '"))';
    await host.waitForSelector(card, { timeout: 20000 });
    await host.click('#pickFolderMode');
    const [chooser] = await Promise.all([host.waitForEvent('filechooser'), host.click(card)]);
    await chooser.setFiles(root);
    await host.waitForSelector('#transfers .tr.ok:has-text("Đã gửi xong 5 tệp tới ' + RECEIVER + '")', { timeout: 60000 });

    // The page's bytes went through its own core's relay.
    assert.ok(relayed.length >= Object.keys(files).length, relayed.join('\n'));
    assert.deepEqual(tree(path.join(receiver.saveDir, 'Dự án (1)')), tree(root));
    assert.deepEqual(fs.readdirSync(path.join(receiver.saveDir, 'Dự án')), []);
    // Nothing else landed in the save folder.
    assert.deepEqual(fs.readdirSync(receiver.saveDir).sort(), ['Dự án', 'Dự án (1)']);
    H.checkErrors(host);
    await host.context().close();
  });
});
