// The page at load: what it asks for, when, and what it draws.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, withPage, requests, settle, waitFor } = require('./harness');

useBrowser();

const fixture = {
  processes: [
    { name: 'chrome.exe', path: 'C:\\Chrome\\chrome.exe', pid: 10 },
    { name: 'svchost.exe', path: 'C:\\Windows\\svchost.exe', pid: 11 }
  ],
  connections: [
    { process: { name: 'chrome.exe', path: 'C:\\Chrome\\chrome.exe', pid: 10 }, local: '10.0.0.5:50000', remote: '203.0.113.7:443' }
  ]
};

const NEVER = ['GET /api/nodes', 'GET /api/rules', 'POST /api/launch', 'POST /api/system_proxy', 'POST /api/system/restart',
  'POST /api/system/exit', 'GET /api/failover/events', 'POST /api/system/upgrade'];

test('load: the requests of the start-up in order, then the polls on their own timers', async () => {
  await withPage({ fixture }, {}, async ({ page, log, errors }) => {
    const api = log.filter((l) => l !== 'GET /');
    assert.deepEqual(api.slice(0, 8), [
      'GET /api/system/theme', 'GET /api/status', 'GET /api/proxies/list', 'GET /api/processes?node=local-windows',
      'GET /api/flows', 'GET /api/traffic/stats', 'GET /api/system/info', 'GET /api/system/check_update'
    ]);
    // Each second request follows its first one's reply.
    assert.ok(api.indexOf('GET /api/failover/settings') > api.indexOf('GET /api/proxies/list'));
    assert.ok(api.indexOf('GET /api/system/autostart') > api.indexOf('GET /api/system/info'));
    assert.equal(api.length, 10);

    await page.clock.runFor(6000);
    await settle(page);
    assert.equal(requests(log, 'GET /api/status'), 5);
    assert.equal(requests(log, 'GET /api/traffic/stats'), 3);
    assert.equal(requests(log, 'GET /api/flows'), 1, 'flows only once until their tab shows');
    for (const never of NEVER) assert.equal(requests(log, never), 0, never);
    assert.deepEqual(errors, []);

    // What the status poll shows.
    assert.equal(await page.textContent('#footer-active-proxy'), 'local-socks (127.0.0.1:10808)');
    assert.equal(await page.textContent('#header-quick-label'), '127.0.0.1:10808');
    assert.match(await page.textContent('#header-version-badge'), /^v\d/);
    assert.equal(await page.textContent('#footer-wintun-status'), '待机');
    assert.match(await page.textContent('#speed-down'), /^↓ \d/);
  });
});

test('the update dot of the about dialog shows until a check says otherwise', async () => {
  await withPage({}, { goto: false }, async ({ page, host, log }) => {
    // The check never answers: the markup's own state stays.
    await page.route('**/api/system/check_update', () => {});
    await page.goto(host.url);
    await waitFor(() => requests(log, 'GET /api/system/autostart') === 1, 'the start-up');
    assert.equal(await page.isVisible('#update-tab-dot', { strict: false }), false, 'inside the closed dialog');
    assert.equal(await page.$eval('#update-tab-dot', (e) => e.classList.contains('hidden')), false);
    assert.equal(await page.$eval('#header-update-dot', (e) => e.classList.contains('hidden')), true);
    assert.equal(await page.$eval('#btn-upgrade-action', (e) => e.classList.contains('hidden')), true);
  });
});

test('every class that the page draws has a style rule', async () => {
  const rich = {
    processes: [
      { name: 'chrome.exe', path: 'C:\\chrome.exe', pid: 1 }, { name: 'Code.exe', path: '', pid: 2 },
      { name: 'wt.exe', path: 'C:\\wt.exe', pid: 3 }, { name: 'docker.exe', path: 'C:\\docker.exe', pid: 4 },
      { name: 'WeChat.exe', path: 'C:\\WeChat.exe', pid: 5 }, { name: 'steam.exe', path: 'C:\\steam.exe', pid: 6 },
      { name: 'ollama.exe', path: 'C:\\ollama.exe', pid: 7 }, { name: 'notepad.exe', path: 'C:\\notepad.exe', pid: 8 }
    ],
    connections: [
      { process: { name: 'msedge.exe', path: 'C:\\msedge.exe', pid: 9 }, local: '10.0.0.5:50000', remote: '203.0.113.7:443' },
      { process: { name: 'notepad.exe', path: 'C:\\notepad.exe', pid: 8 }, local: '10.0.0.5:50001', remote: '203.0.113.8:80' }
    ]
  };
  await withPage({ fixture: rich }, {}, async ({ page }) => {
    const classesWithoutRule = () => page.evaluate(() => {
      const defined = new Set();
      const walk = (rules) => {
        for (const r of rules) {
          if (r.selectorText) {
            for (const m of r.selectorText.matchAll(/\.((?:\\.|[\w-])+)/g)) defined.add(m[1].replace(/\\(.)/g, '$1'));
          }
          if (r.cssRules) walk(r.cssRules);
        }
      };
      for (const sheet of document.styleSheets) walk(sheet.cssRules);
      const missing = new Set();
      for (const el of document.querySelectorAll('[class]')) {
        for (const c of (el.getAttribute('class') || '').split(/\s+/)) {
          if (c && c !== 'dark' && c !== 'light' && !defined.has(c)) missing.add(c);
        }
      }
      return [...missing];
    });
    const seen = new Set();
    const collect = async () => { for (const c of await classesWithoutRule()) seen.add(c); };

    await collect();
    await page.evaluate(() => {
      showToast('ok'); showToast('bad', 'error'); showToast('note', 'info');
      document.getElementById('drag-drop-overlay').classList.remove('hidden');
      document.getElementById('failover-alert-box').classList.remove('hidden');
      toggleProxyMenu();
      openPresetsModal(); openAddAppModal(); openProxyModal();
      renderFlows([
        { process: 'a.exe', pid: 1, local_addr: 'l', remote_addr: 'r', domain: '', protocol: 'TCP', rule_name: 'R', outbound: 'local-socks' },
        { process: 'b.exe', pid: 2, local_addr: 'l', remote_addr: 'r', domain: '', protocol: 'TCP', rule_name: 'R', outbound: 'direct' }
      ]);
    });
    await collect();
    for (const tab of ['traffic', 'proxies']) {
      await page.evaluate((t) => switchTab(t), tab);
      await settle(page);
      await collect();
    }
    await page.evaluate(() => {
      updateHeaderProxyMenu();
      setAutostartBadge(true);
      setUpdateStatus(true, 't', 'd');
      document.getElementById('btn-upgrade-action').classList.remove('hidden');
      triggerUpgradeAction();
      openAboutModal('update');
      openDiagnosticWizard();
    });
    await collect();
    await waitFor(() => page.$('#diag-checklist-container [data-role="diagnosis"]'), 'diagnosis rows');
    await page.evaluate(() => renderFlows([]));
    await collect();
    assert.deepEqual([...seen], []);
  });
});
