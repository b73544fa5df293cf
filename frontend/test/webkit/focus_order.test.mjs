// Focus order in the window's own engine (WebKitGTK), keys typed into the X server: Tab and
// Shift+Tab go round the command editor and the library sheet, every stop shows a focus ring, and
// Shift+Tab from the first field reaches the last button at once. The page itself must take that
// Shift+Tab: left to the engine, it leaves the web view, which in the window (a GTK window holding
// the web view alone) is a stop with nothing to see, while MiniBrowser goes round by itself.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, loadFixtures } from '../support/rig.mjs';
import { WebKitPage, webkitCheck } from '../support/webkit.mjs';

const engine = webkitCheck();
const { skip } = engine;
let page = null;

const kLibrary = [
  { name: 'Disk usage', command: 'df -h', kind: 'sensor', category: 'System', details: 'Shows the disks.' },
  { name: 'Say hello', command: 'echo {params}', kind: 'command', category: 'Basics', allowParameters: true },
];

before(async () => {
  if (skip) return;
  engine.need();
  const fx = await loadFixtures();
  page = await WebKitPage.open(answersFrom(fx, { GetCommandLibrary: { value: kLibrary }, GetDeveloperState: { value: { loggingEnabled: false, logs: [] } } }));
});
after(() => page?.close());

// What has the focus: its name, whether it is inside the open sheet, whether it shows a ring (an
// outline or a focus shadow; a table shows it round its picked row), and whether the page has the
// focus at all.
const kFocused = `
  const a = document.activeElement;
  const sheet = document.querySelector('#modalHost .sheet');
  if (!document.hasFocus() || !a || a === document.body) return { name: 'outside the page', inSheet: false, ring: false };
  const picked = a.matches('[role=grid][aria-activedescendant]') ? a.querySelector('tbody tr[aria-selected=true] > td') : null;
  const cs = getComputedStyle(a);
  const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
  const shadow = getComputedStyle(picked ?? a).boxShadow !== 'none';
  const name = a.dataset.value || a.dataset.role || a.getAttribute('aria-label') || a.id || a.tagName;
  return { name, inSheet: Boolean(sheet && sheet.contains(a)), ring: outline || shadow };
`;

// The sheet's tab stops in document order, by the same names.
const kStops = `
  const sheet = document.querySelector('#modalHost .sheet');
  return [...sheet.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)
    .map((a) => a.dataset.value || a.dataset.role || a.getAttribute('aria-label') || a.id || a.tagName);
`;

// Walks the sheet with key from its first field: gives the stops visited, in order, until the
// walk came back to where it started (or went twice round).
async function walk(key, stops) {
  const start = await page.eval(kFocused);
  const visited = [];
  for (let i = 0; i <= stops.length; i++) {
    await page.key(key);
    const now = await page.eval(kFocused);
    visited.push(now);
    if (now.name === start.name) break;
  }
  return { start, visited };
}

async function checkSheet(label) {
  const stops = await page.eval(kStops);
  const { start, visited } = await walk('Tab', stops);
  const stray = visited.filter((v) => !v.inSheet || !v.ring).map((v) => v.name);
  assert.deepEqual(stray, [], `${label}: Tab stops outside the sheet or without a focus ring`);
  assert.deepEqual(visited.map((v) => v.name), [...stops.slice(stops.indexOf(start.name) + 1), ...stops.slice(0, stops.indexOf(start.name) + 1)], `${label}: one round of Tab`);
  const back = await walk('shift+Tab', stops);
  const strayBack = back.visited.filter((v) => !v.inSheet || !v.ring).map((v) => v.name);
  assert.deepEqual(strayBack, [], `${label}: Shift+Tab stops outside the sheet or without a focus ring`);
  assert.equal(back.visited.length, stops.length, `${label}: one round of Shift+Tab visits each stop once`);
}

test('in WebKitGTK, Tab and Shift+Tab go round the command editor and the library sheet, each stop with a focus ring', { skip, timeout: 300000 }, async () => {
  // The editor of an existing item: its first field has the focus; Shift+Tab goes to its last button.
  await page.eval('document.querySelector("tbody tr[data-id] td").click(); return true');
  await page.until('the pick', 'return !document.querySelector(".tool[data-act=edit]").disabled');
  await page.eval('document.querySelector(".tool[data-act=edit]").click(); return true');
  await page.until('the editor', 'return document.activeElement?.dataset.role === "name"');
  await page.key('shift+Tab');
  assert.deepEqual(await page.eval(kFocused), { name: 'save', inSheet: true, ring: true }, 'Shift+Tab from the first field');
  assert.equal(await page.eval('return window.__tabTaken'), true, 'the editor took Shift+Tab itself');
  await page.key('Tab');
  assert.equal((await page.eval(kFocused)).name, 'name');
  await checkSheet('command editor');

  // The library sheet, from a new item's editor, its search field first.
  await page.eval('document.querySelector("#modalHost [data-value=cancel]").click(); return true');
  await page.until('the editor closed', 'return !document.querySelector("#modalHost .sheet")');
  await page.eval('document.querySelector(".tool[data-act=add]").click(); return true');
  await page.until('the new editor', 'return document.activeElement?.dataset.role === "name"');
  await page.eval('document.querySelector("#modalHost [data-value=library]").click(); return true');
  await page.until('the library', 'return document.activeElement?.dataset.role === "library-search"');
  await page.key('shift+Tab');
  assert.deepEqual(await page.eval(kFocused), { name: 'use', inSheet: true, ring: true }, 'Shift+Tab from the library search');
  assert.equal(await page.eval('return window.__tabTaken'), true, 'the library took Shift+Tab itself');
  await page.key('Tab');
  assert.equal((await page.eval(kFocused)).name, 'library-search');
  await checkSheet('library sheet');
});

