// The Commands & Sensors tab's search field: a keystroke redraws only the table's rows, keeps the
// field's focus and caret, shows the rows a full render shows, and leaves the actions working on
// the rows it kept or brought back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kBackup = { id: 'a1', name: 'Backup', command: 'tar czf /tmp/b.tgz ~/notes', kind: 'command', isEnabled: true, executionMode: 'terminal', numRuns: 3 };
const kDisk = { id: 's1', name: 'Disk', command: 'df -h', kind: 'sensor', isEnabled: false };
const kSay = { id: 'c1', name: 'Say <hi> & "bye"', command: 'spd-say hi', kind: 'command', isEnabled: true };
const kCalc = { id: 'c2', name: 'Calc', command: 'xcalc', kind: 'command', isEnabled: true };
const kAll = ['Backup >_ Terminal', 'Disk', 'Say <hi> & "bye"', 'Calc'];
const kEmpty = ['No commands or sensors yet'];

function dashboardWith(commands) {
  return { ...suite.fx.dashboard, commands, config: { ...suite.fx.dashboard.config, commands } };
}

async function openWith(commands) {
  return openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: dashboardWith(commands) } }) });
}

const search = '[data-role="search"]';
const body = '[data-role="items-table"] tbody';

// The first cell of every row, the field's value and caret, and whether it has the focus.
function seen(p) {
  return p.page.evaluate(
    ([s, b]) => {
      const field = document.querySelector(s);
      return {
        names: [...document.querySelectorAll(`${b} tr`)].map((r) => r.cells[0].textContent.trim()),
        value: field.value,
        caret: [field.selectionStart, field.selectionEnd],
        focused: document.activeElement === field,
      };
    },
    [search, body],
  );
}

// Notes the frame's parts; framePartsKept() is true while each is still the same element.
const markFrame = (p) =>
  p.page.evaluate(() => {
    const parts = ['.titlebar', '.tabs', '.toolbar', '[data-role="search"]', '[data-role="items-table"] thead', '.table-actions', '[data-role="statusbar"]'];
    window.__frame = parts.map((s) => document.querySelector(s));
  });
const framePartsKept = (p) =>
  p.page.evaluate(() => {
    const parts = ['.titlebar', '.tabs', '.toolbar', '[data-role="search"]', '[data-role="items-table"] thead', '.table-actions', '[data-role="statusbar"]'];
    return parts.every((s, i) => window.__frame[i] !== null && document.querySelector(s) === window.__frame[i]);
  });

// Typed one after another into the field, without any full render in between: the keys, then the
// field's value, its caret and the rows it shows.
const kSteps = [
  ['s', 's', 1, ['Backup >_ Terminal', 'Disk', 'Say <hi> & "bye"']],
  ['e', 'se', 2, ['Disk']],
  [['Backspace', 'Backspace'], '', 0, kAll],
  ['calc', 'calc', 4, ['Calc']],
  [['Home', 'x'], 'xcalc', 1, ['Calc']],
  [['Control+A', '<HI> &'], '<HI> &', 6, ['Say <hi> & "bye"']],
  [['Control+A', 'zz'], 'zz', 2, kEmpty],
  [['End', 'Backspace'], 'z', 1, ['Backup >_ Terminal']],
  [['Control+A', ' SENSOR  '], ' SENSOR  ', 9, ['Disk']],
  [['Control+A', 'Backspace'], '', 0, kAll],
];

async function press(p, keys) {
  for (const k of Array.isArray(keys) ? keys : [keys]) {
    if (k.length > 1 && /^[A-Z][a-z]+(\+[A-Za-z])?$/.test(k)) await p.page.keyboard.press(k);
    else await p.page.keyboard.type(k);
  }
  await p.settle();
}

