// The page frame: theme, tabs with the connections timer, keyboard.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useBrowser, withPage, requests, settle, toasts, postedBodies, waitFor } = require('./harness');

useBrowser();

const themeOf = (page) => page.evaluate(() => ({
  dark: document.documentElement.classList.contains('dark'),
  light: document.documentElement.classList.contains('light'),
  stored: localStorage.getItem('corvanta_theme_preference'),
  sun: !document.getElementById('theme-icon-sun').classList.contains('hidden'),
  title: document.getElementById('header-theme-btn').title
}));

test('theme: a first visit follows a dark system; the button stores and sends the choice', async () => {
  await withPage({}, { colorScheme: 'dark', goto: false }, async ({ page, host }) => {
    const sent = postedBodies(page, '/api/system/theme');
    await page.goto(host.url);
    await settle(page);
    assert.deepEqual(await themeOf(page), { dark: true, light: false, stored: null, sun: true, title: '当前: 深色主题 (点击切换为浅色)' });
    await page.click('#header-theme-btn');
    await waitFor(() => sent.length === 1 && host.exists('theme.json') && host.read('theme.json').includes('light'), 'theme POST');
    assert.deepEqual(sent, ['{"theme":"light"}']);
    assert.equal(host.read('theme.json'), '{"theme":"light"}');
    assert.deepEqual(await themeOf(page), { dark: false, light: true, stored: 'light', sun: false, title: '当前: 浅色主题 (点击切换为深色)' });
    assert.deepEqual(await toasts(page), [{ type: 'success', text: '已切换为浅色主题' }]);
  });
});

test('theme: the server\'s stored theme wins at load, without a toast or a POST', async () => {
  const cases = [
    { file: '{"theme":"light"}', stored: 'dark', expect: { dark: false, stored: 'light' } },
    { file: '{"theme":"Bogus"}', stored: 'dark', expect: { dark: false, stored: 'system' } },
    { file: '{"theme":"dark"}', stored: null, expect: { dark: true, stored: 'dark' } }
  ];
  for (const c of cases) {
    const storage = c.stored ? { corvanta_theme_preference: c.stored } : null;
    await withPage({ files: { 'theme.json': c.file } }, { storage, goto: false }, async ({ page, host }) => {
      const sent = postedBodies(page, '/api/system/theme');
      await page.goto(host.url);
      await settle(page);
      const got = await themeOf(page);
      assert.deepEqual({ dark: got.dark, stored: got.stored }, c.expect, c.file);
      assert.deepEqual(sent, [], c.file);
      assert.deepEqual(await toasts(page), [], c.file);
    });
  }
});

test('tabs: the connections timer runs only while its tab shows, and only once', async () => {
  await withPage({}, {}, async ({ page, log }) => {
    const flows = () => requests(log, 'GET /api/flows');
    assert.equal(flows(), 1);
    await page.click('#tab-btn-traffic');
    await settle(page);
    assert.equal(flows(), 2, 'showing the tab loads it');
    assert.equal(await page.isVisible('#tab-traffic'), true);
    assert.equal(await page.isVisible('#tab-apps'), false);
    await page.clock.runFor(4000);
    await settle(page);
    assert.equal(flows(), 4);

    await page.click('#tab-btn-apps');
    await page.clock.runFor(6000);
    await settle(page);
    assert.equal(flows(), 4, 'stopped on another tab');

    // Shown twice in a row: still one timer.
    await page.keyboard.press('Control+2');
    await page.keyboard.press('Control+2');
    await settle(page);
    assert.equal(flows(), 6);
    await page.clock.runFor(2000);
    await settle(page);
    assert.equal(flows(), 7);
    assert.equal(await page.evaluate(() => currentActiveTab), 'traffic');
  });
});

