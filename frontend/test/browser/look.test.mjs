// What a person sees and reaches: every documented action on its button, the device table's
// actions and status whole at the window sizes people use, no glyph that the installed fonts
// lack, dialogs whose buttons stay inside their sheet, the items table's columns, tooltips,
// switches and fields. Screenshots go to QUOBEX_PAGE_SHOTS when it names a folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { answersFrom, browserSuite, openStarted, toolCheck } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kSizes = [
  { width: 900, height: 620 },
  { width: 1280, height: 820 },
];

const phone = (id, extra = {}) => ({
  deviceID: id,
  name: `Phone ${id}`,
  model: 'iPhone16,1',
  systemName: 'iOS',
  systemVersion: '18.2',
  lastSeen: '2026-03-07T11:59:00Z',
  lastIPAddress: '192.168.100.200',
  status: 'approved',
  ...extra,
});
const kLongName = 'The phone with a name far longer than any column can hold whole';
const kDevices = [
  phone('local'),
  phone('gone', { status: 'removed' }),
  phone('long', { name: kLongName, status: 'pending' }),
];
const kApprovals = [{ id: 'ap-local', clientDeviceId: 'local', deviceName: 'Phone local', status: 'approved', platform: 'ios' }];
const kTerminal = {
  id: 'term',
  name: 'A terminal command with a long name',
  command: 'htop',
  kind: 'command',
  isEnabled: true,
  executionMode: 'terminal',
  terminalCompletionBehavior: 'leaveOpen',
};
const kTask = { id: 'task-1', name: 'Morning', commandID: 'term', commandName: kTerminal.name, scheduleType: 'daily', isEnabled: true, timeOfDayMinutes: 450 };

function dashboard(extra = {}) {
  const d = suite.fx.dashboard;
  const commands = [kTerminal, ...d.commands];
  return {
    ...d,
    commands,
    schedules: [kTask],
    config: { ...d.config, commands, apiKeys: ['first-key', 'second-key'] },
    trustedDevices: kDevices.filter((x) => x.status !== 'pending'),
    cloudDevices: kApprovals,
    developer: { loggingEnabled: true, logs: [] },
    ...extra,
  };
}

const open = (options = {}) =>
  openStarted(suite.rig, {
    harness: true,
    viewport: options.viewport,
    answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard(options.dashboard) }, ...options.answers }),
  });

async function act(p, selector) {
  await p.page.click(selector);
  await p.settle();
}

