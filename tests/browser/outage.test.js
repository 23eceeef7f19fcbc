// A server that stops answering, answers with errors or with something
// other than JSON: polls stay silent and keep the last values, user actions
// say what went wrong, and the page recovers by itself.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, withPage, requests, settle, toasts, waitFor } = require('./harness');

useBrowser();

const frame = (page) => page.evaluate(() => ['footer-active-proxy', 'header-quick-label', 'speed-down', 'speed-up',
  'header-version-badge', 'footer-wintun-status', 'stat-proxy-total'].map((id) => document.getElementById(id).textContent));

const status = (extra) => JSON.stringify({
  running: true, wintun_active: false, engine_running: false, version: '2.0.0', active_proxy: '192.0.2.9:1080',
  active_tag: 'back', speed_down: '9 KB/s', speed_up: '1 KB/s', rules_count: 1, active_flows_count: 0,
  system_proxy_enabled: false, ...extra
});

test('outage: polls go on silently and keep the last values; the page recovers on its own', async () => {
  const fixture = { processes: [{ name: 'a.exe', path: 'C:\\a.exe', pid: 1 }] };
  await withPage({ fixture }, {}, async ({ page, log }) => {
    await page.click('#tab-btn-traffic');
    await settle(page);
    const before = await frame(page);
    const listed = (await page.$$('#process-list-container [data-role="process"]')).length;
    const polls = () => ['GET /api/status', 'GET /api/traffic/stats', 'GET /api/flows'].map((r) => requests(log, r));
    const start = polls();

    await page.route('**/api/**', (r) => r.abort('connectionrefused'));
    await page.clock.runFor(6000);
    await settle(page);
    const during = polls();
    assert.deepEqual(during.map((n, i) => n - start[i]), [4, 2, 3], 'every timer kept going');
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(await frame(page), before);
    assert.equal((await page.$$('#traffic-list-container [data-role="flow"]')).length, 0);

    // An action the user starts does report.
    await page.click('#tab-btn-apps');
    await waitFor(async () => (await toasts(page)).some((t) => t.type === 'error' && t.text.startsWith('请求应用服务失败: ')), 'the list failure');
    assert.equal(await page.textContent('#refresh-proc-text'), '刷新');
    assert.equal(await page.isEnabled('#btn-refresh-procs'), true);
    assert.equal((await page.$$('#process-list-container [data-role="process"]')).length, listed, 'the last list stays');

    // Back, and answering something new: the next polls show it.
    await page.unrouteAll();
    await page.route('**/api/status', (r) => r.fulfill({ contentType: 'application/json', body: status({ engine_running: true }) }));
    await page.clock.runFor(1500);
    await settle(page);
    const after = await frame(page);
    assert.deepEqual(after.slice(0, 6), ['back (192.0.2.9:1080)', '192.0.2.9:1080', '↓ 9 KB/s', '↑ 1 KB/s', 'v2.0.0', '兼容模式']);
  });
});

test('a 2xx reply that is not JSON counts as a failure; other statuses as refusals', async () => {
  await withPage({}, { goto: false }, async ({ page, host }) => {
    await page.route('**/api/processes*', (r) => r.fulfill({ status: 500, body: '' }));
    await page.route('**/api/flows', (r) => r.fulfill({ status: 500, body: '' }));
    await page.goto(host.url);
    await settle(page);
    // The process list reports even at load; the connections never do.
    assert.deepEqual(await toasts(page), [{ type: 'error', text: '获取应用列表异常: HTTP 500' }]);

    const before = await frame(page);
    await page.route('**/api/status', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html>ok</html>' }));
    await page.route('**/api/traffic/stats', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"proxy_total":' }));
    await page.clock.runFor(3000);
    await settle(page);
    assert.deepEqual(await frame(page), before);

    await page.unroute('**/api/processes*');
    await page.route('**/api/processes*', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }));
    await page.click('#btn-refresh-procs');
    await waitFor(async () => (await toasts(page)).some((t) => t.text.startsWith('请求应用服务失败: ')), 'the non-JSON failure');

    // Status texts: missing speeds keep theirs; the adapter word follows the flags.
    await page.unroute('**/api/status');
    await page.route('**/api/status', (r) => r.fulfill({ contentType: 'application/json', body: status({ speed_down: '', speed_up: 5, wintun_active: true }) }));
    await page.clock.runFor(1500);
    await settle(page);
    const now = await frame(page);
    assert.deepEqual(now.slice(2, 4), before.slice(2, 4));
    assert.equal(now[5], '正常');
    assert.equal(await page.$eval('#footer-wintun-dot', (e) => e.className), 'w-2 h-2 rounded-full bg-green-500 animate-pulse');
  });
});
