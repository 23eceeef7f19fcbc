// Screenshots for review by eye (no pixel comparison): every tab in the
// light and the dark theme at 1280 x 800, every dialog, and a narrow window.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  ARTIFACTS, useBrowser, withPage, settle, screenshot, waitFor, yamlConfig, closedPort, startSocksStub, startManifestStub, clearToasts
} = require('./harness');

let socks;
let manifest;
useBrowser();
before(async () => {
  socks = await startSocksStub();
  manifest = await startManifestStub({ latest_version: '9.9.9', release_date: '2027-01-01', release_notes: ['新的分流引擎', '更快的节点测速'] });
});
after(async () => {
  await socks.stop();
  await manifest.stop();
});

const p = (name, pid, path = 'C:\\Program Files\\' + name) => ({ name, path, pid });
const fixture = {
  fake_ip_domains: ['www.google.com', 'github.com'],
  processes: [
    p('chrome.exe', 1200), p('Code.exe', 2200), p('svchost.exe', 800), p('Telegram.exe', 3300),
    p('WindowsTerminal.exe', 4400, ''), p('steam.exe', 5500), p('docker.exe', 6600), p('ollama.exe', 7700),
    p('a-very-long-process-name-that-does-not-fit-anywhere.exe', 8800, 'C:\\Users\\someone\\AppData\\Local\\Programs\\deeply\\nested\\folder\\a-very-long-process-name-that-does-not-fit-anywhere.exe')
  ],
  connections: [
    { process: p('chrome.exe', 1200), local: '192.168.1.5:50001', remote: '198.18.0.2:443' },
    { process: p('Code.exe', 2200), local: '192.168.1.5:50002', remote: '198.18.0.3:443' },
    { process: p('Telegram.exe', 3300), local: '192.168.1.5:50003', remote: '149.154.167.51:443' },
    { process: null, local: '192.168.1.5:50004', remote: '8.8.8.8:53' },
    { process: p('steam.exe', 5500), local: '192.168.1.5:50005', remote: '198.18.9.9:27017' }
  ],
  totals: { received: 123456789, sent: 2345678 }
};

async function hostOptions() {
  return {
    fixture,
    updateUrl: manifest.url,
    files: {
      'config.yaml': yamlConfig(
        [{ tag: 'local-socks', type: 'Socks5', server: '127.0.0.1', port: socks.port },
          { tag: 'backup-hk', type: 'Socks5', server: '127.0.0.1', port: await closedPort() },
          { tag: 'office-http', type: 'Http', server: '127.0.0.1', port: socks.port },
          { tag: 'direct', type: 'Direct' }, { tag: 'block', type: 'Block' }],
        [{ name: '浏览器走代理', applications: ['chrome.exe', 'Code.exe', 'Telegram.exe'], outbound: 'local-socks' },
          { name: '拦截游戏', applications: ['steam.exe'], outbound: 'block' },
          { name: 'Default', outbound: 'direct' }])
    }
  };
}

test('screenshots', async () => {
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  for (const scheme of ['light', 'dark']) {
    await withPage(await hostOptions(), { colorScheme: scheme }, async ({ page }) => {
      await clearToasts(page);
      await screenshot(page, `tab-apps-${scheme}`);
      await page.click('#tab-btn-traffic');
      await settle(page);
      await page.locator('#traffic-list-container [data-role="flow"]').nth(2).hover();
      await screenshot(page, `tab-traffic-${scheme}`);
      await page.click('#tab-btn-proxies');
      await settle(page);
      await page.click('#btn-test-all-proxies');
      await waitFor(async () => (await page.textContent('#test-all-text')) === '全节点测速', 'the probe pass');
      await clearToasts(page);
      await screenshot(page, `tab-proxies-${scheme}`);
      await page.click('#header-quick-proxy-btn');
      await screenshot(page, `menu-quick-proxy-${scheme}`);
      await page.keyboard.press('Escape');

      const dialogs = [
        ['about', () => openAboutModal('about')],
        ['update', () => openAboutModal('update')],
        ['diagnosis', () => openDiagnosticWizard()],
        ['presets', () => openPresetsModal()],
        ['add-app', () => openAddAppModal()],
        ['node', () => editProxyNode(1)]
      ];
      for (const [name, open] of dialogs) {
        await page.evaluate(open);
        await settle(page);
        if (name === 'diagnosis') await waitFor(() => page.$('#diag-checklist-container [data-role="diagnosis"]'), 'diagnosis rows');
        await clearToasts(page);
        await screenshot(page, `dialog-${name}-${scheme}`);
        await page.keyboard.press('Escape');
      }
      await page.evaluate(() => {
        showToast('🚀 已更新 3 个应用的分流策略为【local-socks】。');
        showToast('探测失败: 连接超时 (Timeout)', 'error');
        document.getElementById('drag-drop-overlay').classList.remove('hidden');
      });
      await page.click('#tab-btn-apps');
      await screenshot(page, `toasts-and-drop-${scheme}`);
    });
  }
  await withPage(await hostOptions(), { viewport: { width: 600, height: 800 } }, async ({ page }) => {
    await clearToasts(page);
    await screenshot(page, 'narrow-600-apps');
    await page.click('#tab-btn-traffic');
    await settle(page);
    await screenshot(page, 'narrow-600-traffic');
    await page.evaluate(() => openAboutModal('about'));
    await settle(page);
    await screenshot(page, 'narrow-600-about');
  });
  const shots = fs.readdirSync(ARTIFACTS).filter((f) => f.endsWith('.png'));
  assert.ok(shots.length >= 25, shots.join(' '));
  console.log('# screenshots in ' + path.resolve(ARTIFACTS));
});
