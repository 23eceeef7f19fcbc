// The applications view against the real routes: names shown as text,
// assignments, presets, the add dialog and dropped files.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  useBrowser, withPage, requests, settle, toasts, waitForToast, postedBodies, waitFor, yamlConfig, closedPort, clearToasts
} = require('./harness');

useBrowser();

const HOSTILE = '<img src=x onerror="window.__xss=1">.exe';
const HOSTILE_PATH = 'C:\\<script>window.__xss=2</script>\\a.exe';
const QUOTES = 'it\'s "q".exe';
const RULE_APP = '<b>bold</b>.exe';

async function hostOptions(processes) {
  const port = await closedPort();
  return {
    fixture: { processes },
    files: {
      'config.yaml': yamlConfig(
        [{ tag: 'local-socks', type: 'Socks5', server: '127.0.0.1', port }, { tag: 'direct', type: 'Direct' }],
        [{ name: 'Rule <i>x</i>', applications: [RULE_APP], outbound: 'local-socks' }, { name: 'Default', outbound: 'direct' }])
    }
  };
}

const proc = (name, pid) => ({ name, path: 'C:\\' + name, pid });
const rows = (page) => page.$$eval('#process-list-container [data-role="process"]', (els) => els.map((e) => ({
  name: e.querySelector('[data-role="name"]').textContent,
  path: e.querySelector('[data-role="path"]').textContent,
  proxied: e.classList.contains('row-proxied')
})));
const row = async (page, name) => (await rows(page)).find((r) => r.name === name);
const rowButton = (page, name, text) => page.locator('#process-list-container [data-role="process"]')
  .filter({ has: page.locator('[data-role="name"]', { hasText: name }) }).getByRole('button', { name: text, exact: true });

test('names, paths and rule entries are shown as text', async () => {
  const opts = await hostOptions([
    { name: HOSTILE, path: HOSTILE_PATH, pid: 7 },
    { name: QUOTES, path: '', pid: 8 }
  ]);
  await withPage(opts, {}, async ({ page, errors }) => {
    assert.deepEqual(await rows(page), [
      { name: HOSTILE, path: HOSTILE_PATH, proxied: false },
      { name: QUOTES, path: '系统常驻应用', proxied: false },
      { name: RULE_APP, path: '<离线预设规则>', proxied: true }
    ]);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.$$eval('#process-list-container img, #process-list-container script, #process-list-container b', (e) => e.length), 0);
    assert.equal(await page.$eval('#process-list-container [data-role="path"]', (e) => e.title), HOSTILE_PATH);
    assert.deepEqual(errors, []);
  });
});

test('an assignment posts the name as sent, shows at once and reloads 300 ms later', async () => {
  const opts = await hostOptions([{ name: HOSTILE, path: HOSTILE_PATH, pid: 7 }, { name: 'notepad.exe', path: 'C:\\n.exe', pid: 9 }]);
  await withPage(opts, {}, async ({ page, host, log }) => {
    const sent = postedBodies(page, '/api/rules/assign');
    const loads = requests(log, 'GET /api/processes');
    await rowButton(page, HOSTILE, '代理').click();
    await waitForToast(page, '已更新 1 个应用的分流策略为【local-socks】。', 'success');
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ apps: [HOSTILE], outbound: 'local-socks' }]);
    assert.equal((await row(page, HOSTILE)).proxied, true, 'before the server is asked again');
    assert.equal(await page.textContent('#nav-proxy-count'), '2');
    assert.equal(requests(log, 'GET /api/processes'), loads);
    await page.clock.runFor(300);
    await waitFor(() => requests(log, 'GET /api/processes') === loads + 1, 'the refresh');
    await settle(page);
    assert.equal((await row(page, HOSTILE)).proxied, true, 'the server agrees');
    assert.ok(host.read('config.yaml').includes('window.__xss=1'));
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    await rowButton(page, HOSTILE, '直连').click();
    await waitForToast(page, '已更新 1 个应用的分流策略为【全局默认】。');
    assert.deepEqual(JSON.parse(sent[1]), { apps: [HOSTILE], outbound: 'default' });
    assert.equal((await row(page, HOSTILE)).proxied, false);
  });
});

