// What the keyboard reaches and what it leaves alone, at the size of a 1366 × 768 screen: the
// Diagnostics tab and the library's details are stops that scroll by key, sheets keep their
// buttons in the window, a key held into the next dialog presses nothing there, a tooltip goes
// with its control, a run shows at once that it runs, and a saved item is brought into view.
// Screenshots go to QUOBEX_PAGE_SHOTS when it names a folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;
const kScreen = { width: 1366, height: 768 };

const command = (i) => ({ id: `c${i}`, name: `Command ${i}`, command: `echo ${i}`, kind: 'command', isEnabled: true, numRuns: 0 });
const kMany = Array.from({ length: 60 }, (_, i) => command(i));
const kLibrary = Array.from({ length: 40 }, (_, i) => ({ name: `Entry ${i}`, command: `echo ${i}`, kind: 'command', category: `Cat ${i % 3}`, details: 'A long note. '.repeat(60) }));
const kPhone = { deviceID: 'ph-1', name: 'Ann Phone', model: 'Phone 15', lastSeen: '2026-03-07T11:59:00Z', status: 'approved' };

function dashboard(extra = {}) {
  const d = suite.fx.dashboard;
  const commands = extra.commands ?? d.commands;
  return { ...d, config: { ...d.config, commands }, ...extra, commands };
}
// Diagnostics with enough interfaces that the tab is taller than the window.
function tallDiagnostics() {
  const interfaces = Array.from({ length: 30 }, (_, i) => ({ name: `eth${i}`, ipv4: [`10.0.${i}.2`], flags: ['up'] }));
  return { ...suite.fx.diagnostics, networkInterfaces: interfaces, interfaces };
}

const open = (answers = {}, dash = dashboard(), viewport = kScreen) =>
  openStarted(suite.rig, {
    harness: true,
    viewport,
    answers: answersFrom(suite.fx, { GetDashboard: { value: dash }, GetCommandLibrary: { value: kLibrary }, ...answers }),
  });

const active = (p) => p.page.evaluate(() => {
  const a = document.activeElement;
  return a?.getAttribute('aria-label') ?? a?.dataset.value ?? a?.dataset.act ?? a?.tagName;
});

// Whether every element matching selector stands wholly inside the window.
const inWindow = (p, selector) =>
  p.page.evaluate((s) => [...document.querySelectorAll(s)].every((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
  }), selector);