test('every action of the documented tables is on its button', { skip }, async () => {
  const p = await open({
    answers: {
      GetDeveloperState: { value: { loggingEnabled: true, logs: [{ timestamp: '2026-03-07T11:00:00Z', level: 'info', message: 'hello' }] } },
    },
  });
  // [tab, selector of the button, its tooltip or text]
  const tools = {
    items: [
      ['up', 'Move selected item up'],
      ['down', 'Move selected item down'],
      ['add', 'Add command or sensor'],
      ['edit', 'Edit selected item'],
      ['duplicate', 'Duplicate selected item'],
      ['remove', 'Remove selected item'],
      ['run', 'Run selected command'],
      ['import', 'Import commands and scheduled tasks'],
      ['export', 'Export commands and scheduled tasks'],
      ['settingsTab', 'Open settings'],
      ['tasksTab', 'Open scheduled tasks'],
    ],
    schedules: [
      ['addSchedule', 'Add scheduled task'],
      ['editSchedule', 'Edit selected scheduled task'],
      ['deleteSchedule', 'Delete selected scheduled task'],
      ['runSchedule', 'Run selected scheduled task'],
      ['itemsTab', 'Open commands and sensors'],
      ['settingsTab', 'Open settings'],
    ],
    diagnostics: [
      ['itemsTab', 'Open commands and sensors'],
      ['tasksTab', 'Open scheduled tasks'],
      ['import', 'Import commands and scheduled tasks'],
      ['export', 'Export commands and scheduled tasks'],
      ['refreshDiagnostics', 'Refresh diagnostics'],
    ],
  };
  const bottom = { items: ['add', 'run', 'settingsTab'], schedules: ['addSchedule', 'runSchedule', 'settingsTab'] };
  for (const [tab, list] of Object.entries(tools)) {
    await act(p, `[data-act="tab"][data-tab="${tab}"]`);
    const seen = await p.page.$$eval('.toolbar .tool', (b) => b.map((x) => [x.dataset.act, x.dataset.tooltip]));
    assert.deepEqual(seen, list, `${tab}: the tools`);
    if (bottom[tab]) {
      const below = await p.page.$$eval('.table-actions button', (b) => b.map((x) => x.dataset.act));
      assert.deepEqual(below, bottom[tab], `${tab}: the buttons below the table`);
    }
  }
  // Navigation by the actions themselves.
  for (const [from, actName, to] of [
    ['diagnostics', 'itemsTab', 'items'],
    ['items', 'tasksTab', 'schedules'],
    ['schedules', 'settingsTab', 'settings'],
  ]) {
    await act(p, `[data-act="tab"][data-tab="${from}"]`);
    await act(p, `.tool[data-act="${actName}"]`);
    assert.equal(await p.page.$eval('.tab.active', (t) => t.dataset.tab), to, `${actName} from ${from}`);
  }

  // Settings: each documented action on the button that carries it.
  const settings = [
    ['downloadIOSApp', 'Download Quobex iPhone App'],
    ['downloadHostApp', 'Download host companion app'],
    ['addApiKey', '+ Add API Key'],
    ['copyApiKey', 'Copy API key'],
    ['showApiKeyQR', 'Show QR code'],
    ['deleteApiKey', 'Delete API key'],
    ['saveSettings', 'Save Settings'],
    ['restartHostServices', 'Restart Quobex Server'],
    ['removeTrustedDevice', 'Remove'],
    ['reapproveTrustedDevice', 'Re-approve'],
    ['deleteTrustedDevice', 'Delete Permanently'],
    ['developerPage', 'Developer'],
    ['contactSupport', 'Contact Support'],
  ];
  for (const [name, label] of settings) {
    const found = await p.page.$$eval(`button[data-act="${name}"]`, (b) =>
      b.map((x) => x.getAttribute('aria-label') || x.querySelector('.wide-title')?.textContent || x.textContent.trim()),
    );
    assert.ok(found.includes(label), `${name}: ${JSON.stringify(found)}`);
  }
  await act(p, '[data-act="developerPage"]');
  for (const name of ['developerLoggingToggle', 'developerConsole', 'developerClearLogs', 'developerResetDefaults']) {
    assert.equal(await p.exists(`[data-act="${name}"]`), true, name);
  }
  await act(p, '[data-act="developerConsole"]');
  assert.equal(await p.exists('#modalHost [data-act="developerConsoleClose"]'), true);
  assert.equal(await p.exists('#modalHost [data-act="developerClearLogs"]'), true);
  assert.deepEqual(p.errors.filter((e) => e.includes('no action')), []);
  await p.close();
});