// The page's own controls on each view, in order, by the same names.
const kPageStops = `
  const shell = document.querySelector('[data-role=shell]');
  return [...shell.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert], [hidden]') && e.getClientRects().length > 0).length;
`;
const kFocusFirst = `
  const shell = document.querySelector('[data-role=shell]');
  const first = [...shell.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .find((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0);
  first.focus();
  return document.activeElement === first;
`;

// The focused element's accessible name, as the engine computes it for assistive technology.
async function focusedLabel() {
  const active = await page.wd('GET', `${page.session}/element/active`);
  return page.wd('GET', `${page.session}/element/${Object.values(active)[0]}/computedlabel`);
}

test('in WebKitGTK, Tab goes round each view of the page and never leaves it; every stop has a ring and a name', { skip, timeout: 300000 }, async () => {
  const kViews = [
    ['items', 'document.querySelector("[data-act=tab][data-tab=items]").click()'],
    ['schedules', 'document.querySelector("[data-act=tab][data-tab=schedules]").click()'],
    ['settings', 'document.querySelector("[data-act=tab][data-tab=settings]").click()'],
    ['diagnostics', 'document.querySelector("[data-act=tab][data-tab=diagnostics]").click()'],
    ['developer', 'document.querySelector("[data-act=developerPage]").click()'],
  ];
  // What the test before left open is closed as a person closes it, one Escape a sheet: the
  // library goes back to the editor it was opened from, then the editor closes.
  const kTopSheet = 'const s = [...document.querySelectorAll("#modalHost .sheet")].pop(); return s ? s.getAttribute("aria-labelledby") + ":" + document.getElementById(s.getAttribute("aria-labelledby"))?.textContent : "none"';
  for (let top = await page.eval(kTopSheet), i = 0; top !== 'none' && i < 5; i++) {
    await page.key('Escape');
    await page.until('the sheet to close', `return (() => { ${kTopSheet} })() !== ${JSON.stringify(top)}`);
    top = await page.eval(kTopSheet);
  }
  for (const [view, show] of kViews) {
    if (view === 'developer') await page.eval(kViews[2][1] + '; return true');
    await page.eval(`${show}; return true`);
    await page.until(`the ${view} view`, `return !document.querySelector("[data-role=busy-mask]") && !document.querySelector("#modalHost > *") && (${view === 'developer' ? '!!document.querySelector(".developer-screen")' : `document.querySelector(".tab.active")?.dataset.tab === "${view}"`})`);
    const count = await page.eval(kPageStops);
    assert.ok(count > 3, `${view}: the view has controls (${count})`);
    assert.equal(await page.eval(kFocusFirst), true, `${view}: the first control has the focus`);
    const first = (await page.eval(kFocused)).name;
    const seen = [];
    for (let i = 0; i < count + 2; i++) {
      await page.key('Tab');
      const now = await page.eval(kFocused);
      const label = now.name === 'outside the page' ? '' : String(await focusedLabel()).trim();
      seen.push(now.name);
      assert.ok(now.name !== 'outside the page', `${view}: Tab ${i + 1} of ${count + 2} keeps the focus in the page`);
      assert.equal(now.ring, true, `${view}: Tab ${i + 1} reaches ${now.name}, which shows a ring`);
      assert.ok(label !== '', `${view}: Tab ${i + 1} reaches ${now.name}, which has an accessible name`);
    }
    assert.equal(seen[count - 1], first, `${view}: after ${count} stops Tab is back on the first control`);
    // The page took that Tab itself: in the window the engine's own order would leave the page.
    await page.eval(kFocusFirst);
    await page.key('shift+Tab');
    assert.equal(await page.eval('return window.__tabTaken'), true, `${view}: the page takes Shift+Tab from its first control`);
    await page.key('Tab');
    assert.equal(await page.eval('return window.__tabTaken'), true, `${view}: the page takes Tab from its last control`);
    assert.equal((await page.eval(kFocused)).name, first, `${view}: Tab from the last control goes to the first`);
  }
});
