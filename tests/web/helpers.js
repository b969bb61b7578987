'use strict';
// Shared pieces of the browser tests: launching Debian's chromium, serving the page with a
// stubbed API (before or without a real core), and starting a real core for end-to-end runs.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const PUBLIC = path.join(ROOT, 'public');
const SCREENS = path.join(ROOT, 'build', 'screens');
const CHROMIUM = process.env.WF_CHROMIUM || '/usr/bin/chromium';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

function chromium() {
  return require('playwright-core').chromium;
}

function haveChromium() {
  return fs.existsSync(CHROMIUM);
}

// playwright gives every launch a fresh temporary profile (its own --user-data-dir).
async function launch() {
  return chromium().launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens a page that fails the test on any console error or uncaught exception.
async function newPage(browser, opts) {
  const ctx = await browser.newContext(Object.assign({ viewport: { width: 1280, height: 800 } }, opts || {}));
  const page = await ctx.newPage();
  page.errors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.errors.push(m.text()); });
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

function sse(events) {
  let s = 'retry: 600000\n\n';
  for (const [name, data] of events) s += 'event: ' + name + '\ndata: ' + JSON.stringify(data) + '\n\n';
  return s;
}

// Serves public/ and answers /api/ from `handler(method, pathname, query, request)`, which
// returns {status, json} or {status, body, contentType}, or undefined for 404.
// Event streams are given by `events()` (a list of [name, data]) and end after sending them.
async function stubCore(page, origin, handler, events) {
  const calls = [];
  await page.route(origin + '/**', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (!url.pathname.startsWith('/api/')) {
      const file = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      const full = path.join(PUBLIC, file);
      if (!full.startsWith(PUBLIC) || !fs.existsSync(full)) {
        return route.fulfill({ status: 404, body: 'Không tìm thấy' });
      }
      return route.fulfill({ status: 200, body: fs.readFileSync(full),
        headers: { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-cache' } });
    }
    const call = { method: req.method(), path: url.pathname, query: url.searchParams, headers: req.headers(),
      body: req.postDataBuffer() };
    calls.push(call);
    if (url.pathname === '/api/events') {
      return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream; charset=utf-8' },
        body: sse(events ? events(call) : []) });
    }
    const ans = handler(call) || { status: 404, json: { error: 'Không tìm thấy' } };
    if (ans.json !== undefined) {
      return route.fulfill({ status: ans.status || 200, headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(ans.json) });
    }
    return route.fulfill({ status: ans.status || 200, body: ans.body || '',
      headers: { 'Content-Type': ans.contentType || 'application/octet-stream' } });
  });
  return calls;
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENS, name + '.png'), fullPage: true });
}

// A port below the kernel's ephemeral range (32768 and up), checked on the
// wildcard address the core binds: a port handed out by "listen on 0" can be
// taken a moment later as the local port of some outgoing connection.
function freePort() {
  const tryPort = (port) => new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '::', () => s.close(() => resolve(port)));
  });
  return (async () => {
    for (let i = 0; i < 200; i++) {
      const port = await tryPort(20000 + Math.floor(Math.random() * 12000));
      if (port) return port;
    }
    throw new Error('no free port');
  })();
}

function hostCall(port, method, p, body, headers) {
  return new Promise((resolve, reject) => {
    const raw = Buffer.isBuffer(body);
    const data = body === undefined ? null : raw ? body : Buffer.from(JSON.stringify(body));
    const h = Object.assign({ 'X-WF-Client': '1' }, data ? { 'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'Content-Length': data.length } : {}, headers || {});
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers: h }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString();
        let json = null;
        try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
        resolve({ status: res.statusCode, json, text });
      });
    });
    req.on('error', reject);
    req.end(data || undefined);
  });
}

// Fails unless every console error of the page matches one of `allowed` (the browser logs
// the failed requests that a test provokes on purpose). Clears the list for the next step.
function checkErrors(page, allowed) {
  const bad = page.errors.filter((e) => !(allowed || []).some((re) => re.test(e)));
  page.errors.length = 0;
  if (bad.length) throw new Error('console errors:\n' + bad.join('\n'));
}

function getStatus(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: 2000 }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(0));
    req.on('timeout', () => { req.destroy(); resolve(0); });
  });
}