test('assigning an "edge" name marks every listed edge process until the server answers', async () => {
  const opts = await hostOptions([
    { name: 'msedge.exe', path: 'C:\\msedge.exe', pid: 1 },
    { name: 'MicrosoftEdgeUpdate.exe', path: 'C:\\u.exe', pid: 2 },
    { name: 'notepad.exe', path: 'C:\\n.exe', pid: 3 }
  ]);
  await withPage(opts, {}, async ({ page }) => {
    await rowButton(page, 'msedge.exe', '代理').click();
    await waitForToast(page, '已更新 1 个应用的分流策略为【local-socks】。');
    assert.deepEqual((await rows(page)).filter((r) => r.proxied).map((r) => r.name).sort(),
      [RULE_APP, 'MicrosoftEdgeUpdate.exe', 'msedge.exe'].sort());
    await page.clock.runFor(300);
    await waitFor(async () => !(await row(page, 'MicrosoftEdgeUpdate.exe')).proxied, "the server's view");
    assert.equal((await row(page, 'msedge.exe')).proxied, true);
  });
});

test('a failed assignment says so once, changes nothing and reloads nothing', async () => {
  const opts = await hostOptions([{ name: 'notepad.exe', path: 'C:\\n.exe', pid: 3 }]);
  const failures = [
    { reply: (r) => r.fulfill({ status: 500, body: '' }), toast: '指派失败: HTTP 500' },
    { reply: (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html>' }), toast: /^请求分流服务异常: / },
    { reply: (r) => r.abort('connectionrefused'), toast: /^请求分流服务异常: / }
  ];
  await withPage(opts, {}, async ({ page, log }) => {
    for (const f of failures) {
      await page.unrouteAll();
      await page.route('**/api/rules/assign', f.reply);
      await clearToasts(page);
      await assignFails(page, log, f.toast);
    }
  });
});

// A click on "代理" of notepad.exe that fails: one error toast (`toast`, a
// text or a pattern), the row not proxied, and no reload of the list.
async function assignFails(page, log, toast) {
  const loads = requests(log, 'GET /api/processes');
  await rowButton(page, 'notepad.exe', '代理').click();
  await waitFor(async () => (await toasts(page)).length > 0, 'a toast');
  await settle(page);
  const shown = await toasts(page);
  assert.equal(shown.length, 1, JSON.stringify(shown));
  assert.equal(shown[0].type, 'error');
  if (typeof toast === 'string') assert.equal(shown[0].text, toast);
  else assert.match(shown[0].text, toast);
  assert.equal((await row(page, 'notepad.exe')).proxied, false);
  await page.clock.runFor(400);
  await settle(page);
  assert.equal(requests(log, 'GET /api/processes'), loads);
}

// A change the server refuses is a failure: another user than the
// service's (403 with the reason), or a config.yaml edited by hand into
// something that does not read (the refusal in the reply's body).
test('a refused assignment is shown as a failure and leaves the row as it was', async () => {
  const cases = [
    { fixture: { requester_uid: 65534 }, toast: /^指派失败: HTTP 403: 只有运行 Corvanta 服务的账户或 config\.yaml 的所有者/ },
    { broken: 'rules: [\n', toast: /已在外部被修改且无法加载，本次更改未执行/ }
  ];
  for (const c of cases) {
    const opts = await hostOptions([{ name: 'notepad.exe', path: 'C:\\n.exe', pid: 3 }]);
    Object.assign(opts.fixture, c.fixture || {});
    await withPage(opts, {}, async ({ page, host, log }) => {
      if (c.broken) fs.writeFileSync(path.join(host.dir, 'config.yaml'), c.broken);
      const before = host.read('config.yaml');
      // Passed on to the server; the browser's report of a 403 is expected.
      await page.route('**/api/rules/assign', (r) => r.continue());
      await assignFails(page, log, c.toast);
      assert.equal(await page.textContent('#nav-proxy-count'), '1');
      assert.equal(host.read('config.yaml'), before);
    });
  }
});

async function dropFiles(page, names) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const n of list) dt.items.add(new File(['x'], n));
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, names);
}

test('dropping files: programs and shortcuts are assigned to the proxy, other files ignored', async () => {
  const opts = await hostOptions([]);
  await withPage(opts, {}, async ({ page, host }) => {
    const sent = postedBodies(page, '/api/rules/assign');
    // The overlay follows the nesting of drag-enter and drag-leave.
    await page.evaluate(() => {
      const fire = (type) => window.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true }));
      fire('dragenter'); fire('dragenter'); fire('dragleave');
    });
    assert.equal(await page.isVisible('#drag-drop-overlay'), true);
    await page.evaluate(() => window.dispatchEvent(new DragEvent('dragleave', { bubbles: true, cancelable: true })));
    assert.equal(await page.isVisible('#drag-drop-overlay'), false);

    await dropFiles(page, ['notes.txt', 'picture.png']);
    await waitForToast(page, '未检测到可执行程序，请拖入 .exe 文件或 .lnk 快捷方式', 'info');
    assert.deepEqual(sent, []);

    await page.click('#tab-btn-traffic');
    await dropFiles(page, ['Steam.lnk', 'steam.EXE', 'notes.txt', 'Steam.lnk']);
    await waitForToast(page, '已将【Steam.exe, steam.EXE】纳入代理出站规则。', 'success');
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ apps: ['Steam.exe', 'steam.EXE'], outbound: 'local-socks' }]);
    assert.equal(await page.inputValue('#proc-search'), 'Steam.exe');
    assert.equal(await page.evaluate(() => currentActiveTab), 'apps');
    assert.ok(host.read('config.yaml').includes('Steam.exe'));

    // A refused assignment is not announced as done.
    await page.route('**/api/rules/assign', (r) => r.fulfill({ status: 503, body: '' }));
    await clearToasts(page);
    await dropFiles(page, ['Telegram.exe']);
    await waitForToast(page, '指派失败: HTTP 503', 'error');
    await settle(page);
    assert.deepEqual((await toasts(page)).map((t) => t.text), ['指派失败: HTTP 503']);
  });
});

