// The exit-nodes view with real probes: a SOCKS5 stub that answers the
// greeting and a closed port, both on loopback.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  useBrowser, withPage, settle, toasts, waitForToast, postedBodies, waitFor, yamlConfig, closedPort, startSocksStub, clearToasts
} = require('./harness');

let socks;
let closed;
useBrowser();
before(async () => {
  socks = await startSocksStub();
  closed = await closedPort();
});
after(async () => {
  await socks.stop();
});

const HOSTILE_TAG = 'bk <img src=x onerror="window.__xss=4">';
const node = (tag, port) => ({ tag, type: 'Socks5', server: '127.0.0.1', port });
const settings = (enabled, strategy) => JSON.stringify({ enabled, auto_ping: true, check_interval_secs: 15, strategy, timeout_ms: 2000 });

const cards = (page) => page.$$eval('#proxy-list-container [data-role="node"]', (els) => els.map((e) => ({
  tag: e.querySelector('[data-role="tag"]').textContent,
  text: e.textContent
})));
const card = (page, tag) => page.locator('#proxy-list-container [data-role="node"]')
  .filter({ has: page.locator('[data-role="tag"]', { hasText: tag, exact: true }) });
const menu = (page) => page.$$eval('#proxy-dropdown-menu [data-role="menu-node"]',
  (els) => els.map((e) => [...e.querySelectorAll('span')].map((s) => s.textContent.trim())));

