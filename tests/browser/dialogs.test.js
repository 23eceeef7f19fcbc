// The about dialog (system information, autostart, update and upgrade), the
// diagnosis wizard and the DNS flush.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  useBrowser, withPage, settle, toasts, waitForToast, postedBodies, waitFor, startManifestStub, clearToasts
} = require('./harness');

let manifest;
useBrowser();
before(async () => {
  manifest = await startManifestStub({});
});
after(async () => {
  await manifest.stop();
});

const NEWER = { latest_version: '9.9.9', release_date: '2027-01-01', release_notes: ['<b>新</b>功能', 7, '修复'], download_url: 'x' };
const hidden = (page, id) => page.$eval('#' + id, (e) => e.classList.contains('hidden'));
const changelog = (page) => page.$$eval('#update-changelog-list li', (els) => els.map((e) => e.textContent));

test('about: system information, the port the page came from, and the autostart switches', async () => {
  await withPage({}, {}, async ({ page, host }) => {
    const sent = postedBodies(page, '/api/system/autostart');
    await page.getByRole('button', { name: '关于', exact: true }).click();
    await settle(page);
    const version = await page.textContent('#about-info-version');
    assert.match(version, /^v\d+\.\d+\.\d+/);
    assert.equal(await page.textContent('#header-version-badge'), version);
    assert.equal(await page.textContent('#about-info-driver'), 'v0.14-WHQL');
    assert.equal(await page.textContent('#about-info-arch'), 'Windows x86_64');
    assert.equal(await page.textContent('#about-info-port'), `127.0.0.1:${host.port}`);
    assert.equal(await page.textContent('#autostart-status-badge'), '未开启开机自启');
    assert.equal(await page.isChecked('#pref-autostart-cb'), false);

    await page.click('#pref-autostart-cb');
    await waitFor(async () => (await page.textContent('#autostart-status-badge')) === '已开启开机自启 (托盘常驻)', 'the badge');
    assert.match((await toasts(page))[0].text, /^已成功开启/);
    assert.ok(fs.existsSync(path.join(host.dir, 'xdg/autostart/corvanta.desktop')));
    // Turning minimized off while autostart is on.
    await page.click('#pref-minimized-cb');
    await settle(page);
    assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ enabled: true, minimized: true }, { enabled: true, minimized: false }]);

    // A refusal turns back only the autostart switch.
    await page.route('**/api/system/autostart', (r) => (r.request().method() === 'POST'
      ? r.fulfill({ contentType: 'application/json', body: '{"message":"","success":false}' }) : r.continue()));
    await clearToasts(page);
    await page.click('#pref-minimized-cb');
    await waitForToast(page, '设置开机自启失败', 'error');
    assert.deepEqual(JSON.parse(sent[2]), { enabled: true, minimized: true });
    assert.equal(await page.isChecked('#pref-autostart-cb'), false);
    assert.equal(await page.isChecked('#pref-minimized-cb'), true);

    await page.unrouteAll();
    await page.route('**/api/system/autostart', (r) => r.abort('connectionreset'));
    await page.click('#pref-autostart-cb');
    await waitFor(async () => (await toasts(page)).some((t) => t.text.startsWith('请求开机自启服务异常: ')), 'the failure toast');
    assert.equal(await page.isChecked('#pref-autostart-cb'), false);
  });
});

test('update: a newer release shows itself at load, then on the update page; later checks can take it back', async () => {
  manifest.set(NEWER);
  await withPage({ updateUrl: manifest.url }, {}, async ({ page }) => {
    assert.equal(await hidden(page, 'header-update-dot'), false);
    assert.equal(await hidden(page, 'update-tab-dot'), false);
    assert.deepEqual(await toasts(page), [], 'no notice at load');
    await page.evaluate(() => openAboutModal('update'));
    await settle(page);
    const current = (await page.textContent('#about-info-version')).slice(1);
    assert.equal(await page.textContent('#update-status-title'), '发现新版本 v9.9.9');
    assert.equal(await page.textContent('#update-status-desc'), `当前: v${current} → 最新: v9.9.9 (2027-01-01)`);
    assert.equal(await page.textContent('#btn-upgrade-action'), '立即升级 v9.9.9');
    assert.equal(await page.isVisible('#btn-upgrade-action'), true);
    assert.equal(await page.textContent('#update-log-version'), 'v9.9.9 Release Notes');
    assert.deepEqual(await changelog(page), ['• <b>新</b>功能', '• 修复']);

    await page.click('#btn-check-update');
    await waitForToast(page, '发现新版本 v9.9.9', 'success');

    manifest.set({ latest_version: current, release_date: '2026-10-14' });
    await page.click('#btn-check-update');
    await waitForToast(page, '当前已是最新版本，无需升级');
    assert.equal(await page.textContent('#update-status-title'), '当前已是最新稳定版本');
    assert.equal(await page.textContent('#update-status-desc'), `当前版本: v${current} · 发布日期: 2026-10-14`);
    assert.equal(await hidden(page, 'header-update-dot'), true);
    assert.equal(await hidden(page, 'update-tab-dot'), true);
    assert.equal(await page.isVisible('#btn-upgrade-action'), false);
    assert.equal(await page.textContent('#update-log-version'), `v${current}`);
    assert.deepEqual(await changelog(page), [`• 当前已是最新稳定版本 (v${current})`]);

    // No notes in the reply: the lines shown before stay.
    await page.route('**/api/system/check_update', (r) => r.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ has_update: false, current_version: current, release_date: 'd', release_notes: [] }) }));
    await page.click('#btn-check-update');
    await settle(page);
    assert.deepEqual(await changelog(page), [`• 当前已是最新稳定版本 (v${current})`]);

    await page.unrouteAll();
    await page.route('**/api/system/check_update', (r) => r.abort('connectionrefused'));
    await clearToasts(page);
    await page.evaluate(() => checkOnlineUpdate(false));
    await settle(page);
    assert.deepEqual(await toasts(page), [], 'a failed check without notice says nothing');
    await page.click('#btn-check-update');
    await waitForToast(page, '检查更新异常，请检查网络连接', 'error');
    assert.equal((await page.textContent('#btn-check-update')).trim(), '检查更新');
    assert.equal(await page.isEnabled('#btn-check-update'), true);
  });
});

