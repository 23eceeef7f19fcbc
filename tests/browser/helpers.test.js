// The page's pure helpers, as tables run inside the page, and the global
// functions that the desktop program and other parts call by name.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, withPage } = require('./harness');

useBrowser();

// Runs `fn(input)` in the page for every case and compares with `expected`.
async function table(page, fn, cases) {
  const got = await page.evaluate(({ fn, inputs }) => inputs.map((i) => window[fn](...i)), { fn, inputs: cases.map((c) => c[0]) });
  cases.forEach((c, i) => assert.deepEqual(got[i], c[1], `${fn}(${JSON.stringify(c[0])})`));
}

test('helpers', async (t) => {
  await withPage({}, {}, async ({ page }) => {
    await t.test('toast texts lose one leading run of pictographs and the space after it', async () => {
      await table(page, 'toastText', [
        [['🚀 已保存'], '已保存'],
        [['\u2705\uFE0F 完成'], '完成'],
        [['\u21C4 已切换'], '已切换'],
        [['⭐⭐ 收藏'], '收藏'],
        [['\u{1FAE0}\t 多个空白'], '多个空白'],
        [['☀️🌙 主题'], '主题'],
        [['  只有文字  '], '只有文字'],
        [['中间 🚀 保留'], '中间 🚀 保留'],
        [['🀄 不在范围内'], '🀄 不在范围内'],
        [['🚀'], ''],
        [[undefined], ''],
        [[null], ''],
        [[42], '42']
      ]);
    });

    await t.test('process icons: the first row whose substring occurs, else the window', async () => {
      const icons = await page.evaluate(() => [
        'Antigravity.exe', 'ollama', 'msedge.exe', 'chrome-code.exe', 'Code.exe', 'node.exe', 'Unicode.exe',
        'gitgame.exe', 'wt.exe', 'newtab.exe', 'powershell.exe', 'sshd', 'docker.exe', 'curl', 'WeChat.exe',
        'QQ.exe', 'Discord.exe', 'steam.exe', 'RiotClient.exe', 'notepad.exe', ''
      ].map((n) => {
        const svg = new DOMParser().parseFromString(getProcessIcon(n), 'text/html').querySelector('svg');
        return [n, svg.getAttribute('data-icon'), svg.getAttribute('class')];
      }));
      const expected = {
        'Antigravity.exe': 'chip', ollama: 'chip', 'msedge.exe': 'globe', 'chrome-code.exe': 'globe',
        'Code.exe': 'code', 'node.exe': 'code', 'Unicode.exe': 'code', 'gitgame.exe': 'code',
        'wt.exe': 'terminal', 'newtab.exe': 'terminal', 'powershell.exe': 'terminal', sshd: 'terminal',
        'docker.exe': 'box', curl: 'box', 'WeChat.exe': 'chat', 'QQ.exe': 'chat', 'Discord.exe': 'chat',
        'steam.exe': 'gamepad', 'RiotClient.exe': 'gamepad', 'notepad.exe': 'window', '': 'window'
      };
      for (const [name, icon] of icons) assert.equal(icon, expected[name], name);
      const colour = Object.fromEntries(icons.map(([n, , cls]) => [n, cls]));
      assert.match(colour['ollama'], /text-purple-500/);
      assert.match(colour['msedge.exe'], /text-indigo-500/);
      assert.match(colour['wt.exe'], /text-zinc-600 dark:text-zinc-300/);
      assert.match(colour['notepad.exe'], /text-zinc-400/);
    });

    await t.test('dropped files: programs and shortcuts give application names, everything else none', async () => {
      await table(page, 'executableNameFromDrop', [
        [['Steam.lnk'], 'Steam.exe'],
        [['steam.EXE'], 'steam.EXE'],
        [['Visual Studio Code.lnk'], 'Visual Studio Code.exe'],
        [['App.exe.LNK'], 'App.exe'],
        [['  spaced.exe  '], 'spaced.exe'],
        [[' Tool .lnk'], 'Tool.exe'],
        [['C:\\Apps\\tool.exe'], 'tool.exe'],
        [['/home/u/x.exe'], 'x.exe'],
        [['notes.txt'], null],
        [['folder'], null],
        [['exe'], null],
        [[''], null]
      ]);
    });

    await t.test('port text: an optional sign and the leading digits, no range check', async () => {
      await table(page, 'parsePortText', [
        [['10808'], 10808], [[' 7890 '], 7890], [['+80'], 80], [['-5'], -5], [['70000'], 70000],
        [['12ab'], 12], [['1e3'], 1], [['abc'], null], [[''], null], [['+'], null]
      ]);
    });

    await t.test('shown target of a connection: a real domain, else the remote address', async () => {
      const remote = '198.18.0.9:443';
      await table(page, 'flowShownTarget', [
        [[{ domain: 'www.example.com', remote_addr: remote }], 'www.example.com'],
        [[{ domain: '198.18.0.9', remote_addr: remote }], remote],
        [[{ domain: 'x.fakeip.internal', remote_addr: remote }], remote],
        [[{ domain: '', remote_addr: remote }], remote],
        [[{ domain: null, remote_addr: remote }], remote],
        [[{ domain: '198.180.1.1', remote_addr: '198.180.1.1:80' }], '198.180.1.1']
      ]);
    });

    await t.test('latency text of a node: the server number with ms, else by status', async () => {
      await table(page, 'nodeLatencyText', [
        [[{ latency_ms: 12.3, status: 'online' }], '12.3ms'],
        [[{ latency_ms: 100.0, status: 'degraded' }], '100ms'],
        [[{ latency_ms: 0, status: 'offline' }], '0ms'],
        [[{ latency_ms: null, status: 'offline' }], '超时'],
        [[{ latency_ms: null, status: 'online' }], '未测速'],
        [[{}], '未测速']
      ]);
    });

    await t.test('applications view: counts follow search and hiding, never the filter', async () => {
      const p = (name, assigned = null, proxy = false) => ({ name, path: 'C:\\' + name, assigned_outbound: assigned, is_proxy: proxy });
      const list = [
        p('svchost.exe'), p('conhost.exe'),
        p('chrome.exe', 'local-socks', true), p('Code.exe', 'local-socks', true), p('git.exe', 'nodeA', true),
        p('notepad.exe'), p('steam.exe', 'direct', false), p('a.exe'), p('b.exe'), p('c.exe')
      ];
      const view = (query, hide, filter) => page.evaluate(({ list, query, hide, filter }) => {
        const v = processView(list, query, hide, filter);
        return { counts: v.counts, rows: v.rows.map((r) => r.name) };
      }, { list, query, hide, filter });

      for (const filter of ['all', 'proxy', 'default']) {
        assert.deepEqual((await view('', true, filter)).counts, { all: 8, proxy: 3, default: 5, block: 0 }, filter);
      }
      assert.deepEqual((await view('', false, 'all')).counts, { all: 10, proxy: 3, default: 7, block: 0 });
      assert.deepEqual((await view('', true, 'proxy')).rows, ['chrome.exe', 'Code.exe', 'git.exe']);
      assert.deepEqual((await view('', true, 'default')).rows, ['notepad.exe', 'steam.exe', 'a.exe', 'b.exe', 'c.exe']);
      // A search shows services again; it matches the name or the path.
      assert.deepEqual((await view('SVCHOST', true, 'all')).rows, ['svchost.exe']);
      assert.deepEqual((await view('c:\\co', true, 'all')).rows, ['conhost.exe', 'Code.exe']);
      // Named first by a rule to "direct" and still routed through a proxy:
      // in both filters, so the default count is not the rows it shows.
      const both = [p('x.exe', 'direct', true), p('y.exe')];
      assert.deepEqual((await page.evaluate((l) => ['proxy', 'default'].map((f) => processView(l, '', true, f).rows.map((r) => r.name)), both)),
        [['x.exe'], ['x.exe', 'y.exe']]);
      assert.deepEqual(await page.evaluate((l) => processView(l, '', true, 'all').counts, both), { all: 2, proxy: 1, default: 1, block: 0 });
      // A proxied service always stays.
      list[0] = p('svchost.exe', 'local-socks', true);
      assert.deepEqual((await view('', true, 'all')).rows.slice(0, 1), ['svchost.exe']);
      assert.deepEqual((await view('', true, 'all')).counts, { all: 9, proxy: 4, default: 5, block: 0 });
      // Blocked (is_proxy is true for them: the tag is not "direct"): in no
      // other filter and count, and a blocked service stays in view.
      list[0] = { ...p('svchost.exe', 'block', true), blocked: true };
      list[4] = { ...p('git.exe', 'reject', true), blocked: true };
      assert.deepEqual((await view('', true, 'all')).counts, { all: 9, proxy: 2, default: 5, block: 2 });
      assert.deepEqual((await view('', true, 'block')).rows, ['svchost.exe', 'git.exe']);
      assert.deepEqual((await view('', true, 'proxy')).rows, ['chrome.exe', 'Code.exe']);
      assert.equal((await view('', true, 'default')).rows.includes('git.exe'), false);
    });

    await t.test('the functions other parts and the desktop program call are globals', async () => {
      const missing = await page.evaluate(() => [
        'showToast', 'switchTab', 'openAboutModal', 'getProcessIcon', 'toggleTheme', 'syncBackendStatus',
        'refreshProcesses', 'filterProcesses', 'setAppFilter', 'toggleHideSystem', 'renderProcesses',
        'assignSingleProcess', 'sendAssignRequest', 'openAddAppModal', 'closeAddAppModal', 'submitManualAddApp',
        'openPresetsModal', 'closePresetsModal', 'applyPreset', 'refreshFlows', 'filterFlows', 'renderFlows',
        'assignFlowProcess', 'loadTrafficAccounting', 'loadProxyNodes', 'renderProxyList', 'updateHeaderProxyMenu',
        'testAllProxiesWithFailover', 'toggleFailoverSetting', 'changeFailoverStrategy', 'setActiveProxy',
        'deleteProxyNode', 'openProxyModal', 'editProxyNode', 'closeProxyModal', 'saveProxyNode', 'testProxyNode',
        'testCurrentModalProxy', 'toggleProxyMenu', 'selectQuickProxy', 'closeAboutModal', 'switchAboutTab',
        'loadSystemInfo', 'loadAutostartPreference', 'toggleAutostartPreference', 'checkOnlineUpdate',
        'triggerUpgradeAction', 'openDiagnosticWizard', 'closeDiagnosticWizard', 'runSystemDiagnosis', 'flushDnsCache'
      ].filter((name) => typeof window[name] !== 'function'));
      assert.deepEqual(missing, []);
      const theme = await page.evaluate(() => ['getSavedMode', 'setMode', 'toggle', 'applyTheme', 'init']
        .filter((m) => typeof window.ThemeManager[m] !== 'function'));
      assert.deepEqual(theme, []);
    });
  });
});
