// The connections view against the real flow and statistics routes.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  useBrowser, withPage, requests, settle, toasts, waitForToast, postedBodies, waitFor, yamlConfig, closedPort, clearToasts
} = require('./harness');

useBrowser();

const HOSTILE = '<svg onload="window.__xss=3">.exe';
const proc = (name, pid) => ({ name, path: 'C:\\' + pid + '.exe', pid });

async function hostOptions() {
  const port = await closedPort();
  return {
    fixture: {
      fake_ip_domains: ['www.example.com'],
      connections: [
        { process: proc('chrome.exe', 10), local: '10.0.0.5:50001', remote: '198.18.0.2:443' },
        { process: proc(HOSTILE, 11), local: '10.0.0.5:50002', remote: '198.18.200.200:443' },
        { process: proc('blocked.exe', 12), local: '10.0.0.5:50003', remote: '203.0.113.9:80' },
        { process: proc('notepad.exe', 13), local: '10.0.0.5:50004', remote: '203.0.113.10:443' }
      ]
    },
    files: {
      'config.yaml': yamlConfig(
        [{ tag: 'local-socks', type: 'Socks5', server: '127.0.0.1', port }, { tag: 'direct', type: 'Direct' }, { tag: 'block', type: 'Block' }],
        [
          { name: 'Browsers <via> proxy', applications: ['chrome.exe'], outbound: 'local-socks' },
          { name: 'Blocked', applications: ['blocked.exe'], outbound: 'block' },
          { name: 'Default', outbound: 'direct' }
        ])
    }
  };
}

const flowRows = (page) => page.$$eval('#traffic-list-container [data-role="flow"]', (els) => els.map((e) => ({
  process: e.querySelector('[data-role="process"]').textContent,
  target: e.querySelector('[data-role="target"]').textContent,
  title: e.querySelector('[data-role="target"]').title,
  rule: e.querySelector('[data-role="rule"]').textContent,
  pill: e.querySelector('[data-role="outbound"] span').textContent
})));
const counts = (page) => page.evaluate(() => ['stat-flow-total', 'stat-flow-proxy', 'stat-flow-direct', 'stat-proxy-total', 'stat-direct-total']
  .map((id) => document.getElementById(id).textContent));
const flowRow = (page, name) => page.locator('#traffic-list-container [data-role="flow"]')
  .filter({ has: page.locator('[data-role="process"]', { hasText: name }) });

async function showTraffic(page) {
  await page.click('#tab-btn-traffic');
  await settle(page);
}

test('rows: shown target, names as text, and blocked connections counted as direct', async () => {
  const opts = await hostOptions();
  await withPage(opts, {}, async ({ page, host, errors }) => {
    assert.equal(host.fakeIps['www.example.com'], '198.18.0.2');
    await showTraffic(page);
    const byName = Object.fromEntries((await flowRows(page)).map((r) => [r.process, r]));
    assert.deepEqual(byName['chrome.exe'], {
      process: 'chrome.exe', target: 'www.example.com', title: '198.18.0.2:443 (www.example.com)',
      rule: 'Browsers <via> proxy', pill: 'local-socks'
    });
    // A fake address without a domain is shown as the address, never as a domain.
    assert.equal(byName[HOSTILE].target, '198.18.200.200:443');
    assert.equal(byName['blocked.exe'].pill, '直连');
    assert.equal(byName['notepad.exe'].pill, '直连');
    assert.deepEqual(await counts(page), ['4', '1', '3', '0 B', '0 B']);

    await flowRow(page, 'blocked.exe').hover();
    const offer = flowRow(page, 'blocked.exe').getByRole('button');
    assert.equal(await offer.textContent(), '+ 走代理');
    assert.equal(await offer.getAttribute('title'), '将【blocked.exe】快速纳管至主力代理出站');
    assert.equal(await flowRow(page, 'blocked.exe').locator('[data-role="outbound"] span').isVisible(), false);
    await flowRow(page, 'chrome.exe').hover();
    assert.equal(await flowRow(page, 'chrome.exe').getByRole('button').textContent(), '改直连');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(errors, []);
  });
});

// The rule's tag may be an alias ("local-socks" stands for the first proxy
// node) or a node that is gone: the outbound column names the node that
// carried the connection, with the rule's tag in its tooltip; one the
// service did not carry shows the rule's tag.
test('the outbound column names the outbound that carried the connection', async () => {
  const opts = await hostOptions();
  const flow = (id, process, outbound, real) => ({
    id, pid: id, process, path: '', local_addr: '10.0.0.5:' + (50100 + id), remote_addr: '203.0.113.' + id + ':443',
    domain: '203.0.113.' + id, rule_name: 'R' + id, outbound, protocol: 'TCP', state: 'ESTABLISHED',
    duration_secs: 1, upload_bytes: 0, download_bytes: 0, real_outbound: real
  });
  const flows = [flow(1, 'switched.exe', 'local-socks', 'backup'), flow(2, 'gone.exe', 'deleted-node', 'backup'),
    flow(3, 'uncaptured.exe', 'local-socks', null), flow(4, 'direct.exe', 'direct', 'direct')];
  await withPage(opts, { goto: false }, async ({ page, host }) => {
    await page.route('**/api/flows', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(flows) }));
    await page.goto(host.url);
    await showTraffic(page);
    const pills = await page.$$eval('#traffic-list-container [data-role="flow"]', (els) => els.map((e) => {
      const pill = e.querySelector('[data-role="outbound"] span');
      return [e.querySelector('[data-role="process"]').textContent, pill.textContent, pill.title];
    }));
    assert.deepEqual(pills, [
      ['switched.exe', 'backup', '规则出站: local-socks'],
      ['gone.exe', 'backup', '规则出站: deleted-node'],
      ['uncaptured.exe', 'local-socks', ''],
      ['direct.exe', '直连', '']
    ]);
    assert.deepEqual((await counts(page)).slice(0, 3), ['4', '3', '1']);
  });
});

