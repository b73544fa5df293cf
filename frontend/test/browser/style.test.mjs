// The look at the breakpoints and under reduced motion, tooltips, and text from outside the
// page rendered as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, asWindows, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kOffer = JSON.stringify({ version: '1.0.3', build: 5, actionURL: 'https://quobex.app/downloads/QuobexSetup.exe' });

test('layout at 1280, 1050 and 980 px', { skip }, async () => {
  const cases = [
    { width: 1280, hint2: 'block', rows: '52px 40px 52px', status: '38px', minWidth: '820px', toolbar: 'row', search: 320 },
    { width: 1050, hint2: 'none', rows: '52px 40px 52px', status: '38px', minWidth: '820px', toolbar: 'row', search: 315 },
    { width: 980, hint2: 'none', rows: '56px 42px 96px', status: '46px', minWidth: '720px', toolbar: 'column', search: null },
  ];
  for (const c of cases) {
    const p = await openStarted(suite.rig, {
      answers: answersFrom(asWindows(suite.fx), { CheckForUpdate: { hold: true } }),
      storage: { 'quobexHost.update.windows.amd64.offer': kOffer },
      viewport: { width: c.width, height: 800 },
    });
    const seen = await p.page.evaluate(() => {
      const cs = (s) => getComputedStyle(document.querySelector(s));
      const rows = cs('.shell').gridTemplateRows.split(' ');
      return {
        hint2: cs('.hint-2').display,
        dot2: cs('.dot-2').display,
        rows: rows.slice(0, 3).join(' '),
        status: rows[rows.length - 1],
        minWidth: cs('body').minWidth,
        toolbar: cs('.toolbar').flexDirection,
        search: document.querySelector('.search').getBoundingClientRect().width,
        tools: document.querySelector('.tools').getBoundingClientRect().bottom <= document.querySelector('.search').getBoundingClientRect().top,
        stackPadding: cs('.banner-stack').paddingLeft,
        // The screens' panel grids, measured on one made for the purpose.
        panelColumns: (() => {
          const grid = document.createElement('div');
          grid.className = 'panel-grid';
          grid.append(document.createElement('div'), document.createElement('div'));
          document.querySelector('.screen').append(grid);
          const columns = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
          grid.remove();
          return columns;
        })(),
      };
    });
    assert.equal(seen.hint2, c.hint2, `${c.width}: second hint`);
    assert.equal(seen.dot2, c.hint2 === 'none' ? 'none' : 'block', `${c.width}: second dot`);
    assert.equal(seen.rows, c.rows, `${c.width}: rows`);
    assert.equal(seen.status, c.status, `${c.width}: status bar row`);
    assert.equal(seen.minWidth, c.minWidth, `${c.width}: document width`);
    assert.equal(seen.toolbar, c.toolbar, `${c.width}: toolbar`);
    if (c.search !== null) assert.equal(Math.round(seen.search), c.search, `${c.width}: search width`);
    else assert.equal(seen.tools, true, 'the tools stand above the search box');
    assert.equal(seen.stackPadding, c.width <= 980 ? '18px' : '28px');
    assert.equal(seen.panelColumns, c.width <= 980 ? 1 : 2, `${c.width}: panel grid columns`);
    await p.close();
  }
  // Without the update link the hints stay at 1050 px.
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx), viewport: { width: 1050, height: 800 } });
  assert.equal(await p.style('.hint-2', 'display'), 'block');
  await p.close();
});

test('the search box keeps its text and focus through the render of each keystroke', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.page.click('[data-role="search"]');
  await p.page.keyboard.type('who <am> i');
  const seen = await p.page.evaluate(() => [document.activeElement?.dataset.role, document.activeElement?.value]);
  assert.deepEqual(seen, ['search', 'who <am> i']);
  await p.page.click('[data-act="tab"][data-tab="schedules"]');
  assert.equal(await p.exists('[data-role="search"]'), false, 'only on the Commands & Sensors tab');
  await p.page.click('[data-act="tab"][data-tab="items"]');
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="search"]').value), 'who <am> i');
  await p.close();
});

test('the design values of the frame', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  const checks = [
    ['body', 'background-color', 'rgb(21, 23, 25)'],
    ['body', 'color', 'rgb(230, 232, 235)'],
    ['body', 'font-size', '13px'],
    ['.shell', 'background-color', 'rgb(32, 34, 37)'],
    ['.titlebar', 'padding-left', '22px'],
    ['.app-icon', 'width', '34px'],
    ['.app-icon', 'border-top-left-radius', '8px'],
    ['.title', 'font-size', '16px'],
    ['[data-role="server-pill"]', 'height', '30px'],
    ['[data-role="server-pill"]', 'border-top-left-radius', '15px'],
    ['[data-role="server-pill"]', 'color', 'rgb(70, 227, 111)'],
    ['[data-role="account-pill"]', 'color', 'rgb(255, 173, 66)'],
    ['.tab.active', 'background-color', 'rgb(43, 46, 51)'],
    ['.tab', 'height', '30px'],
    ['.tab.active', 'color', 'rgb(255, 255, 255)'],
    ['.tab:not(.active)', 'color', 'rgb(201, 205, 211)'],
    ['.tool', 'width', '32px'],
    ['.search', 'height', '34px'],
    ['.statusbar', 'background-color', 'rgb(36, 36, 37)'],
    ['.statusbar', 'font-weight', '650'],
    ['.statusbar', 'padding-left', '30px'],
  ];
  for (const [selector, property, value] of checks) {
    assert.equal(await p.style(selector, property), value, `${selector} ${property}`);
  }
  await p.close();
});