test('keys: tab shortcuts, the search shortcut and the swallowed browser keys', async () => {
  await withPage({}, {}, async ({ page, log }) => {
    await page.keyboard.press('Control+3');
    assert.equal(await page.isVisible('#tab-proxies'), true);
    // Not on the connections tab: the applications search gets the focus.
    await page.evaluate(() => { document.getElementById('proc-search').value = 'abc'; });
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => currentActiveTab), 'apps');
    assert.deepEqual(await page.evaluate(() => {
      const f = document.activeElement;
      return [f.id, f.selectionStart, f.selectionEnd];
    }), ['proc-search', 0, 3]);
    await page.keyboard.press('Control+2');
    await page.keyboard.press('Control+F');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'traffic-search');
    await page.keyboard.press('Control+1');
    assert.equal(await page.isVisible('#tab-apps'), true);

    // Keys that would reload, zoom, print or inspect never reach the page.
    await page.evaluate(() => {
      window.__keys = [];
      const modifiers = ['Control', 'Shift', 'Alt', 'Meta'];
      document.addEventListener('keydown', (e) => { if (!modifiers.includes(e.key)) window.__keys.push(e.key); });
    });
    for (const key of ['F5', 'F12', 'Control+r', 'Control+Shift+R', 'Control+p', 'Control+s', 'Control+u', 'Control+g',
      'Control+Equal', 'Control+Minus', 'Control+0', 'Control+Shift+I', 'Control+Shift+J', 'Control+Shift+C',
      'Alt+ArrowLeft', 'Alt+ArrowRight']) {
      await page.keyboard.press(key);
    }
    await page.keyboard.press('x');
    assert.deepEqual(await page.evaluate(() => window.__keys), ['x']);
    assert.equal(requests(log, 'GET /'), 1, 'not reloaded');
    // The context menu only on text fields.
    const prevented = await page.evaluate(() => ['app-header', 'proc-search'].map((id) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(e);
      return e.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, false]);
  });
});

test('Escape closes one layer at a time in a fixed order, then leaves a field', async () => {
  await withPage({}, {}, async ({ page }) => {
    const open = () => page.evaluate(() => ['diagnostic-modal', 'proxy-dropdown-menu', 'presets-modal', 'add-app-modal',
      'proxy-modal', 'about-modal'].filter((id) => !document.getElementById(id).classList.contains('hidden')));
    await page.evaluate(() => { openAboutModal('about'); openProxyModal(); openPresetsModal(); toggleProxyMenu(); openDiagnosticWizard(); });
    const order = [];
    for (let i = 0; i < 5; i++) {
      const before = await open();
      await page.keyboard.press('Escape');
      const after = await open();
      order.push(before.filter((id) => !after.includes(id)));
    }
    assert.deepEqual(order, [['diagnostic-modal'], ['proxy-dropdown-menu'], ['presets-modal'], ['proxy-modal'], ['about-modal']]);
    await page.focus('#proc-search');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement.id), '');
  });
});

test('the quick menu opens from its button and closes on a click elsewhere', async () => {
  await withPage({}, {}, async ({ page }) => {
    const menuOpen = () => page.$eval('#proxy-dropdown-menu', (e) => !e.classList.contains('hidden'));
    await page.click('#header-quick-proxy-btn');
    assert.equal(await menuOpen(), true);
    await page.click('#tab-apps', { position: { x: 600, y: 300 } });
    assert.equal(await menuOpen(), false);
  });
});

test('openAboutModal("update"), as the desktop tray calls it, checks without a toast', async () => {
  await withPage({}, {}, async ({ page, log }) => {
    const checks = requests(log, 'GET /api/system/check_update');
    await page.evaluate(() => openAboutModal('update'));
    await settle(page);
    assert.equal(await page.isVisible('#about-view-update'), true);
    assert.equal(await page.isVisible('#about-view-about'), false);
    assert.equal(requests(log, 'GET /api/system/check_update'), checks + 1);
    assert.equal(requests(log, 'GET /api/system/info'), 2);
    assert.deepEqual(await toasts(page), []);
    assert.equal(await page.textContent('#update-status-title'), '当前已是最新稳定版本');
  });
});

test('served as localhost, the page\'s own requests carry its origin and pass the server\'s check', async () => {
  await withPage({}, { goto: false }, async ({ page, host }) => {
    const posts = [];
    page.on('response', async (r) => {
      if (r.request().method() === 'POST') posts.push([(await r.request().allHeaders()).origin, r.status()]);
    });
    await page.goto(`http://localhost:${host.port}/`);
    await settle(page);
    await page.click('#header-theme-btn');
    assert.equal(await page.evaluate(() => sendAssignRequest(['x.exe'], 'local-socks')), true);
    await waitFor(() => posts.length === 2, 'both replies');
    const origin = `http://localhost:${host.port}`;
    assert.deepEqual(posts, [[origin, 200], [origin, 200]]);
    assert.equal(host.read('theme.json'), '{"theme":"dark"}');
  });
});