test('Connected Devices at 900×620 and 1280×820: every action visible and clickable, the status whole, a long name cut with a tooltip', { skip }, async () => {
  for (const size of kSizes) {
    const p = await open({ viewport: size, dashboard: { trustedDevices: kDevices.map((d) => ({ ...d, status: d.status === 'pending' ? 'approved' : d.status })) } });
    await act(p, '[data-act="tab"][data-tab="settings"]');
    await p.page.evaluate(() => document.querySelector('[data-device-row="local"]').scrollIntoView({ block: 'center' }));
    await p.advance(20);
    await p.shot(`devices-${size.width}x${size.height}`);
    const seen = await p.page.evaluate(() => {
      const wrap = document.querySelector('.devices-table').closest('.table-wrap').getBoundingClientRect();
      const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
      return [...document.querySelectorAll('[data-device-row]')].map((row) => {
        const buttons = [...row.querySelectorAll('.row-actions button')].map((b) => {
          const r = b.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { label: b.textContent, shown: inside(r, wrap) && inside(r, view), hit: Boolean(hit && b.contains(hit)) };
        });
        const cell = row.querySelector('[data-role="device-status"]');
        const box = cell.getBoundingClientRect();
        const tags = [...cell.querySelectorAll('.status-tag')].every((t) => inside(t.getBoundingClientRect(), box) && t.scrollWidth <= t.clientWidth + 1);
        const name = row.querySelector('.device-name');
        return {
          id: row.dataset.deviceRow,
          buttons,
          status: cell.textContent,
          statusWhole: tags && cell.scrollWidth <= cell.clientWidth + 1,
          nameCut: name.scrollWidth > name.clientWidth,
          ellipsis: getComputedStyle(name).textOverflow,
          tooltip: name.dataset.tooltip,
        };
      });
    });
    const where = `${size.width}x${size.height}`;
    const local = seen.find((r) => r.id === 'local');
    assert.equal(local.status, 'approved / cloud approved');
    for (const row of seen) {
      for (const b of row.buttons) assert.deepEqual([b.label, b.shown, b.hit], [b.label, true, true], `${where} ${row.id}: ${b.label}`);
      assert.equal(row.statusWhole, true, `${where} ${row.id}: the status is whole`);
    }
    assert.deepEqual(
      local.buttons.map((b) => b.label),
      ['Remove', 'Delete Permanently'],
    );
    const long = seen.find((r) => r.id === 'long');
    assert.deepEqual([long.nameCut, long.ellipsis, long.tooltip], [true, 'ellipsis', kLongName], `${where}: the long name`);
    await p.page.hover('[data-device-row="long"] .device-name');
    assert.equal(await p.text('[data-role="tooltip"]'), kLongName);
    // A person can delete the phone permanently.
    await act(p, '[data-device-row="local"] [data-act="deleteTrustedDevice"]');
    assert.equal(await p.text('#modalHost .dialog-title'), 'Delete Phone local Permanently?');
    await p.close();
  }
});

// The code points the installed fonts cover, from fontconfig's own reading of the font files.
function fontCoverage(packages) {
  const ranges = [];
  for (const pkg of packages) {
    const files = execFileSync('dpkg-query', ['-L', pkg], { encoding: 'utf8' })
      .split('\n')
      .filter((f) => /\.(ttf|otf)$/.test(f));
    for (const file of files) {
      const charset = execFileSync('fc-query', ['--format', '%{charset}', file], { encoding: 'utf8' });
      for (const part of charset.trim().split(/\s+/)) {
        const [a, b] = part.split('-');
        ranges.push([parseInt(a, 16), parseInt(b ?? a, 16)]);
      }
    }
  }
  return ranges;
}

const hasFonts = (() => {
  try {
    execFileSync('dpkg-query', ['-W', 'fonts-dejavu-core'], { stdio: 'ignore' });
    return existsSync('/usr/bin/fc-query');
  } catch {
    return false;
  }
})();
const fonts = toolCheck('fonts-dejavu-core with fc-query (fontconfig)', hasFonts);

// Every character of the page's text, placeholders, option labels and generated content, each with
// the first place it was found.
function pageCharacters() {
  const seen = {};
  const add = (text, where) => {
    for (const ch of String(text ?? '')) {
      const c = ch.codePointAt(0);
      if (c >= 0x20 && !(c in seen)) seen[c] = where;
    }
  };
  const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.parentElement.closest('script, style')) add(n.data, name(n.parentElement));
  }
  for (const el of document.querySelectorAll('*')) {
    for (const pseudo of ['::before', '::after']) {
      const content = getComputedStyle(el, pseudo).content;
      if (content && content !== 'none' && content !== 'normal') add(content.replace(/^"|"$/g, ''), `${name(el)}${pseudo}`);
    }
    if (el.placeholder) add(el.placeholder, name(el));
    if (el instanceof HTMLInputElement && el.type === 'text') add(el.value, name(el));
  }
  return seen;
}

