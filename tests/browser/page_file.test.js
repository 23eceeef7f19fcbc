// The page file itself, without a browser: what it may hold and load.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');
const { PAGE_FILE } = require('./harness');

const page = fs.readFileSync(PAGE_FILE, 'utf8');
const scripts = [...page.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
const styles = [...page.matchAll(/<style([^>]*)>([\s\S]*?)<\/style>/g)];

test('two inline classic scripts, the theme snippet first in the head and the main one last in the body', () => {
  assert.equal(scripts.length, 2);
  for (const [, attributes, code] of scripts) {
    assert.equal(attributes.trim(), '', 'no src, type or module attribute');
    assert.doesNotThrow(() => new vm.Script(code), 'compiles as a classic script');
  }
  const head = page.slice(page.indexOf('<head>') + '<head>'.length).trimStart();
  assert.ok(head.startsWith('<script>'), 'the theme snippet comes before anything else in the head');
  assert.ok(page.indexOf('<script>') < page.indexOf('<style'), 'and before any style');
  assert.match(scripts[0][2], /corvanta_theme_preference/);
  assert.match(page, /<\/script>\s*<\/body>\s*<\/html>\s*$/, 'the main script ends the body');
  assert.equal(styles.length, 2);
  assert.match(styles[0][1], /id="corvanta-offline-tailwind"/);
});

test('nothing is fetched from anywhere else', () => {
  assert.doesNotMatch(page, /https?:\/\//i);
  assert.doesNotMatch(page, /\bsrc\s*=/i);
  assert.doesNotMatch(page, /@import|url\(/i);
  assert.doesNotMatch(page, /\bimport\s*\(|type\s*=\s*["']?module/i);
  const links = [...page.matchAll(/<link[^>]*>/g)].map((m) => m[0]);
  assert.deepEqual(links, ['<link rel="icon" href="data:,">']);
  assert.match(page, /<html lang="zh-CN">/);
  assert.match(page, /<title>Corvanta - 智能网络路由中枢<\/title>/);
});

test('no data is placed inside an event attribute', () => {
  // Handlers in markup are fixed calls; rows bind theirs by closure.
  assert.doesNotMatch(page, /\son[a-z]+\s*=\s*\\?["'][^"']*\$\{/i);
  assert.doesNotMatch(page, /\son[a-z]+\s*=\s*\\?["'][^"'<>]*['"]+\s*\+/i);
  assert.doesNotMatch(page, /\.innerHTML\s*\+?=\s*[^;]*\b(?:name|path|message|domain|tag|detail|note)\b(?![^;]*esc\()/);
});

test('the utility sheet defines only classes the page uses', () => {
  // Selectors only: declarations and comments out, keyframe steps too.
  const selectors = styles[0][2].replace(/\/\*[\s\S]*?\*\//g, '').replace(/\{[^{}]*\}/g, '{}');
  const rest = page.replace(styles[0][0], '');
  const defined = new Set();
  for (const m of selectors.matchAll(/\.((?:\\.|[A-Za-z0-9_-])+)/g)) {
    defined.add(m[1].replace(/\\(.)/g, '$1'));
  }
  for (const name of defined) {
    if (name === 'dark' || name === 'group') continue;
    assert.ok(rest.includes(name), `.${name} is defined but never used`);
  }
});