test('the search narrows the rows and their counts, never the byte totals', async () => {
  const opts = await hostOptions();
  await withPage(opts, { goto: false }, async ({ page, host }) => {
    await page.route('**/api/traffic/stats', (r) => r.fulfill({ contentType: 'application/json', body: '{"proxy_total":"1.5 MB","direct_total":"3.0 KB"}' }));
    await page.goto(host.url);
    await showTraffic(page);
    assert.deepEqual(await counts(page), ['4', '1', '3', '1.5 MB', '3.0 KB']);
    const cases = [['CHROME', ['chrome.exe']], ['example.com', ['chrome.exe']], ['blocked', ['blocked.exe']],
      ['203.0.113', ['blocked.exe', 'notepad.exe']], ['default', ['notepad.exe', HOSTILE]], ['nothing here', []]];
    for (const [query, expected] of cases) {
      await page.fill('#traffic-search', query);
      const shown = (await flowRows(page)).map((r) => r.process);
      assert.deepEqual(shown.sort(), expected.slice().sort(), query);
      const [total, proxied, direct, proxyBytes, directBytes] = await counts(page);
      assert.equal(Number(total), expected.length, query);
      assert.equal(Number(proxied) + Number(direct), expected.length, query);
      assert.deepEqual([proxyBytes, directBytes], ['1.5 MB', '3.0 KB'], query);
    }
    assert.equal(await page.textContent('#traffic-list-container'), '暂无活跃网络会话系统正在通过 Wintun 核心驱动监听网络流量，当应用程序发起进出站通信时将实时捕获并展示于此。');
    // The search lasts across refreshes.
    await page.clock.runFor(2000);
    await settle(page);
    assert.deepEqual(await flowRows(page), []);
  });
});

test('a row moves its application, announces it only on success, and reloads 350 ms later', async () => {
  const opts = await hostOptions();
  await withPage(opts, {}, async ({ page, log, host }) => {
    const sent = postedBodies(page, '/api/rules/assign');
    await showTraffic(page);
    const flows = requests(log, 'GET /api/flows');
    await flowRow(page, 'notepad.exe').hover();
    await flowRow(page, 'notepad.exe').getByRole('button', { name: '+ 走代理' }).click();
    await waitForToast(page, '已将【notepad.exe】添加至代理出站规则。');
    assert.deepEqual((await toasts(page)).map((t) => t.text),
      ['已更新 1 个应用的分流策略为【local-socks】。', '已将【notepad.exe】添加至代理出站规则。']);
    assert.deepEqual(JSON.parse(sent[0]), { apps: ['notepad.exe'], outbound: 'local-socks' });
    assert.equal(requests(log, 'GET /api/flows'), flows);
    await page.clock.runFor(350);
    await waitFor(() => requests(log, 'GET /api/flows') > flows, 'the reload');
    await waitFor(async () => (await flowRows(page)).find((r) => r.process === 'notepad.exe').pill === 'local-socks', 'proxied row');
    assert.ok(host.read('config.yaml').includes('notepad.exe'));

    await clearToasts(page);
    await flowRow(page, 'notepad.exe').hover();
    await flowRow(page, 'notepad.exe').getByRole('button', { name: '改直连' }).click();
    await waitForToast(page, '已将【notepad.exe】恢复为直连路由。');
    assert.deepEqual(JSON.parse(sent[1]), { apps: ['notepad.exe'], outbound: 'default' });

    // Refused: the error alone, and still the reload.
    await page.route('**/api/rules/assign', (r) => r.fulfill({ status: 502, body: '' }));
    await clearToasts(page);
    const before = requests(log, 'GET /api/flows');
    await page.evaluate(() => assignFlowProcess('blocked.exe', 'local-socks'));
    await settle(page);
    assert.deepEqual(await toasts(page), [{ type: 'error', text: '指派失败: HTTP 502' }]);
    await page.clock.runFor(350);
    await waitFor(() => requests(log, 'GET /api/flows') > before, 'the reload after a failure');
    // An empty name does nothing.
    await page.evaluate(() => assignFlowProcess('', 'local-socks'));
    assert.equal(sent.length, 3);
  });
});

test('the refresh button: silent while the server is away, the count once it is back', async () => {
  const opts = await hostOptions();
  await withPage(opts, {}, async ({ page, host, errors }) => {
    await showTraffic(page);
    const refresh = page.locator('#tab-traffic').getByRole('button', { name: '刷新' });
    await page.route('**/api/flows', (r) => r.abort('connectionrefused'));
    await refresh.click();
    await settle(page);
    assert.deepEqual(await toasts(page), []);
    assert.equal((await flowRows(page)).length, 4, 'the last list stays');

    await page.unroute('**/api/flows');
    host.setFixture({ connections: [{ process: proc('a.exe', 1), local: '10.0.0.5:1', remote: '203.0.113.1:1' }] });
    await refresh.click();
    await waitForToast(page, '连接列表已刷新，当前活动连接: 1', 'success');
    errors.length = 0;

    host.setFixture({ connections: [] });
    await refresh.click();
    await waitForToast(page, '连接列表已刷新，当前活动连接: 0');
    assert.deepEqual((await counts(page)).slice(0, 3), ['0', '0', '0']);
    assert.match(await page.textContent('#traffic-list-container'), /^暂无活跃网络会话/);
  });
});