test('no text on any screen or dialog needs a glyph the installed fonts lack; every icon is drawn as SVG', { skip: skip || fonts.skip }, async () => {
  fonts.need();
  const coverage = fontCoverage(['fonts-dejavu-core']);
  const covered = (c) => coverage.some(([a, b]) => c >= a && c <= b);
  const library = [{ category: 'System', name: 'Uptime', command: 'cat /proc/uptime', kind: 'sensor', details: 'Time since boot' }];
  const p = await open({
    dashboard: { serverStatus: { ...suite.fx.dashboard.serverStatus, state: 'failed', error: 'listen failed', revision: 9 } },
    answers: {
      GetCommandLibrary: { value: library },
      GetDeveloperState: { value: { loggingEnabled: true, logs: [{ timestamp: '2026-03-07T11:00:00Z', level: 'warning', category: 'api', message: 'slow', metadata: { ms: 900 } }] } },
    },
  });
  const missing = [];
  const icons = [];
  const look = async (where) => {
    const seen = await p.page.evaluate(pageCharacters);
    for (const [c, place] of Object.entries(seen)) {
      if (!covered(Number(c))) missing.push(`${where}: U+${Number(c).toString(16).toUpperCase().padStart(4, '0')} in ${place}`);
    }
    // Icon places hold an SVG drawing, never a character.
    const bare = await p.page.evaluate(() =>
      [...document.querySelectorAll('.tool, .square, .banner-close, .wide-chevron, .approval-icon, .btn-glyph, .row-glyph, .wide-icon.glyph')]
        .filter((el) => !el.querySelector('svg'))
        .map((el) => el.className),
    );
    icons.push(...bare.map((b) => `${where}: ${b}`));
  };
  const closeDialog = () => p.page.evaluate(() => window.__services.closeDialog({ skipQueue: true }));
  const dialog = async (where, opening) => {
    await opening();
    await p.settle();
    await look(where);
    await closeDialog();
  };

  await p.page.evaluate(() => window.__services.showToast('Done', 'It worked'));
  await look('items tab');
  await p.page.evaluate(() => window.__services.showToast('Oops', 'It failed', 'error'));
  await look('error toast');
  await act(p, 'tr[data-id="term"] td:nth-child(2)');
  await dialog('command editor', () => p.page.dblclick('tr[data-id="term"] td:nth-child(2)'));
  await dialog('new command editor', () => p.page.click('.tool[data-act="add"]'));
  await act(p, '.tool[data-act="add"]');
  await dialog('library', () => p.page.click('#modalHost [data-value="library"]'));
  await dialog('export', () => p.page.click('.tool[data-act="export"]'));
  await dialog('message', () => p.page.evaluate(() => void window.__services.messageDialog('A message')));
  await dialog('confirm', () => p.page.evaluate(() => void window.__services.confirmDialog('Sure?')));
  await dialog('parameters', () => p.page.evaluate(() => void window.__services.parametersPrompt('Which?')));
  await act(p, '[data-act="tab"][data-tab="schedules"]');
  await look('tasks tab');
  await dialog('task editor', () => p.page.click('.tool[data-act="addSchedule"]'));
  await act(p, '[data-act="tab"][data-tab="settings"]');
  await look('settings tab');
  await dialog('download', () => p.page.click('[data-act="downloadHostApp"]'));
  await dialog('QR code', () => p.page.click('[data-act="showApiKeyQR"]'));
  await dialog('hold to delete', () => p.page.click('[data-device-row="local"] [data-act="deleteTrustedDevice"]'));
  await act(p, '[data-act="tab"][data-tab="diagnostics"]');
  await look('diagnostics tab');
  await act(p, '[data-act="tab"][data-tab="settings"]');
  await act(p, '[data-act="developerPage"]');
  await look('developer page');
  await act(p, '[data-act="developerConsole"]');
  await look('console');
  await act(p, '#modalHost [data-act="developerConsoleClose"]');
  await act(p, '[data-act="accountPage"]');
  await look('account page');
  await p.emit('trusted-device-approval-requested', phone('asking', { status: 'pending' }));
  await p.advance(1);
  assert.equal(await p.exists('#modalHost [data-role="approval"]'), true);
  await look('approval dialog');
  await p.shot('approval-1280x800');
  assert.deepEqual(missing, []);
  assert.deepEqual(icons, []);
  await p.close();
});

