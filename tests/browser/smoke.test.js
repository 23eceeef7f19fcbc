// The dashboard on the real `corvanta run` (inside the test's network
// namespace): the status of the running engine, and a process of this
// machine listed and moved to the proxy.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { CORVANTA, useBrowser, openPage, settle, waitFor, waitForToast, yamlConfig, closedPort } = require('./harness');

useBrowser();

function started(file, args, options) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

async function stopped(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await ended;
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

test('corvanta run serves the dashboard; a running program is listed and can be proxied', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dashboard-run-'));
  // A copy of sleep under a Windows-like name stands for a desktop program.
  const program = path.join(dir, 'Telegram.exe');
  fs.copyFileSync('/bin/sleep', program);
  fs.chmodSync(program, 0o755);
  const proxyPort = await closedPort();
  fs.writeFileSync(path.join(dir, 'config.yaml'), yamlConfig(
    [{ tag: 'local-socks', type: 'Socks5', server: '127.0.0.1', port: proxyPort }, { tag: 'direct', type: 'Direct' }],
    [{ name: 'Default', outbound: 'direct' }]));
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(dir, 'xdg'),
    CORVANTA_UPDATE_URL: `http://127.0.0.1:${await closedPort()}/update_manifest.json`
  };
  const sleeper = started(program, ['600'], { cwd: dir });
  const service = started(CORVANTA, ['run', '--config', 'config.yaml'], { cwd: dir, env });
  let opened = null;
  try {
    await waitFor(async () => {
      if (service.exitCode !== null) throw new Error('corvanta run ended: ' + service.output);
      return accepts(9090);
    }, 'corvanta run to serve on 9090');
    opened = await openPage({ port: 9090, url: 'http://127.0.0.1:9090/' });
    const { page, errors } = opened;

    await waitFor(async () => ['兼容模式', '正常'].includes(await page.textContent('#footer-wintun-status')), 'the engine state');
    assert.equal(await page.textContent('#footer-active-proxy'), `local-socks (127.0.0.1:${proxyPort})`);

    const row = page.locator('#process-list-container [data-role="process"]')
      .filter({ has: page.locator('[data-role="name"]', { hasText: 'Telegram.exe', exact: true }) });
    await waitFor(async () => (await row.count()) === 1, 'the program in the list');
    assert.match(await row.textContent(), new RegExp(`PID:${sleeper.pid}`));
    assert.equal(await row.locator('[data-role="path"]').textContent(), program);

    await row.getByRole('button', { name: '代理', exact: true }).click();
    await waitForToast(page, '已更新 1 个应用的分流策略为【local-socks】。');
    await page.clock.runFor(300);
    await settle(page);
    assert.equal(await row.evaluate((e) => e.classList.contains('row-proxied')), true);
    assert.match(fs.readFileSync(path.join(dir, 'config.yaml'), 'utf8'), /- Telegram\.exe/);
    assert.deepEqual(errors, []);
  } finally {
    if (opened) await opened.context.close();
    await stopped(service);
    await stopped(sleeper);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