function coreBinary() {
  return process.env.WF_BINARY || path.join(ROOT, 'build', 'test', 'wfcore');
}

// Runs the binary once with `env` and resolves to the child once its "ready" line is on stdout,
// or to null when it ends or stays silent for 10 s. Its stderr goes into `stderr`.
async function runCore(bin, env, stderr) {
  const child = spawn(bin, ['-shell'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.on('data', (d) => stderr.push(d));
  const ready = await new Promise((resolve) => {
    let buf = '';
    const timer = setTimeout(() => resolve(false), 10000);
    child.stdout.on('data', (d) => {
      buf += d;
      for (const line of buf.split('\n')) {
        try {
          if (JSON.parse(line).event === 'ready') { clearTimeout(timer); resolve(true); return; }
        } catch (_) { /* not a whole JSON line yet */ }
      }
    });
    child.on('exit', () => { clearTimeout(timer); resolve(false); });
  });
  return ready ? child : (child.kill('SIGKILL'), null);
}

// Closes the core's stdin, which ends it; kills it after 5 s. Resolves to its exit code.
async function endCore(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.stdin.end();
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  }
  return child.exitCode;
}

async function killCore(child, signal) {
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill(signal);
    await gone;
  }
  return child.exitCode;
}

// Starts wfcore in shell mode with its own state and save folders. Resolves once the "ready"
// line is on stdout, or with null when the binary is missing. A binary that is there but
// never gets ready is a failure, not a reason to skip.
async function startCore() {
  const bin = coreBinary();
  if (!fs.existsSync(bin)) return null;
  const configDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-config-'));
  const saveDir = fs.mkdtempSync(path.join(os.tmpdir(), 'wf-save-'));
  const port = await freePort();
  const env = Object.assign({}, process.env, {
    WF_CONFIG_DIR: configDir, WF_SAVE_DIR: saveDir, WF_PORT: String(port),
    WF_NO_OPEN: '1', WF_NO_WINDOW: '1', WF_NO_NOTIFY: '1', WF_NO_BONJOUR: '1', AVAHI_COMPAT_NOWARN: '1',
  });
  const stderr = [];
  const core = {
    child: null, port, configDir, saveDir, stderr,
    hostUrl: 'http://127.0.0.1:' + port + '/',
    token: '',
    exitCode: null,
    // Sanitizer reports of the core (errors, leaks at exit), or ''.
    sanitizerReport() {
      const text = Buffer.concat(stderr).toString();
      const at = text.search(/ERROR: (Address|Leak)Sanitizer|runtime error:/);
      return at < 0 ? '' : text.slice(at, at + 4000);
    },
    // A host call from loopback, as the host page makes it. `body` is JSON, or a Buffer sent raw
    // with `headers`.
    api(method, p, body, headers) {
      return hostCall(port, method, p, body, headers);
    },
    // Ends the core (or kills it with `signal`, as a crash or kill -9 would) and starts it
    // again on the same port with the same folders; `between` runs while it is down. Resolves
    // to the exit code of the ended run (null after a signal).
    async restart(between, signal) {
      const code = signal ? await killCore(core.child, signal) : await endCore(core.child);
      if (between) await between();
      core.child = await runCore(bin, env, stderr);
      if (!core.child) throw new Error('wfcore did not get ready again:\n' + Buffer.concat(stderr).toString());
      return code;
    },
    async stop() {
      if (core.child) core.exitCode = await endCore(core.child);
      fs.rmSync(configDir, { recursive: true, force: true });
      fs.rmSync(saveDir, { recursive: true, force: true });
    },
  };
  core.child = await runCore(bin, env, stderr);
  if (!core.child || (await getStatus(core.hostUrl + 'api/state')) !== 200) {
    await core.stop();
    throw new Error('wfcore did not get ready:\n' + Buffer.concat(stderr).toString());
  }
  try {
    core.token = JSON.parse(fs.readFileSync(path.join(configDir, 'config.json'), 'utf8')).token || '';
  } catch (_) { core.token = ''; }
  return core;
}

module.exports = { ROOT, PUBLIC, SCREENS, launch, newPage, stubCore, sse, screenshot, haveChromium, coreBinary, startCore,
  checkErrors, freePort };