test('the download dialogs keep their buttons inside the sheet', { skip }, async () => {
  for (const size of kSizes) {
    const p = await open({ viewport: size });
    await act(p, '[data-act="tab"][data-tab="settings"]');
    for (const entry of ['downloadHostApp', 'downloadIOSApp']) {
      await act(p, `[data-act="${entry}"]`);
      if (entry === 'downloadHostApp') await p.shot(`download-${size.width}x${size.height}`);
      const seen = await p.page.evaluate(() => {
        const sheet = document.querySelector('#modalHost .sheet');
        const s = sheet.getBoundingClientRect();
        const inner = { left: s.left + sheet.clientLeft, right: s.left + sheet.clientLeft + sheet.clientWidth };
        return {
          overflow: sheet.scrollWidth > sheet.clientWidth,
          buttons: [...sheet.querySelectorAll('.actions button')].map((b) => {
            const r = b.getBoundingClientRect();
            return [b.textContent, r.left >= inner.left && r.right <= inner.right && b.scrollWidth <= b.clientWidth + 1];
          }),
        };
      });
      const expected = ['Copy Link', 'Share Link', 'Cancel'];
      if (entry === 'downloadHostApp') expected.unshift('Open in Browser');
      assert.deepEqual(seen, { overflow: false, buttons: expected.map((b) => [b, true]) }, `${size.width}: ${entry}`);
      await act(p, '#modalHost [data-value="cancel"]');
    }
    await p.close();
  }
});

test('the items table: the documented proportions over the whole width, whole headers, the badge always shown, tooltips on hover and focus', { skip }, async () => {
  for (const size of kSizes) {
    const p = await open({ viewport: size });
    await p.shot(`items-${size.width}x${size.height}`);
    const seen = await p.page.evaluate(() => {
      const table = document.querySelector('[data-role="items-table"]');
      const heads = [...table.tHead.rows[0].cells];
      const row = document.querySelector('tr[data-id="term"]');
      const badge = row.querySelector('.badge').getBoundingClientRect();
      const cell = row.cells[0].getBoundingClientRect();
      return {
        table: table.getBoundingClientRect().width,
        widths: heads.map((h) => h.getBoundingClientRect().width),
        cut: heads.filter((h) => h.scrollWidth > h.clientWidth).map((h) => [h.textContent, h.dataset.tooltip]),
        type: [...table.tBodies[0].rows].every((r) => r.cells[3].scrollWidth <= r.cells[3].clientWidth),
        heights: [...new Set(heads.map((h) => Math.round(h.getBoundingClientRect().height)))],
        badge: badge.left >= cell.left && badge.right <= cell.right && badge.width > 0,
      };
    });
    const weights = [17, 34, 8, 9, 15, 12, 18, 8];
    const sum = seen.widths.reduce((a, b) => a + b, 0);
    assert.ok(Math.abs(sum - seen.table) < 1, `${size.width}: the columns fill the table (${sum} of ${seen.table})`);
    seen.widths.forEach((w, i) => assert.ok(Math.abs(w - (seen.table * weights[i]) / 121) < 1, `${size.width}: column ${i} is ${w}`));
    // At 1280 px every header and type reads whole; at the table's least width a header that
    // cannot be whole ends in an ellipsis and has its text as a tooltip.
    if (size.width >= 1280) assert.deepEqual([seen.cut, seen.type], [[], true], `${size.width}: cut headers or types`);
    for (const [text, tip] of seen.cut) assert.equal(tip, text);
    assert.deepEqual(seen.heights, [32], `${size.width}: header rows on one line`);
    assert.equal(seen.badge, true, `${size.width}: the terminal badge beside a long name`);
    await p.close();
  }

  const p = await open();
  const tipFor = async (selector, how) => {
    if (how === 'hover') await p.page.hover(selector);
    else await p.page.focus(selector);
    const tip = await p.page.evaluate(() => {
      const t = document.querySelector('[data-role="tooltip"]');
      return t.hidden ? null : t.textContent;
    });
    await p.page.mouse.move(0, 0);
    await p.page.evaluate(() => document.activeElement?.blur());
    return tip;
  };
  const box = 'tr[data-id="term"] input[type="checkbox"]';
  const badge = 'tr[data-id="term"] .badge';
  assert.equal(await tipFor(box, 'hover'), `Enable or disable ${kTerminal.name}`);
  assert.equal(await tipFor(badge, 'hover'), 'Runs in Terminal');
  // The keyboard reaches the table as one stop (the badge and the box are the pointer's), and
  // a tool's tooltip shows on keyboard focus.
  await p.page.focus('[data-role="search"]');
  await p.page.keyboard.press('Tab');
  assert.equal(await p.page.evaluate(() => document.activeElement.dataset.role), 'items-table');
  await p.page.keyboard.press('Shift+Tab');
  await p.page.keyboard.press('Shift+Tab');
  assert.equal(
    await p.page.evaluate(() => {
      const t = document.querySelector('[data-role="tooltip"]');
      return t.hidden ? null : t.textContent;
    }),
    'Open scheduled tasks',
  );
  await p.close();
});