test('nodes: probes of all and of one, names as text, and the quick menu', async () => {
  const config = yamlConfig([node('primary', socks.port), node(HOSTILE_TAG, closed), { tag: 'direct', type: 'Direct' }]);
  await withPage({ files: { 'config.yaml': config } }, {}, async ({ page, host }) => {
    await page.click('#tab-btn-proxies');
    await settle(page);
    assert.deepEqual((await cards(page)).map((c) => c.tag), ['primary', HOSTILE_TAG]);
    assert.match((await cards(page))[0].text, /主力出站.*主力出站线路/);
    assert.match((await cards(page))[1].text, /备用容灾.*备用高可用线路/);
    assert.equal(await card(page, 'primary').getByRole('button', { name: '设为主力' }).count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    await page.click('#btn-test-all-proxies');
    await waitForToast(page, '全节点并发测速完成，网络链路正常', 'success');
    assert.equal(await page.textContent('#test-all-text'), '全节点测速');
    assert.equal(await page.isEnabled('#btn-test-all-proxies'), true);
    assert.match((await cards(page))[0].text, /\d+(\.\d+)?ms/);
    assert.match((await cards(page))[1].text, /超时 \/ 失联/);
    const entries = await menu(page);
    assert.equal(entries[0][0], `127.0.0.1:${socks.port} (primary)`);
    assert.match(entries[0][1], /^\d+(\.\d+)?ms$/);
    assert.deepEqual(entries[1], [`127.0.0.1:${closed} (${HOSTILE_TAG})`, '超时']);

    await clearToasts(page);
    await card(page, HOSTILE_TAG).getByRole('button', { name: '测速' }).click();
    await waitFor(async () => (await toasts(page)).length === 1, 'the probe toast');
    const [failed] = await toasts(page);
    assert.equal(failed.type, 'error');
    assert.match(failed.text, /^探测失败: 连接被拒绝: /);
    await card(page, 'primary').getByRole('button', { name: '测速' }).click();
    await waitFor(async () => (await toasts(page)).some((t) => /^代理节点【primary】测试正常，往返时延: [\d.]+ ms$/.test(t.text)), 'the success toast');

    // The quick menu makes another node the active one.
    await page.click('#header-quick-proxy-btn');
    await page.locator('#proxy-dropdown-menu [data-role="menu-node"]').nth(1).click();
    await waitForToast(page, `已切换主力出口为【${HOSTILE_TAG}】。`);
    assert.equal(await page.isVisible('#proxy-dropdown-menu'), false);
    assert.equal(await page.textContent('#header-quick-label'), `127.0.0.1:${closed}`);
    assert.equal(await page.textContent('#footer-active-proxy'), `${HOSTILE_TAG} (127.0.0.1:${closed})`);
    assert.match(host.read('config.yaml'), /outbounds:\n *- tag: "?bk /);

    // Its last entry opens the dialog for a new node on the nodes tab.
    await page.click('#tab-btn-apps');
    await page.click('#header-quick-proxy-btn');
    await page.getByRole('button', { name: '+ 配置自定义代理节点...' }).click();
    assert.equal(await page.isVisible('#tab-proxies'), true);
    assert.equal(await page.textContent('#modal-title'), '新增代理节点');
    assert.deepEqual([await page.inputValue('#modal-tag'), await page.inputValue('#modal-server'), await page.inputValue('#modal-port')],
      ['custom-node', '127.0.0.1', '10808']);
  });
});

test('failover: each control sends its one key, and a failed active node is replaced', async () => {
  const files = {
    'config.yaml': yamlConfig([node('dead', closed), node('alive', socks.port)]),
    'failover_settings.json': settings(false, 'priority_order')
  };
  await withPage({ files }, {}, async ({ page, host }) => {
    const sent = postedBodies(page, '/api/failover/settings');
    await page.click('#tab-btn-proxies');
    await settle(page);
    assert.equal(await page.isChecked('#failover-enable-toggle'), false);
    assert.equal(await page.inputValue('#failover-strategy-select'), 'priority_order');

    await page.click('#failover-enable-toggle');
    await waitForToast(page, '已启用故障自动容灾转移 (Failover) 保护');
    await page.selectOption('#failover-strategy-select', 'lowest_latency');
    await waitForToast(page, '已更新容灾选路策略为：自动优选最低时延');
    assert.deepEqual(sent, ['{"enabled":true}', '{"strategy":"lowest_latency"}']);
    const stored = JSON.parse(host.read('failover_settings.json'));
    assert.deepEqual([stored.enabled, stored.strategy, stored.check_interval_secs], [true, 'lowest_latency', 15]);

    await clearToasts(page);
    await page.click('#btn-test-all-proxies');
    await waitFor(async () => page.isVisible('#failover-alert-box'), 'the failover alert');
    const alert = await page.textContent('#failover-alert-msg');
    assert.match(alert, /^容灾转移已触发：主力节点【dead】响应超时，已自动无缝切换至高可用备用线路【alive】\(往返延迟 [\d.]+ ms\)$/);
    const shown = await toasts(page);
    assert.equal(shown.length, 1);
    assert.equal(shown[0].type, 'error');
    assert.match(shown[0].text, /^容灾转移：已切换至备用节点【alive】\([\d.]+ ms\)$/);
    assert.equal(await page.textContent('#header-quick-label'), `127.0.0.1:${socks.port}`);
    assert.equal(await page.textContent('#footer-active-proxy'), `alive (127.0.0.1:${socks.port})`);
    assert.match((await cards(page))[1].text, /主力出站/);

    await page.getByRole('button', { name: '✕ 关闭' }).click();
    assert.equal(await page.isVisible('#failover-alert-box'), false);
    await page.click('#failover-enable-toggle');
    await waitForToast(page, '已关闭自动容灾');
    assert.equal(sent[2], '{"enabled":false}');
  });
});

test('the node dialog: save, the server\'s refusal, a changed tag, probe, delete', async () => {
  const config = yamlConfig([node('primary', socks.port)]);
  await withPage({ files: { 'config.yaml': config } }, {}, async ({ page, host }) => {
    const saved = postedBodies(page, '/api/proxies/save');
    const deleted = postedBodies(page, '/api/proxies/delete');
    await page.click('#tab-btn-proxies');
    await settle(page);

    // Only one node: nothing is sent.
    await card(page, 'primary').getByRole('button', { name: '删除节点' }).click();
    await waitForToast(page, '至少需保留一个出站代理节点。', 'error');
    assert.deepEqual(deleted, []);

    await page.getByRole('button', { name: '新增出口节点' }).click();
    await page.fill('#modal-tag', '  n2 ');
    await page.selectOption('#modal-proto', 'HTTP');
    await page.fill('#modal-port', '7890');
    await page.getByRole('button', { name: '保存配置' }).click();
    await waitForToast(page, '代理节点【n2】(127.0.0.1:7890) 配置已保存。', 'success');
    assert.deepEqual(JSON.parse(saved[0]), { tag: 'n2', server: '127.0.0.1', port: 7890, protocol: 'HTTP' });
    assert.equal(await page.isVisible('#proxy-modal'), false);
    await waitFor(async () => (await cards(page)).length === 2, 'the reloaded list');
    assert.match((await cards(page))[1].text, /n2HTTP127\.0\.0\.1:7890备用容灾/);
    assert.match((await cards(page))[1].text, /未测速/);

    // The port's range is the server's to check.
    await card(page, 'n2').getByRole('button', { name: '编辑' }).click();
    assert.equal(await page.textContent('#modal-title'), '编辑节点: n2');
    assert.equal(await page.inputValue('#modal-proto'), 'HTTP');
    await page.fill('#modal-port', '70000');
    await page.getByRole('button', { name: '保存配置' }).click();
    await waitForToast(page, '请求格式错误', 'error');
    assert.equal(await page.isVisible('#proxy-modal'), true);
    await page.fill('#modal-server', '   ');
    await page.getByRole('button', { name: '保存配置' }).click();
    await waitForToast(page, '请输入有效的服务器地址与端口号。', 'error');
    assert.equal(saved.length, 2);

    // Probing from the dialog keeps it open.
    await page.fill('#modal-server', '127.0.0.1');
    await page.fill('#modal-port', String(socks.port));
    await page.selectOption('#modal-proto', 'SOCKS5');
    await page.getByRole('button', { name: '探测连接可用性' }).click();
    await waitFor(async () => (await toasts(page)).some((t) => /^握手成功，往返时延: [\d.]+ ms$/.test(t.text)), 'the probe toast');
    assert.equal(await page.isVisible('#proxy-modal'), true);

    // A changed tag saves a new node beside the edited one.
    await page.fill('#modal-tag', 'n3');
    await page.getByRole('button', { name: '保存配置' }).click();
    await waitForToast(page, `代理节点【n3】(127.0.0.1:${socks.port}) 配置已保存。`);
    await waitFor(async () => (await cards(page)).length === 3, 'three nodes');
    assert.deepEqual((await cards(page)).map((c) => c.tag), ['primary', 'n2', 'n3']);

    await card(page, 'n3').getByRole('button', { name: '删除节点' }).click();
    await waitForToast(page, '已删除节点【n3】。');
    assert.deepEqual(deleted, ['{"tag":"n3"}']);
    await waitFor(async () => (await cards(page)).length === 2, 'the list after the delete');
    assert.ok(!host.read('config.yaml').includes('n3'));
  });
});

test('an empty node list keeps the placeholder; refused and failed selections', async () => {
  await withPage({}, { goto: false }, async ({ page, host }) => {
    await page.route('**/api/proxies/list', (r) => r.fulfill({ contentType: 'application/json', body: '[]' }));
    await page.route('**/api/proxies/select', (r) => r.fulfill({ status: 500, body: '' }));
    await page.goto(host.url);
    await page.click('#tab-btn-proxies');
    await settle(page);
    assert.deepEqual((await cards(page)).map((c) => c.tag), ['local-socks']);
    assert.match((await cards(page))[0].text, /探测中\.\.\./);
    const deleted = postedBodies(page, '/api/proxies/delete');
    await card(page, 'local-socks').getByRole('button', { name: '删除节点' }).click();
    await waitForToast(page, '至少需保留一个出站代理节点。', 'error');
    assert.deepEqual(deleted, []);
    // The markup's menu until nodes arrive.
    assert.deepEqual(await menu(page), [['127.0.0.1:10808 (local-socks)', '--']]);

    await clearToasts(page);
    await page.evaluate(() => setActiveProxy('local-socks'));
    await waitForToast(page, '切换代理节点失败: HTTP 500', 'error');
    await page.unroute('**/api/proxies/select');
    await page.route('**/api/proxies/select', (r) => r.abort('connectionreset'));
    await page.evaluate(() => setActiveProxy('local-socks'));
    await waitFor(async () => (await toasts(page)).some((t) => t.type === 'error' && t.text.startsWith('切换代理节点异常: ')), 'the failure toast');
  });
});

// Another user than the service's may look and probe, but every change of
// the nodes is refused: each says so with the server's reason, and the view
// and the files stay as they were.
test('another user\'s node changes are refused and shown as failures; the view stays', async () => {
  const files = {
    'config.yaml': yamlConfig([node('primary', socks.port), node('backup', closed)]),
    'failover_settings.json': settings(true, 'priority_order')
  };
  await withPage({ files, fixture: { requester_uid: 65534 } }, {}, async ({ page, host }) => {
    // Passed on to the server; the browser's reports of the 403s are expected.
    await page.route('**/api/**', (r) => r.continue());
    await page.click('#tab-btn-proxies');
    await settle(page);
    const config = host.read('config.yaml');
    const refusal = async (what) => {
      await waitFor(async () => (await toasts(page)).length > 0, what);
      await settle(page);
      const shown = await toasts(page);
      assert.equal(shown.length, 1, JSON.stringify(shown));
      assert.equal(shown[0].type, 'error', what);
      assert.match(shown[0].text, /: HTTP 403: 只有运行 Corvanta 服务的账户或 config\.yaml 的所有者/, what);
      await clearToasts(page);
    };
    await clearToasts(page);
    await page.evaluate(() => setActiveProxy('backup'));
    await refusal('the selection');
    assert.match((await cards(page))[0].text, /主力出站/);
    await card(page, 'backup').getByRole('button', { name: '删除节点' }).click();
    await refusal('the delete');
    assert.deepEqual((await cards(page)).map((c) => c.tag), ['primary', 'backup']);
    await page.click('#failover-enable-toggle');
    await refusal('the failover switch');
    assert.equal(await page.isChecked('#failover-enable-toggle'), true);
    await page.selectOption('#failover-strategy-select', 'lowest_latency');
    await refusal('the strategy');
    assert.equal(await page.inputValue('#failover-strategy-select'), 'priority_order');
    await page.click('#btn-test-all-proxies');
    await refusal('the probe of all nodes');
    assert.equal(host.read('config.yaml'), config);
    assert.equal(host.read('failover_settings.json'), files['failover_settings.json']);
  });
});