test('the Diagnostics tab is a stop that scrolls by key to its end; the library details too; sheets keep their buttons in the window', { skip }, async () => {
  const p = await open({ GetDiagnostics: { value: tallDiagnostics() } });
  await p.shot('dashboard-1366x768');
  assert.equal(await inWindow(p, '.table-actions .btn'), true, '+ Add, Run and Settings above the status bar');
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  await p.advance(50);
  await p.page.focus('.tool[data-act="refreshDiagnostics"]');
  await p.press('Tab');
  assert.equal(await active(p), 'Diagnostics', 'Tab goes from the tools into the tab');
  const scroll = () => p.page.evaluate(() => {
    const s = document.querySelector('[data-scroll-key="diagnostics"]');
    return { top: s.scrollTop, max: s.scrollHeight - s.clientHeight };
  });
  assert.ok((await scroll()).max > 200, 'the tab is taller than its view');
  await p.press('PageDown');
  await p.until(() => document.querySelector('[data-scroll-key="diagnostics"]').scrollTop > 0);
  await p.press('End');
  await p.until(() => {
    const s = document.querySelector('[data-scroll-key="diagnostics"]');
    return s.scrollTop >= s.scrollHeight - s.clientHeight - 1;
  });
  assert.equal(await inWindow(p, '[data-panel="cloud"] .note'), true, 'the Cloud Runtime note is in view');
  await p.shot('diagnostics-scrolled-by-keyboard');

  // The library sheet on a window shorter than the sheet: its buttons in view without the focus.
  await p.page.setViewportSize({ width: 1366, height: 620 });
  await p.page.click('[data-act="tab"][data-tab="items"]');
  await p.advance(50);
  await p.page.click('.tool[data-act="add"]');
  await p.advance(50);
  assert.equal(await inWindow(p, '#modalHost .actions .btn'), true, 'the editor keeps Test, Cancel and Save in the window');
  await p.page.click('#modalHost [data-value="library"]');
  await p.advance(50);
  assert.equal(await inWindow(p, '#modalHost .sheet'), true, 'the library sheet fits the window');
  assert.equal(await inWindow(p, '#modalHost .actions .btn'), true, 'Cancel and Use Selected in view');
  await p.page.setViewportSize(kScreen);
  await p.advance(50);
  await p.shot('library-sheet-1366x768');
  // The details are a stop of their own after the table, and scroll by key.
  await p.page.focus('[data-role="library-table"]');
  await p.press('Tab');
  assert.equal(await active(p), 'Details');
  await p.press('End');
  await p.until(() => {
    const d = document.querySelector('.library-details');
    return d.scrollHeight > d.clientHeight && d.scrollTop >= d.scrollHeight - d.clientHeight - 1;
  });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('Space held on "Delete Permanently" into the next message presses nothing there; a tooltip goes with its control', { skip }, async () => {
  const withPhone = dashboard({ trustedDevices: [kPhone] });
  const p = await open({ DeleteTrustedDevice: { value: dashboard({ trustedDevices: [] }) } }, withPhone);
  await p.page.click('[data-act="tab"][data-tab="settings"]');
  await p.advance(50);
  await p.page.click('[data-act="deleteTrustedDevice"]');
  await p.advance(50);
  await p.page.focus('#modalHost [data-role="hold"]');
  await p.page.keyboard.down(' ');
  await p.advance(2100);
  await p.until(() => document.querySelector('#modalHost .dialog-title')?.textContent === 'Device Deleted');
  // The key goes on repeating, then is let go, on the message's OK.
  await p.page.keyboard.down(' ');
  await p.page.keyboard.down(' ');
  await p.page.keyboard.up(' ');
  await p.settle();
  assert.equal(await p.text('#modalHost .dialog-title'), 'Device Deleted', 'the message is still open');
  assert.equal(await active(p), 'ok');
  // A press of its own closes it, and the tooltip OK had shows no more.
  await p.press(' ');
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="tooltip"]').hidden), true);

  // A tool's tooltip, shown by the keyboard, goes when the tool is hidden, and when it is taken out.
  for (const change of [(b) => { b.hidden = true; }, (b) => b.remove()]) {
    await p.page.click('[data-act="tab"][data-tab="items"]');
    await p.advance(50);
    await p.page.focus('.tool[data-act="import"]');
    await p.press('Tab');
    assert.equal(await p.text('[data-role="tooltip"]'), 'Export commands and scheduled tasks');
    assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="tooltip"]').hidden), false);
    // Measured where it stands: centred above its tool, 8 px between them.
    const gap = await p.page.evaluate(() => document.querySelector('.tool[data-act="export"]').getBoundingClientRect().top - document.querySelector('[data-role="tooltip"]').getBoundingClientRect().bottom);
    assert.ok(Math.abs(gap - 8) <= 1, `the tooltip stands 8 px above its tool (${gap})`);
    await p.page.evaluate(`(${change})(document.querySelector('.tool[data-act="export"]'))`);
    await p.settle();
    assert.equal(await p.page.evaluate(() => document.querySelector('[data-role="tooltip"]').hidden), true);
    await p.page.click('[data-act="tab"][data-tab="schedules"]');
    await p.advance(50);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a run shows at once that it runs, its row kept in view, until its result; a saved item is brought into view', { skip }, async () => {
  const p = await open({ RunCommand: { hold: true }, SaveCommand: { hold: true } }, dashboard({ commands: kMany }));
  const busy = () => p.page.evaluate(() => [
    document.querySelector('.table-actions [data-act="run"]').getAttribute('aria-busy'),
    document.querySelector('.tool[data-act="run"]').getAttribute('aria-busy'),
    document.querySelector('tr[data-id="c55"]')?.getAttribute('aria-busy') ?? null,
  ]);
  const rowInView = (id) => p.page.evaluate((rowId) => {
    const row = document.querySelector(`tr[data-id="${rowId}"]`);
    const view = document.querySelector('[data-scroll-key="items"]').getBoundingClientRect();
    const r = row?.getBoundingClientRect();
    // Rows stand at fractions of a pixel (the spacers take the rows' mean height).
    return Boolean(r) && r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
  }, id);
  // Row 55 picked, then the table scrolled back to the top: the run brings it back into view.
  await p.page.evaluate(() => { document.querySelector('[data-scroll-key="items"]').scrollTop = 1800; });
  await p.advance(50);
  await p.page.click('tr[data-id="c55"] td:first-child');
  await p.advance(50);
  await p.page.evaluate(() => { document.querySelector('[data-scroll-key="items"]').scrollTop = 0; });
  await p.advance(50);
  assert.equal(await rowInView('c55'), false);
  await p.page.focus('.table-actions [data-act="run"]');
  await p.press('Enter');
  // No page time has passed: the signs are there at once.
  assert.deepEqual(await busy(), ['true', 'true', 'true']);
  assert.equal(await active(p), 'run', 'the busy Run keeps the focus');
  assert.equal(await rowInView('c55'), true);
  await p.press('Enter');
  assert.equal((await p.calls('RunCommand')).length, 1, 'a busy Run does not run again');
  await p.advance(4000);
  assert.deepEqual(await busy(), ['true', 'true', 'true'], 'still busy while the run is out');
  await p.release('RunCommand', { value: { success: true, output: 'ok' } });
  await p.until(() => document.querySelector('[data-role="run-title"]')?.textContent === 'Success');
  assert.deepEqual(await busy(), [null, null, 'false']);
  assert.equal(await rowInView('c55'), true);
  await p.press('Enter');

  // A new item is saved at the end of the list: it is picked and shown.
  await p.page.evaluate(() => { document.querySelector('[data-scroll-key="items"]').scrollTop = 0; });
  await p.advance(50);
  await p.page.click('.tool[data-act="add"]');
  await p.advance(50);
  await p.page.fill('#modalHost [data-role="name"]', 'Command 60');
  await p.page.fill('#modalHost [data-role="command"]', 'echo 60');
  await p.page.click('#modalHost [data-value="save"]');
  await p.settle();
  const [saved] = (await p.calls('SaveCommand')).map((c) => c.args[0].command);
  await p.release('SaveCommand', { value: dashboard({ commands: [...kMany, { ...command(60), ...saved }] }) });
  await p.until(() => !document.querySelector('#modalHost > *') && !document.querySelector('[data-role="busy-mask"]'));
  await p.advance(50);
  assert.equal(await rowInView(saved.id), true, 'the saved item is in view');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the Diagnostics tab idle: the poll and the ticker rewrite the uptime texts alone', { skip }, async () => {
  const p = await open();
  await p.page.click('[data-act="tab"][data-tab="diagnostics"]');
  await p.advance(50);
  await p.page.evaluate(() => {
    window.__drawn = [document.querySelector('[data-role="content"]'), document.querySelector('[data-role="network-text"]')];
  });
  const uptime = () => p.text('[data-live="server-uptime"]');
  const tile = () => p.text('[data-live="uptime"]');
  const before = [await uptime(), await tile()];
  const polls = (await p.calls('GetDashboard')).length;
  await p.advance(16000);
  assert.ok((await p.calls('GetDashboard')).length >= polls + 3, 'the poll ran');
  assert.notEqual(await tile(), before[1], 'the tile ticks');
  assert.notEqual(await uptime(), before[0], 'the Network text follows at the poll');
  assert.equal(
    await p.page.evaluate(() => window.__drawn[0] === document.querySelector('[data-role="content"]') && window.__drawn[1] === document.querySelector('[data-role="network-text"]')),
    true,
    'the tab was not drawn anew',
  );
  assert.deepEqual(p.errors, []);
  await p.close();
});