test('a filter keystroke redraws only the rows and keeps the focus and caret in the field', { skip }, async () => {
  const p = await openWith([kBackup, kDisk, kSay, kCalc]);
  await p.page.click(`${body} tr[data-id="s1"] td:nth-child(4)`);
  await p.settle();
  await p.page.click(search);
  await markFrame(p);
  const drawn = [];
  for (const [keys, value, caret, names] of kSteps) {
    await press(p, keys);
    const what = `after ${JSON.stringify(keys)}`;
    assert.deepEqual(await seen(p), { names, value, caret: [caret, caret], focused: true }, what);
    assert.equal(await framePartsKept(p), true, `${what}: the frame was redrawn`);
    // The selected sensor stays highlighted whenever the filter shows it.
    assert.equal(await p.exists(`${body} tr[data-id="s1"]`), names.includes('Disk'), what);
    if (names.includes('Disk')) assert.equal(await p.exists(`${body} tr[data-id="s1"].selected`), true, what);
    drawn.push([value, await p.page.innerHTML(body)]);
  }
  // The rows each keystroke left are those a full render (a tab switch there and back) draws.
  for (const [value, markup] of drawn) {
    await p.page.fill(search, value);
    await p.page.click('[data-act="tab"][data-tab="schedules"]');
    await p.page.click('[data-act="tab"][data-tab="items"]');
    await p.settle();
    assert.equal(await p.page.inputValue(search), value);
    assert.equal(await p.page.innerHTML(body), markup, `filter ${JSON.stringify(value)}`);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('after keystrokes the rows act on their own items, and a new dashboard brings new rows', { skip }, async () => {
  const p = await openWith([kBackup, kDisk, kSay, kCalc]);
  await p.page.click(search);
  await press(p, 'c');
  await press(p, 'a');
  await press(p, 'Backspace');
  // "c" again: Backup, Say and Calc, two of them kept through the keystrokes and one put back.
  assert.deepEqual((await seen(p)).names, ['Backup >_ Terminal', 'Say <hi> & "bye"', 'Calc']);
  await p.page.click(`${body} tr[data-id="c2"] td:nth-child(2)`);
  await p.settle();
  assert.equal(await p.exists(`${body} tr[data-id="c2"].selected`), true);
  assert.equal(await p.exists('[data-act="edit"]:not(:disabled)'), true);
  assert.equal(await p.page.inputValue(search), 'c');

  await p.page.dblclick(`${body} tr[data-id="a1"] td:nth-child(2)`);
  await p.settle();
  assert.equal(await p.page.inputValue('#modalHost [data-role="name"]'), 'Backup');
  await p.page.click('#modalHost [data-act="dialog"][data-value="cancel"]');
  await p.settle();

  // The poll's dashboard renders in full; the rows the next keystrokes bring back show its records.
  const renamed = { ...kDisk, name: 'Disk usage', numRuns: 7 };
  await p.answer('GetDashboard', { value: dashboardWith([kBackup, renamed, kSay, kCalc]) });
  await p.advance(5000);
  await p.page.click(search);
  await press(p, 'End');
  await press(p, 'Backspace');
  assert.deepEqual((await seen(p)).names, ['Backup >_ Terminal', 'Disk usage', 'Say <hi> & "bye"', 'Calc']);
  assert.equal(await p.text(`${body} tr[data-id="s1"] td:nth-child(8)`), '7');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a keystroke keeps the list scrolled where it was, as far as the rows left allow', { skip }, async () => {
  const named = (word, n, kind) => Array.from({ length: n }, (_, i) => ({ id: `${word}-${i}`, name: `${word} ${i}`, command: 'true', kind, isEnabled: true }));
  const p = await openWith([...named('Alpha', 20, 'command'), ...named('Beta', 40, 'command')]);
  const scroll = '[data-scroll-key="items"]';
  const top = () => p.page.$eval(scroll, (el) => el.scrollTop);
  await p.page.$eval(scroll, (el) => {
    el.scrollTop = 600;
  });
  await p.page.click(search);
  // Twenty rows above the view go, the view stays at the same offset; then too few rows are left.
  for (const [keys, rows, expected] of [['beta', 40, 600], [' 39', 1, 0], [['Backspace', 'Backspace', 'Backspace'], 40, 0]]) {
    await press(p, keys);
    assert.equal((await seen(p)).names.length, rows, JSON.stringify(keys));
    assert.equal(await top(), expected, JSON.stringify(keys));
  }
  await p.close();
});