test('upgrade: the staged labels, a reply without a version, a cut connection, a refusal', async () => {
  manifest.set(NEWER);
  const cases = [
    { reply: (r) => r.fulfill({ contentType: 'application/json', body: '{"message":"","success":true}' }),
      toast: { type: 'success', text: '更新完成，Corvanta 正在重启至 v1.6.1...' }, label: '正在重启应用...', enabled: false, badge: 'v1.6.1' },
    { reply: (r) => r.abort('connectionreset'),
      toast: { type: 'success', text: '更新已完成，应用正在重启中...' }, label: '正在重启应用...', enabled: false },
    { reply: (r) => r.fulfill({ status: 500, body: '' }),
      toast: { type: 'error', text: '升级请求失败，请稍后重试' }, label: '立即升级', enabled: true },
    { reply: (r) => r.fulfill({ contentType: 'application/json',
      body: '{"message":"Corvanta 更新失败: 更新清单未提供 SHA-256 校验值，已拒绝安装","restarting":false,"success":false,"version":"1.6.1"}' }),
      toast: { type: 'error', text: 'Corvanta 更新失败: 更新清单未提供 SHA-256 校验值，已拒绝安装' }, label: '立即升级', enabled: true }
  ];
  for (const c of cases) {
    await withPage({ updateUrl: manifest.url }, {}, async ({ page, log }) => {
      // The real route would end the host: the page's request stops here.
      await page.route('**/api/system/upgrade', c.reply);
      await page.evaluate(() => openAboutModal('update'));
      await settle(page);
      await page.click('#btn-upgrade-action');
      assert.equal(await page.textContent('#btn-upgrade-action'), '正在下载更新...');
      assert.deepEqual(await toasts(page), [{ type: 'success', text: '正在下载最新版本更新...' }]);
      await page.clock.runFor(500);
      assert.equal(await page.textContent('#btn-upgrade-action'), '正在准备安装...');
      assert.equal(log.filter((l) => l === 'POST /api/system/upgrade').length, 0);
      await clearToasts(page);
      await page.clock.runFor(600);
      await settle(page);
      assert.equal(log.filter((l) => l === 'POST /api/system/upgrade').length, 1);
      assert.deepEqual(await toasts(page), [c.toast]);
      assert.equal(await page.textContent('#btn-upgrade-action'), c.label);
      assert.equal(await page.isEnabled('#btn-upgrade-action'), c.enabled);
      if (c.badge) {
        assert.equal(await page.textContent('#header-version-badge'), c.badge);
        assert.equal(await page.textContent('#about-info-version'), c.badge);
        assert.equal(await page.textContent('#update-status-title'), '已完成更新，正在重新启动应用...');
        assert.equal(await page.textContent('#update-status-desc'), '即将进入最新版本 v1.6.1');
      }
    });
  }
});

// Another user than the service's is refused the system's settings: the
// page says why, and the switch goes back.
test('another user\'s autostart and DNS flush are refused and shown as failures', async () => {
  await withPage({ fixture: { requester_uid: 65534 } }, {}, async ({ page, host }) => {
    // Passed on to the server; the browser's reports of the 403s are expected.
    await page.route('**/api/system/**', (r) => r.continue());
    const refused = /^(设置开机自启失败|刷新 DNS 接口异常): HTTP 403: 只有运行 Corvanta 服务的账户或 config\.yaml 的所有者/;
    await page.getByRole('button', { name: '关于', exact: true }).click();
    await settle(page);
    await clearToasts(page);
    await page.click('#pref-autostart-cb');
    await waitFor(async () => (await toasts(page)).some((t) => t.type === 'error' && refused.test(t.text)), 'the autostart refusal');
    assert.equal(await page.isChecked('#pref-autostart-cb'), false);
    assert.ok(!fs.existsSync(path.join(host.dir, 'xdg/autostart/corvanta.desktop')));
    await page.evaluate(() => closeAboutModal());
    await clearToasts(page);
    await page.click('#app-footer >> text=刷新 DNS 缓存');
    await waitFor(async () => (await toasts(page)).some((t) => t.type === 'error' && refused.test(t.text)), 'the DNS flush refusal');
    assert.deepEqual(host.toolRuns().filter((l) => l.startsWith('resolvectl')), []);
  });
});