test('reduced motion: the splash appears and leaves without animation', { skip }, async () => {
  const cases = [
    ['no-preference', { icon: 'splash-arrive', fill: 'splash-fill, splash-pulse', leave: '0.28s' }],
    ['reduce', { icon: 'none', fill: 'none', leave: '0s' }],
  ];
  for (const [reducedMotion, expected] of cases) {
    const p = await suite.rig.open({ answers: answersFrom(suite.fx), reducedMotion });
    await p.settle();
    const seen = await p.page.evaluate(() => ({
      icon: getComputedStyle(document.querySelector('.splash-icon')).animationName,
      fill: getComputedStyle(document.querySelector('.splash-ready-fill')).animationName,
      leave: getComputedStyle(document.querySelector('.splash')).transitionDuration,
      fillOpacity: getComputedStyle(document.querySelector('.splash-ready-fill')).opacity,
      fillTransform: getComputedStyle(document.querySelector('.splash-ready-fill')).transform,
    }));
    assert.equal(seen.icon, expected.icon, reducedMotion);
    assert.equal(seen.fill, expected.fill, reducedMotion);
    assert.equal(seen.leave, expected.leave, reducedMotion);
    if (reducedMotion === 'reduce') {
      assert.equal(seen.fillOpacity, '1', 'the ready indicator shows full');
      assert.equal(seen.fillTransform, 'none');
    }
    await p.close();
  }
});

test('text from outside the page renders as text', { skip }, async () => {
  const evil = '<img src=x onerror="window.__pwned=1">"&';
  const dashboard = {
    ...suite.fx.dashboard,
    config: { ...suite.fx.dashboard.config, name: evil },
    serverStatus: { state: 'failed', error: evil, revision: 2 },
  };
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard } }) });
  await p.emit('tray-server-restart', { phase: 'failed', status: { state: 'started', revision: 1 }, error: evil });
  await p.advance(100);
  const seen = await p.page.evaluate(() => ({
    images: [...document.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    banner: document.querySelector('[data-role="server-banner"] .banner-detail').textContent,
    toast: document.querySelector('.toast .banner-detail').textContent,
    title: document.querySelector('[data-role="host-line"]').title,
    pwned: window.__pwned,
  }));
  assert.deepEqual(seen.images, ['app-icon.png'], 'no image but the icon');
  assert.equal(seen.banner, evil);
  assert.equal(seen.toast, `The server could not be restarted. Error: ${evil}`);
  assert.ok(seen.title.startsWith(evil));
  assert.equal(seen.pwned, undefined);
  await p.close();
});

test('tooltips: the page\'s own, above the button, kept inside the window', { skip }, async () => {
  const p = await openStarted(suite.rig, { answers: answersFrom(suite.fx) });
  await p.page.hover('[data-act="settingsTab"]');
  const tip = await p.page.evaluate(() => {
    const t = document.querySelector('[data-role="tooltip"]');
    const b = document.querySelector('[data-act="settingsTab"]').getBoundingClientRect();
    const r = t.getBoundingClientRect();
    const cs = getComputedStyle(t);
    return { hidden: t.hidden, text: t.textContent, top: r.top, bottom: r.bottom, left: r.left, buttonTop: b.top, buttonBottom: b.bottom, bg: cs.backgroundColor, radius: cs.borderTopLeftRadius, weight: cs.fontWeight, max: cs.maxWidth };
  });
  assert.equal(tip.hidden, false);
  assert.equal(tip.text, 'Open settings');
  assert.ok(tip.left >= 8, 'kept 8 px inside the window');
  // The toolbar's button has room above it: the tooltip stands 8 px above.
  assert.equal(Math.round(tip.buttonTop - tip.bottom), 8);
  assert.deepEqual([tip.bg, tip.radius, tip.weight, tip.max], ['rgb(21, 21, 23)', '6px', '700', '260px']);
  await p.page.mouse.down();
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="tooltip"]').hidden), true, 'mouse down hides it');
  await p.page.mouse.up();
  // Focus from the keyboard shows it too.
  await p.page.mouse.move(600, 500);
  // The title bar's last control, the avatar button, comes just before the tabs.
  await p.page.focus('[data-role="avatar-button"]');
  await p.page.keyboard.press('Tab');
  const focused = await p.page.evaluate(() => [document.activeElement?.dataset.tab, document.querySelector('[data-role="tooltip"]').hidden]);
  assert.deepEqual(focused, ['items', true], 'a tab button has no tooltip');
  await p.page.focus('[data-act="tasksTab"]');
  await p.page.keyboard.press('Shift+Tab');
  await p.page.keyboard.press('Tab');
  assert.equal(await p.text('[data-role="tooltip"]'), 'Open scheduled tasks');
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="tooltip"]').hidden), false);
  await p.close();
});