test('add-application dialog: an empty name stays, a name is assigned and the list reloads', async () => {
  const opts = await hostOptions([]);
  await withPage(opts, {}, async ({ page, log }) => {
    const sent = postedBodies(page, '/api/rules/assign');
    await page.getByRole('button', { name: '添加规则' }).click();
    await page.clock.runFor(50);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'manual-app-name');
    await page.fill('#manual-app-name', '   ');
    await page.getByRole('button', { name: '保存并应用规则' }).click();
    await waitForToast(page, '请输入可执行程序名称 (例如 telegram.exe)。', 'error');
    assert.equal(await page.isVisible('#add-app-modal'), true);
    assert.deepEqual(sent, []);

    const loads = requests(log, 'GET /api/processes');
    await page.fill('#manual-app-name', '  *steam*  ');
    await page.selectOption('#manual-app-outbound', 'default');
    await page.getByRole('button', { name: '保存并应用规则' }).click();
    await waitFor(() => requests(log, 'GET /api/processes') === loads + 1, 'the reload after the dialog');
    assert.equal(await page.isVisible('#add-app-modal'), false);
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ apps: ['*steam*'], outbound: 'default' }]);

    // Opening again clears the name and keeps the outbound.
    await page.evaluate(() => openAddAppModal());
    assert.equal(await page.inputValue('#manual-app-name'), '');
    assert.equal(await page.inputValue('#manual-app-outbound'), 'default');
  });
});

test('presets: apply and clear post the id and action; an unknown id keeps the dialog', async () => {
  const opts = await hostOptions([{ name: 'Code.exe', path: 'C:\\Code.exe', pid: 5 }]);
  await withPage(opts, {}, async ({ page, host, log }) => {
    const sent = postedBodies(page, '/api/rules/preset');
    await page.getByRole('button', { name: '规则预设' }).click();
    const statusBefore = requests(log, 'GET /api/status');
    const card = page.locator('#presets-list > div').filter({ hasText: '开发与构建环境' });
    await card.getByRole('button', { name: '应用预设' }).click();
    await waitForToast(page, '已成功应用【开发与构建环境】分流预设方案', 'success');
    await settle(page);
    assert.equal(await page.isVisible('#presets-modal'), false);
    assert.equal(requests(log, 'GET /api/status'), statusBefore + 1);
    assert.equal((await row(page, 'Code.exe')).proxied, true);
    assert.ok(host.read('config.yaml').includes('Antigravity.exe'));

    await page.getByRole('button', { name: '规则预设' }).click();
    await card.getByRole('button', { name: '清除规则' }).click();
    await waitForToast(page, '已清除【开发与构建环境】预设规则，相关应用已恢复默认直连');
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [
      { preset_id: 'ai_dev', action: 'apply' }, { preset_id: 'ai_dev', action: 'clear' }]);

    await page.evaluate(() => { openPresetsModal(); applyPreset('AI_DEV'); });
    await waitForToast(page, '未知预设模板 ID', 'error');
    assert.equal(await page.isVisible('#presets-modal'), true);
  });
});

