// What the browser tests share: the dashboard host in a fresh folder, the
// loopback stubs it talks to, and a browser with a new context per test.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const HOST = process.env.DASHBOARD_HOST;
const CORVANTA = process.env.CORVANTA_BIN;
const ARTIFACTS = process.env.DASHBOARD_ARTIFACTS || path.join(os.tmpdir(), 'dashboard-artifacts');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const PAGE_FILE = path.resolve(__dirname, '../../ui/index.html');

// How long a wait may take before the test fails. Only the failure bound,
// sized for a busy 2-core machine (a browser and a sanitizer build share
// it); every wait ends as soon as its condition holds, so a generous bound
// costs nothing when things go well.
const PATIENCE_MS = 60000;

// Bounded waits: every loop gives up after `limitMs`.
async function waitFor(check, what, limitMs = PATIENCE_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A tool that records its arguments, one line per run, and exits with the
// code in <name>.exit when that file exists.
function writeRecordingTool(binDir, name, logFile) {
  const exitFile = path.join(binDir, name + '.exit');
  fs.writeFileSync(path.join(binDir, name),
    '#!/bin/sh\n' +
    `printf '%s' "${name}" >> '${logFile}'\n` +
    `for a in "$@"; do printf ' %s' "$a" >> '${logFile}'; done\n` +
    `printf '\\n' >> '${logFile}'\n` +
    `if [ -f '${exitFile}' ]; then exit "$(cat '${exitFile}')"; fi\n` +
    'exit 0\n', { mode: 0o755 });
}

// The control API over a fixture, in a folder of its own:
//   fixture: the process lookup (see dashboard_host.cpp)
//   files:   side files to write first ({"config.yaml": text, ...})
//   updateUrl: CORVANTA_UPDATE_URL (a closed port when not given, so the
//              built-in update host is never asked)
async function startHost({ fixture = {}, files = {}, updateUrl } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dashboard-'));
  const bin = path.join(dir, 'bin');
  const xdg = path.join(dir, 'xdg');
  fs.mkdirSync(bin);
  fs.mkdirSync(xdg);
  const toolLog = path.join(dir, 'tools.log');
  fs.writeFileSync(toolLog, '');
  for (const tool of ['resolvectl', 'gsettings']) writeRecordingTool(bin, tool, toolLog);
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const fixtureFile = path.join(dir, 'fixture.json');
  fs.writeFileSync(fixtureFile, JSON.stringify(fixture));

  const env = {
    ...process.env,
    PATH: bin + ':' + process.env.PATH,
    XDG_CONFIG_HOME: xdg,
    CORVANTA_UPDATE_URL: updateUrl || `http://127.0.0.1:${await closedPort()}/update_manifest.json`,
    CORVANTA_DEV_UI: ''
  };
  delete env.CORVANTA_DEV_UI;
  // The host ends when its standard input closes, so it never outlives us.
  const child = spawn(HOST, [dir, fixtureFile], { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const port = await waitFor(() => {
    if (child.exitCode !== null) throw new Error('dashboard_host ended: ' + err);
    const m = /listening (\d+)/.exec(out);
    return m ? Number(m[1]) : 0;
  }, 'dashboard_host to listen');

  const fakeIps = {};
  for (const m of out.matchAll(/^fake-ip (\S+) (\S+)$/gm)) fakeIps[m[2]] = m[1];

  return {
    dir,
    port,
    fakeIps,
    url: `http://127.0.0.1:${port}/`,
    setFixture(value) {
      // Written aside and renamed, so the host never reads half a file.
      fs.writeFileSync(fixtureFile + '.new', JSON.stringify(value));
      fs.renameSync(fixtureFile + '.new', fixtureFile);
    },
    toolRuns() { return fs.readFileSync(toolLog, 'utf8').split('\n').filter(Boolean); },
    failTool(name, code) { fs.writeFileSync(path.join(bin, name + '.exit'), String(code)); },
    read(name) { return fs.readFileSync(path.join(dir, name), 'utf8'); },
    exists(name) { return fs.existsSync(path.join(dir, name)); },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.stdin.end();
        await ended;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
}

// A port on 127.0.0.1 that nothing listens on (bound, read, closed).
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// A SOCKS5 server that answers the greeting with 05 00 and then holds the
// connection until the client goes.
async function startSocksStub() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    s.once('data', () => s.write(Buffer.from([0x05, 0x00])));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    }
  };
}

// A manifest signed as a release is, by scripts/sign-update.py with the key
// this build made for its tests (CORVANTA_UPDATE_TEST_KEY).
function signManifest(manifest) {
  const keyFile = process.env.CORVANTA_UPDATE_TEST_KEY;
  if (!keyFile) throw new Error('CORVANTA_UPDATE_TEST_KEY names no key: the update tests need the build\'s test key');
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'manifest-')), 'update_manifest.json');
  try {
    fs.writeFileSync(file, JSON.stringify(manifest));
    const signer = path.resolve(__dirname, '../../scripts/sign-update.py');
    const run = spawnSync('python3', [signer, keyFile, file], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`sign-update.py failed: ${run.stderr}`);
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

// Serves one update manifest (changeable) at any path, signed as a release.
async function startManifestStub(manifest) {
  let body = JSON.stringify(signManifest(manifest));
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/update_manifest.json`,
    set(value) { body = JSON.stringify(signManifest(value)); },
    async stop() { await new Promise((r) => server.close(r)); }
  };
}

const BROWSER_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-proxy-server', '--no-first-run',
  '--disable-background-networking', '--disable-component-update'
];

function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: BROWSER_ARGS });
}

// One browser for the whole test file (each test gets a new context).
let browser = null;
function useBrowser() {
  const { before, after } = require('node:test');
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser.close(); });
}

// A new context and page. `log` collects the page's requests to our server
// ("GET /api/status", ...) and `errors` its console errors and page errors;
// `provoked()` tells whether the test has routed requests itself (failures
// it makes the browser report are then expected).
// With `clock` the page's timers run only as the test advances them.
async function openPage(host, { clock = true, colorScheme = 'light', viewport = { width: 1280, height: 800 },
  storage = null, goto = true } = {}) {
  const context = await browser.newContext({ colorScheme, viewport, locale: 'zh-CN' });
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  context.setDefaultTimeout(PATIENCE_MS);
  const page = await context.newPage();
  const log = [];
  const errors = [];
  inflight.set(page, 0);
  const done = () => inflight.set(page, inflight.get(page) - 1);
  page.on('request', (req) => {
    inflight.set(page, inflight.get(page) + 1);
    const u = new URL(req.url());
    if (u.port === String(host.port)) log.push(req.method() + ' ' + u.pathname + u.search);
  });
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  let routed = false;
  const route = page.route.bind(page);
  page.route = (...args) => { routed = true; return route(...args); };
  if (clock) {
    // Time stands still until the test moves it (runFor).
    const start = new Date('2026-10-14T08:00:00Z');
    // Installed a minute early: the installed clock runs until it is
    // paused, and pausing at a moment it has already passed fails.
    await page.clock.install({ time: new Date(start.getTime() - 60000) });
    await page.clock.pauseAt(start);
  }
  if (goto) {
    await page.goto(host.url);
    await page.waitForLoadState('load');
    await settle(page);
  }
  return { context, page, log, errors, provoked: () => routed };
}

// The errors of the page's own: every page error and console error, but the
// browser's reports of requests that the test made fail on purpose.
function ownErrors({ errors, provoked }) {
  return errors.filter((e) => !(provoked() && e.startsWith('Failed to load resource')));
}

// Requests of each page that have not finished yet.
const inflight = new WeakMap();

// Waits until the page has no request in flight and has handled the replies
// (a round trip through the page runs what was queued before it). Polls,
// never sleeps for a fixed time; the page's own timers are not involved.
async function settle(page) {
  let quiet = 0;
  await waitFor(async () => {
    await page.evaluate(() => 0);
    quiet = (inflight.get(page) || 0) === 0 ? quiet + 1 : 0;
    return quiet >= 3;
  }, 'the page to settle');
}

function requests(log, what) { return log.filter((l) => l === what || l.startsWith(what + '?')).length; }

async function toasts(page) {
  return page.$$eval('#toast-container > div', (els) => els.map((e) => ({ type: e.getAttribute('data-type'), text: e.textContent })));
}

async function clearToasts(page) {
  await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
}

async function waitForToast(page, text, type) {
  await waitFor(async () => (await toasts(page)).some((t) => t.text === text && (!type || t.type === type)),
    `toast "${text}"`);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

// A config.yaml with the given outbounds (tag, type, server, port) and rules.
function yamlConfig(outbounds, rules = []) {
  const lines = ['tun:', '  name: corvanta', 'dns:', '  fake_ip: true', 'outbounds:'];
  for (const o of outbounds) {
    lines.push(`- tag: ${JSON.stringify(o.tag)}`, '  protocol:', `    type: ${o.type}`);
    if (o.server !== undefined) lines.push(`    server: ${JSON.stringify(o.server)}`, `    port: ${o.port}`);
  }
  lines.push(rules.length ? 'rules:' : 'rules: []');
  for (const r of rules) {
    lines.push(`- name: ${JSON.stringify(r.name)}`);
    if (r.applications) lines.push('  applications: ' + JSON.stringify(r.applications));
    lines.push(`  outbound: ${JSON.stringify(r.outbound)}`);
  }
  return lines.join('\n') + '\n';
}

// One test's world: a host started with `hostOptions`, a page opened on it
// with `pageOptions` in the file's browser, both gone afterwards whatever
// happened.
async function withPage(hostOptions, pageOptions, body) {
  const host = await startHost(hostOptions);
  let opened = null;
  try {
    opened = await openPage(host, pageOptions);
    const result = await body({ host, ...opened });
    // Whatever the test looked at, the page reported no error of its own.
    assert.deepEqual(ownErrors(opened), [], 'console or page errors of the page');
    return result;
  } finally {
    if (opened) await opened.context.close();
    await host.stop();
  }
}

// The JSON bodies the page posted to `path`, in order.
function postedBodies(page, path) {
  const bodies = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === path) bodies.push(req.postData());
  });
  return bodies;
}

module.exports = {
  CORVANTA, PAGE_FILE, ARTIFACTS, waitFor, startHost, closedPort, startSocksStub, startManifestStub,
  useBrowser, openPage, settle, requests, toasts, clearToasts, waitForToast, screenshot, yamlConfig, withPage, postedBodies
};