test('switches with their labels beside them, monospace code fields, the Server panel in a label column, no empty toolbar band', { skip }, async () => {
  const p = await open();
  // The switch's look and its label's place, in every place a switch stands.
  const switches = () =>
    p.page.evaluate(() =>
      [...document.querySelectorAll('.switch-row')].filter((r) => r.offsetParent).map((row) => {
        const box = row.querySelector('input.switch');
        const label = row.querySelector('span');
        const b = box.getBoundingClientRect();
        const l = label.getBoundingClientRect();
        const cs = getComputedStyle(box);
        return {
          label: label.textContent,
          drawn: cs.appearance === 'none' && b.width > b.height && cs.borderRadius !== '0px',
          beside: l.left - b.right >= 0 && l.left - b.right <= 12 && Math.abs((l.top + l.bottom) / 2 - (b.top + b.bottom) / 2) < 3,
        };
      }),
    );
  const allGood = (list, where) => {
    assert.ok(list.length > 0, where);
    for (const s of list) assert.deepEqual([s.label, s.drawn, s.beside], [s.label, true, true], where);
  };
  const mono = (selector) => p.page.$eval(selector, (el) => getComputedStyle(el).fontFamily);
  await act(p, '.tool[data-act="add"]');
  allGood(await switches(), 'command editor');
  assert.match(await mono('#modalHost [data-role="command"]'), /monospace/);
  await act(p, '#modalHost [data-value="cancel"]');
  await act(p, '[data-act="tab"][data-tab="schedules"]');
  await act(p, '.tool[data-act="addSchedule"]');
  allGood(await switches(), 'task editor');
  await act(p, '#modalHost [data-value="cancel"]');
  await act(p, '[data-act="tab"][data-tab="settings"]');
  allGood(await switches(), 'settings');
  assert.match(await mono('[data-role="api-key"]'), /monospace/);
  const form = await p.page.evaluate(() =>
    [...document.querySelectorAll('[data-panel="server"] .form-row')].map((row) => {
      const [label, field] = row.children;
      return [Math.round(label.getBoundingClientRect().width), Math.round(field.getBoundingClientRect().left - label.getBoundingClientRect().left)];
    }),
  );
  assert.deepEqual(form, [
    [170, 180],
    [170, 180],
    [170, 180],
    [170, 180],
  ]);
  await act(p, '[data-act="developerPage"]');
  allGood(await switches(), 'developer page');
  await p.close();

  // At 980 px or less the toolbar takes a second line only for the search box.
  const narrow = await open({ viewport: { width: 960, height: 700 } });
  const band = () => narrow.page.evaluate(() => getComputedStyle(document.querySelector('.shell')).gridTemplateRows.split(' ')[2]);
  assert.equal(await band(), '96px');
  for (const tab of ['schedules', 'settings', 'diagnostics']) {
    await narrow.page.click(`[data-act="tab"][data-tab="${tab}"]`);
    await narrow.settle();
    assert.equal(await band(), '52px', tab);
  }
  await narrow.close();
});
