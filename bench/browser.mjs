// The real guest page against the simple client: WF_BENCH_BROWSER_FILES "photos" of
// WF_BENCH_BROWSER_SIZE bytes (200 x 4 MiB) picked in the guest page in headless Chromium,
// driven as the web tests drive it, and the same files sent by bench/guest_files_client.py (one
// keep-alive connection, one request after another), in the same run. Prints files per second of
// each and their ratio (page / client), each the median of WF_BENCH_REPEAT runs (3), the two taking
// turns going first. Every run has a fresh core with empty folders.
//
//   node bench/browser.mjs        (as root; it makes its own network namespace)
//
// The page and the client reach the core at 10.213.0.1 (scripts/test-net-setup.sh), so the core
// sees a guest. The core is WF_BINARY, else WF_BENCH_CORE (as bench/run.sh passes it), else
// build/release/wfcore, else build/test/wfcore.
// Both are timed from the first upload's start to the answer of the last chunk.

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const GUEST_ADDR = '10.213.0.1';

if (process.env.WF_NETNS !== '1') {
  // Never in the machine's own namespace: a running core announces itself on the network.
  const r = spawnSync('bash', ['scripts/netns.sh', 'bash', '-c',
    'bash scripts/test-net-setup.sh && exec node bench/browser.mjs'], { cwd: ROOT, stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

const FILES = Number(process.env.WF_BENCH_BROWSER_FILES || 200);
const SIZE = Number(process.env.WF_BENCH_BROWSER_SIZE || 4 * 1024 * 1024);
const REPEAT = Number(process.env.WF_BENCH_REPEAT || 3);

if (!process.env.WF_BINARY && process.env.WF_BENCH_CORE) {
  process.env.WF_BINARY = process.env.WF_BENCH_CORE;
} else if (!process.env.WF_BINARY) {
  const release = path.join(ROOT, 'build', 'release', 'wfcore');
  process.env.WF_BINARY = fs.existsSync(release) ? release : path.join(ROOT, 'build', 'test', 'wfcore');
}
const webTests = path.join(ROOT, 'tests', 'web');
if (!fs.existsSync(path.join(webTests, 'node_modules', 'playwright-core'))) {
  spawnSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: webTests, stdio: 'ignore' });
}
const H = createRequire(path.join(webTests, 'package.json'))('./helpers.js');

function die(msg) {
  console.error('browser.mjs: ' + msg);
  process.exit(1);
}

function photos(dir) {
  return Array.from({ length: FILES }, (_, i) => {
    const p = path.join(dir, 'IMG_' + String(1000 + i) + '.JPG');
    fs.writeFileSync(p, crypto.randomBytes(SIZE));
    return p;
  });
}

// Every file arrived whole in the save folder, under its own name.
function checkArrived(core, files) {
  for (const f of files) {
    const saved = path.join(core.saveDir, path.basename(f));
    if (!fs.existsSync(saved) || fs.statSync(saved).size !== SIZE) die(path.basename(f) + ' did not arrive whole');
  }
}

async function pageRun(browser, core, files) {
  const page = await H.newPage(browser, { viewport: { width: 1280, height: 900 } });
  await page.goto('http://' + GUEST_ADDR + ':' + core.port + '/?k=' + core.token);
  await page.waitForSelector('#connDot.live');
  let first = 0;
  let last = 0;
  page.on('request', (r) => {
    if (!first && r.method() === 'POST' && new URL(r.url()).pathname === '/api/uploads') first = performance.now();
  });
  page.on('response', (r) => {
    if (r.request().method() === 'POST' && /^\/api\/uploads\/\w+$/.test(new URL(r.url()).pathname)) last = performance.now();
  });
  await page.setInputFiles('#pickFiles', files);
  await page.waitForSelector('#gTransfers .tr.ok, #gTransfers .tr.err', { timeout: 30 * 60 * 1000 });
  if (await page.$('#gTransfers .tr.err')) die('the page failed: ' + await page.textContent('#gTransfers .tr'));
  await page.context().close();
  return (last - first) / 1000;
}

function clientRun(core, files) {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(ROOT, 'bench', 'guest_files_client.py'), GUEST_ADDR, String(core.port),
      core.token, ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('exit', (code) => {
      const m = /seconds=([\d.]+)/.exec(out);
      if (code !== 0 || !m) reject(new Error('guest_files_client failed: ' + out));
      else resolve(Number(m[1]));
    });
  });
}

async function measure(kind, browser, files) {
  const core = await H.startCore();
  if (!core) die('no core binary at ' + process.env.WF_BINARY);
  try {
    const seconds = kind === 'page' ? await pageRun(browser, core, files) : await clientRun(core, files);
    checkArrived(core, files);
    return FILES / seconds;
  } finally {
    await core.stop();
  }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => x.toFixed(1);

async function main() {
  if (!Object.values(os.networkInterfaces()).flat().some((i) => i && i.address === GUEST_ADDR)) {
    die(GUEST_ADDR + ' is not an address of this namespace (scripts/test-net-setup.sh)');
  }
  if (!H.haveChromium()) die('no chromium');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-browser-bench-'));
  const browser = await H.launch();
  try {
    const files = photos(dir);
    const rates = { page: [], client: [] };
    for (let i = 0; i < REPEAT; i++) {
      const order = i % 2 ? ['client', 'page'] : ['page', 'client'];
      for (const kind of order) rates[kind].push(await measure(kind, browser, files));
      console.error('run ' + (i + 1) + ': page ' + fmt(rates.page[i]) + ' files/s, client ' + fmt(rates.client[i]) + ' files/s');
    }
    const page = median(rates.page);
    const client = median(rates.client);
    const ratios = rates.page.map((p, i) => p / rates.client[i]);
    console.log('browser page ' + FILES + ' x ' + SIZE + ' B: ' + fmt(page) + ' files/s, simple client ' + fmt(client) +
      ' files/s, ratio ' + (page / client).toFixed(2) + ' (per run ' + ratios.map((r) => r.toFixed(2)).join(' ') +
      '; nproc ' + (os.availableParallelism ? os.availableParallelism() : os.cpus().length) + ', core ' + path.relative(ROOT, process.env.WF_BINARY) + ')');
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => die(e.stack || String(e)));