// A program whose rule blocks it is neither proxied nor direct: shown
// blocked and counted apart. A proxied one names the node that carries it:
// "local-socks" stands for the first proxy outbound, here "backup".
test('blocked programs are shown and counted apart; proxied ones name their real outbound', async () => {
  const port = await closedPort();
  const opts = {
    fixture: { processes: [proc('game.exe', 1), proc('chrome.exe', 2), proc('notepad.exe', 3)] },
    files: {
      'config.yaml': yamlConfig(
        [{ tag: 'direct', type: 'Direct' }, { tag: 'backup', type: 'Socks5', server: '127.0.0.1', port },
          { tag: 'main', type: 'Socks5', server: '127.0.0.1', port }, { tag: 'block', type: 'Block' }],
        [{ name: '拦截游戏', applications: ['game.exe', 'ghost.exe'], outbound: 'block' },
          { name: '浏览器', applications: ['chrome.exe'], outbound: 'local-socks' },
          { name: 'Default', outbound: 'direct' }])
    }
  };
  const cards = (page) => page.$$eval('#process-list-container [data-role="process"]', (els) => els.map((e) => ({
    name: e.querySelector('[data-role="name"]').textContent,
    look: e.classList.contains('row-blocked') ? 'blocked' : e.classList.contains('row-proxied') ? 'proxied' : 'direct',
    badge: (e.querySelector('[data-role="blocked"], [data-role="real-outbound"]') || { textContent: '' }).textContent,
    selected: [...e.querySelectorAll('.seg-proxy-on, .seg-direct-on')].map((b) => b.textContent).join()
  })));
  await withPage(opts, {}, async ({ page }) => {
    const count = (id) => page.textContent('#' + id);
    assert.deepEqual(await cards(page), [
      { name: 'chrome.exe', look: 'proxied', badge: 'backup', selected: '代理' },
      { name: 'game.exe', look: 'blocked', badge: '已拦截', selected: '' },
      { name: 'notepad.exe', look: 'direct', badge: '', selected: '直连' },
      { name: 'ghost.exe', look: 'blocked', badge: '已拦截', selected: '' }
    ]);
    const counts = {};
    for (const id of ['badge-count-all', 'badge-count-proxy', 'badge-count-default', 'badge-count-block', 'nav-proxy-count'])
      counts[id] = await count(id);
    assert.deepEqual(counts, {
      'badge-count-all': '4', 'badge-count-proxy': '1', 'badge-count-default': '1', 'badge-count-block': '2', 'nav-proxy-count': '1'
    });
    for (const [filter, names] of [['proxy', ['chrome.exe']], ['default', ['notepad.exe']], ['block', ['game.exe', 'ghost.exe']]]) {
      await page.click('#filter-btn-' + filter);
      assert.deepEqual((await cards(page)).map((c) => c.name), names, filter);
    }
    await page.click('#filter-btn-all');

    // Sent to the proxy, it is proxied at once and blocked no more.
    await rowButton(page, 'game.exe', '代理').click();
    await waitForToast(page, '已更新 1 个应用的分流策略为【local-socks】。');
    const game = async () => (await cards(page)).find((c) => c.name === 'game.exe');
    assert.equal((await game()).look, 'proxied');
    assert.equal(await count('badge-count-block'), '1');
    await page.clock.runFor(300);
    await waitFor(async () => (await game()).badge === 'backup', "the server's view");
    assert.equal(await count('badge-count-proxy'), '2');
  });
});

test('filters, hidden services and an empty list', async () => {
  const port = await closedPort();
  const opts = {
    fixture: { processes: [{ name: 'svchost.exe', path: 'C:\\svchost.exe', pid: 1 }, { name: 'a.exe', path: 'C:\\a.exe', pid: 2 }] },
    files: { 'config.yaml': yamlConfig([{ tag: 'local-socks', type: 'Socks5', server: '127.0.0.1', port }], []) }
  };
  await withPage(opts, {}, async ({ page, host }) => {
    const names = async () => (await rows(page)).map((r) => r.name);
    assert.deepEqual(await names(), ['a.exe']);
    await page.uncheck('#toggle-hide-system');
    assert.deepEqual(await names(), ['a.exe', 'svchost.exe']);
    await page.check('#toggle-hide-system');
    await page.fill('#proc-search', 'svc');
    assert.deepEqual(await names(), ['svchost.exe']);
    await page.fill('#proc-search', '');
    await page.click('#filter-btn-proxy');
    assert.equal(await page.textContent('#process-list-container'), '当前筛选视图下暂无应用。');
    assert.equal(await page.$eval('#filter-btn-proxy', (e) => e.classList.contains('filter-active')), true);
    assert.equal(await page.isVisible('#filter-btn-block'), false, 'nothing is blocked');

    host.setFixture({ processes: [] });
    await page.click('#filter-btn-all');
    await page.click('#btn-refresh-procs');
    await waitFor(async () => (await page.textContent('#badge-count-all')) === '0', 'the empty list');
    assert.equal(await page.textContent('#process-list-container'), '当前筛选视图下暂无应用。');
    for (const id of ['badge-count-all', 'badge-count-proxy', 'badge-count-default', 'nav-proxy-count']) {
      assert.equal(await page.textContent('#' + id), '0', id);
    }
  });
});