test('diagnosis: the report as rows, the latency pill at 50 ms, failures keep the placeholder', async () => {
  await withPage({}, {}, async ({ page }) => {
    await page.getByRole('button', { name: '网络体检' }).click();
    await waitFor(async () => (await page.$$('#diag-checklist-container [data-role="diagnosis"]')).length === 5, 'five rows');
    assert.match(await page.textContent('#diag-score-val'), /^\d+$/);
    assert.equal(await page.textContent('#diag-score-title'), '检测到部分网络项目存在延迟或待就绪');
    assert.equal(await page.isEnabled('#diag-rerun-btn'), true);

    const report = {
      score: 100, title: '<i>t</i>', items: [
        { pass: true, name: 'a <b>', tag: 'x', detail: 'd', latency_ms: 50 },
        { pass: false, name: 'b', tag: 'y', detail: 'e', latency_ms: 49.9 },
        { pass: true, name: 'c', tag: 'z', detail: 'f' }
      ]
    };
    await page.route('**/api/system/diagnose', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(report) }));
    await page.click('#diag-rerun-btn');
    await settle(page);
    const rows = await page.$$eval('#diag-checklist-container [data-role="diagnosis"]', (els) => els.map((e) => {
      const pill = [...e.querySelectorAll('span')].find((s) => /ms$/.test(s.textContent));
      return { text: e.textContent, pill: pill ? pill.textContent + ' ' + (pill.className.includes('green') ? 'green' : 'amber') : null };
    }));
    assert.deepEqual(rows.map((r) => r.pill), ['50ms amber', '49.9ms green', null]);
    assert.deepEqual(rows.map((r) => r.text), ['✓a <b>xd50ms正常', '!bye49.9ms需排查', '✓czf正常']);
    assert.equal(await page.textContent('#diag-score-title'), '<i>t</i>');

    for (const [reply, toast] of [[(r) => r.fulfill({ status: 503, body: '' }), '网络体检接口异常: HTTP 503'],
      [(r) => r.abort('timedout'), '网络体检请求超时']]) {
      await page.unrouteAll();
      await page.route('**/api/system/diagnose', reply);
      await clearToasts(page);
      await page.click('#diag-rerun-btn');
      await waitForToast(page, toast, 'error');
      assert.equal(await page.textContent('#diag-score-val'), '--');
      assert.match(await page.textContent('#diag-checklist-container'), /正在并发嗅探/);
      assert.equal(await page.isEnabled('#diag-rerun-btn'), true);
    }
  });
});

test('DNS flush: both buttons animate the footer; success, the tool failing, and a refused request', async () => {
  await withPage({}, {}, async ({ page, host }) => {
    await page.click('#app-footer >> text=刷新 DNS 缓存');
    await waitForToast(page, 'Windows 本地 DNS 缓存与 Fake-IP 映射池已清空，DNS 解析链路已重置。', 'success');
    assert.deepEqual(host.toolRuns().filter((l) => l.startsWith('resolvectl')), ['resolvectl flush-caches']);

    host.failTool('resolvectl', 1);
    await page.click('#app-footer >> text=刷新 DNS 缓存');
    await waitForToast(page, 'Fake-IP 映射池已清空，但系统 ipconfig /flushdns 执行失败，请检查系统权限。', 'error');

    // From the wizard, held in flight: only the footer shows the work.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/system/flush_dns', async (r) => { await held; await r.fulfill({ status: 500, body: '' }); });
    await page.evaluate(() => openDiagnosticWizard());
    await page.getByRole('button', { name: '一键刷新 DNS 缓存' }).click();
    await waitFor(async () => (await page.textContent('#flush-dns-text')) === '正在刷新...', 'the footer label');
    assert.equal(await page.$eval('#flush-dns-icon', (e) => e.classList.contains('animate-spin')), true);
    assert.equal(await page.textContent('#diagnostic-modal .modal-footer button'), '一键刷新 DNS 缓存');
    release();
    await waitForToast(page, '刷新 DNS 接口异常: HTTP 500', 'error');
    assert.equal(await page.textContent('#flush-dns-text'), '刷新 DNS 缓存');
    assert.equal(await page.$eval('#flush-dns-icon', (e) => e.classList.contains('animate-spin')), false);

    await page.unrouteAll();
    await page.route('**/api/system/flush_dns', (r) => r.abort('timedout'));
    await page.getByRole('button', { name: '一键刷新 DNS 缓存' }).click();
    await waitForToast(page, '请求刷新 DNS 缓存超时', 'error');
  });
});
