// The Scheduled Tasks tab and editor, the page's restart of the host services after a change of
// the tasks, and the import and export dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kWithParams = { id: 'say', name: 'Say', command: 'spd-say {params}', kind: 'command', isEnabled: false };
const kPlain = { id: 'plain', name: 'Plain', command: 'echo hi', kind: 'command', isEnabled: true };
const kSensor = { id: 'sense', name: 'Sense', command: 'df', kind: 'sensor', isEnabled: true };
const kTask = {
  id: 'task-1',
  name: 'Morning',
  commandID: 'say',
  commandName: 'Say',
  parameters: 'hello',
  isEnabled: true,
  scheduleType: 'weekly',
  scheduleDescription: 'Weekly on Mon at 07:30',
  timeOfDayMinutes: 450,
  weekdays: [2],
  notifyOnRun: true,
  notifyOnIOSRun: true,
  lastOutcome: '',
  nextRunAt: '2026-03-09T07:30:00Z',
  lastRunAt: '2026-03-02T07:30:00Z',
};

function dashboardWith(commands, schedules) {
  return { ...suite.fx.dashboard, commands, schedules, config: { ...suite.fx.dashboard.config, commands } };
}

async function openWith(commands, schedules, overrides = {}) {
  const dashboard = dashboardWith(commands, schedules);
  return openStarted(suite.rig, {
    answers: answersFrom(suite.fx, {
      GetDashboard: { value: dashboard },
      SaveSchedule: { value: dashboard },
      DeleteSchedule: { value: dashboardWith(commands, []) },
      RestartHostServices: { value: dashboard },
      ...overrides,
    }),
  });
}

const taskEditor = '#modalHost [data-role="task-editor"]';
const transfer = '#modalHost [data-role="transfer-dialog"]';
const sent = async (p, name) => (await p.calls(name)).map((c) => c.args);

async function clickAndSettle(p, selector) {
  await p.page.click(selector);
  await p.settle();
}

async function toTasks(p) {
  await clickAndSettle(p, '[data-act="tab"][data-tab="schedules"]');
}

test('the tasks table and its empty row', { skip }, async () => {
  const bare = { id: 'bare', name: 'Bare', commandID: 'gone', scheduleType: 'daily', isEnabled: false };
  const p = await openWith([kWithParams], [kTask, bare]);
  await toTasks(p);
  const rows = await p.page.evaluate(() => [...document.querySelectorAll('[data-role="tasks-table"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(rows, [
    ['Morning', 'Say', 'Weekly on Mon at 07:30', '', 'Host, iOS', 'Unknown', '2026-03-09T07:30:00Z'],
    ['Bare', 'gone', 'daily', '', 'None', 'Unknown', 'Never'],
  ]);
  assert.equal(await p.exists('tr[data-id="task-1"] input:disabled:checked'), true);
  await p.close();
  const empty = await openWith([kWithParams], []);
  await toTasks(empty);
  assert.equal(await empty.text('[data-role="tasks-table"] tbody'), 'No scheduled tasks yet');
  await empty.close();
});

test('a new task: commands only, {params} rules the parameters, the times read back as the table says', { skip }, async () => {
  const cases = [
    ['7', 420],
    ['25:00', 1439],
    ['', 540],
    ['a', 0],
    ['7x', 0],
  ];
  const p = await openWith([kSensor, kPlain, kWithParams], []);
  await toTasks(p);
  for (const [time, minutes] of cases) {
    await clickAndSettle(p, '.table-actions [data-act="addSchedule"]');
    assert.equal(await p.text(`${taskEditor} .dialog-title`), 'Add Scheduled Task');
    assert.deepEqual(
      await p.page.evaluate((s) => [...document.querySelectorAll(`${s} [data-role="command"] option`)].map((o) => o.textContent), taskEditor),
      ['Plain', 'Say'],
      'no sensor, disabled commands too',
    );
    assert.equal(await p.page.inputValue(`${taskEditor} [data-role="time"]`), '09:00');
    assert.equal(await p.page.isChecked(`${taskEditor} [data-role="notify-host"]`), true);
    const params = `${taskEditor} [data-role="parameters"]`;
    assert.equal(await p.page.isDisabled(params), true);
    assert.equal(await p.page.getAttribute(params, 'placeholder'), 'Selected command does not contain {params}');
    await p.page.selectOption(`${taskEditor} [data-role="command"]`, 'say');
    assert.equal(await p.page.isDisabled(params), false);
    assert.equal(await p.page.getAttribute(params, 'placeholder'), 'Parameters inserted into {params}');
    await p.page.fill(params, '  typed  ');
    // Back to a command without {params}: what the field holds is not sent.
    await p.page.selectOption(`${taskEditor} [data-role="command"]`, 'plain');
    await p.page.fill(`${taskEditor} [data-role="name"]`, 'Task');
    await p.page.fill(`${taskEditor} [data-role="time"]`, time);
    await clickAndSettle(p, `${taskEditor} [data-value="save"]`);
  }
  const saves = (await sent(p, 'SaveSchedule')).map(([t]) => t);
  assert.deepEqual(saves.map((t) => t.timeOfDayMinutes), cases.map(([, m]) => m));
  for (const t of saves) {
    assert.deepEqual(
      [t.commandID, t.parameters, t.scheduleType, t.isEnabled, t.notifyOnRun, t.notifyOnIOSRun, t.name],
      ['plain', '', 'daily', true, true, false, 'Task'],
    );
    assert.match(t.id, /^[0-9A-F-]{36}$/);
  }
  // Each save restarts the host services, without a toast.
  assert.equal((await sent(p, 'RestartHostServices')).length, cases.length);
  assert.equal(await p.exists('.toast'), false);
  await p.close();
});

test('editing a task keeps what the editor has no field for and sends the trimmed parameters', { skip }, async () => {
  const p = await openWith([kPlain, kWithParams], [kTask]);
  await toTasks(p);
  await p.page.dblclick('tr[data-id="task-1"] td:first-child');
  await p.settle();
  assert.equal(await p.text(`${taskEditor} .dialog-title`), 'Edit Scheduled Task');
  assert.equal(await p.page.inputValue(`${taskEditor} [data-role="time"]`), '07:30');
  assert.equal(await p.page.inputValue(`${taskEditor} [data-role="type"]`), 'weekly');
  await p.page.fill(`${taskEditor} [data-role="parameters"]`, ' good night ');
  await clickAndSettle(p, `${taskEditor} [data-value="save"]`);
  const [[t]] = await sent(p, 'SaveSchedule');
  assert.deepEqual([t.id, t.parameters, t.weekdays, t.timeOfDayMinutes, t.notifyOnIOSRun], ['task-1', 'good night', [2], 450, true]);
  assert.equal(await p.exists('tr[data-id="task-1"].selected'), true);
  await p.close();
});

test('a failed task save leaves the editor open with its error and restarts nothing', { skip }, async () => {
  const p = await openWith([kPlain], [], { SaveSchedule: [{ error: 'schedules: bad file' }, { value: dashboardWith([kPlain], []) }] });
  await toTasks(p);
  await clickAndSettle(p, '.tool[data-act="addSchedule"]');
  assert.equal(await p.page.isVisible(`${taskEditor} [data-role="save-error"]`), false);
  await clickAndSettle(p, `${taskEditor} [data-value="save"]`);
  assert.equal(await p.exists(taskEditor), true);
  assert.equal(await p.page.isVisible(`${taskEditor} [data-role="save-error"]`), true);
  assert.equal(await p.text(`${taskEditor} [data-role="save-error"]`), 'Could not save the task: schedules: bad file');
  assert.deepEqual(await sent(p, 'RestartHostServices'), []);
  await clickAndSettle(p, `${taskEditor} [data-value="save"]`);
  assert.equal(await p.exists(taskEditor), false, 'the second save went through');
  await p.close();
});

test('a task whose command is gone keeps it, and the editor says the command is missing', { skip }, async () => {
  const orphan = { ...kTask, id: 'orphan', commandID: 'gone-cmd', commandName: 'Old Backup', parameters: 'kept' };
  const p = await openWith([kPlain, kWithParams], [orphan]);
  await toTasks(p);
  await p.page.dblclick('tr[data-id="orphan"] td:first-child');
  await p.settle();
  const command = `${taskEditor} [data-role="command"]`;
  assert.equal(await p.page.inputValue(command), 'gone-cmd');
  assert.equal(await p.text(`${command} option:checked`), 'Missing command (Old Backup)');
  assert.equal(await p.page.isVisible(`${taskEditor} [data-role="missing-note"]`), true);
  await p.page.fill(`${taskEditor} [data-role="name"]`, 'Renamed');
  await clickAndSettle(p, `${taskEditor} [data-value="save"]`);
  const [[saved]] = await sent(p, 'SaveSchedule');
  assert.deepEqual([saved.name, saved.commandID, saved.parameters], ['Renamed', 'gone-cmd', 'kept']);
  // Another command chosen: the note goes, and the task follows the choice.
  await p.page.dblclick('tr[data-id="orphan"] td:first-child');
  await p.settle();
  await p.page.selectOption(command, 'plain');
  assert.equal(await p.page.isVisible(`${taskEditor} [data-role="missing-note"]`), false);
  await p.close();
});

test('delete and run of a task; a failed restart shows its dialog', { skip }, async () => {
  const p = await openWith([kWithParams], [kTask], {
    RunSchedule: { value: { success: true, output: 'spoken' } },
    RestartHostServices: { error: 'api: port in use' },
  });
  await toTasks(p);
  await clickAndSettle(p, 'tr[data-id="task-1"] td:first-child');
  await clickAndSettle(p, '.table-actions [data-act="runSchedule"]');
  await p.until(() => document.querySelector('[data-role="run-title"]'));
  assert.deepEqual(await sent(p, 'RunSchedule'), [['task-1']]);
  assert.equal(await p.text('[data-role="run-title"]'), 'Success');
  assert.equal(await p.text('[data-role="run-output"]'), 'spoken');
  await clickAndSettle(p, '#modalHost [data-value="done"]');

  await clickAndSettle(p, '.tool[data-act="deleteSchedule"]');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Delete schedule?');
  await clickAndSettle(p, '#modalHost [data-value="confirm"]');
  await p.until(() => document.querySelector('#modalHost .dialog-title')?.textContent === 'Quobex restart failed.');
  assert.deepEqual(await sent(p, 'DeleteSchedule'), [['task-1']]);
  assert.equal(await p.text('#modalHost .dialog-message'), 'The server could not be restarted. Error: api: port in use');
  assert.notEqual(await p.text('[data-role="server-pill"]'), 'Restarting server...');
  await p.close();
});

test('the restart marks the pill and the mask while it runs', { skip }, async () => {
  const p = await openWith([kPlain], [kTask], { RestartHostServices: { hold: true } });
  await toTasks(p);
  await clickAndSettle(p, 'tr[data-id="task-1"] td:first-child');
  await clickAndSettle(p, '.tool[data-act="deleteSchedule"]');
  await clickAndSettle(p, '#modalHost [data-value="confirm"]');
  await p.until(() => document.querySelector('[data-role="busy-mask"]'));
  assert.equal(await p.text('[data-role="busy-mask"] .busy-text'), 'Restarting Quobex server...');
  assert.equal(await p.text('[data-role="server-pill"]'), 'Restarting server...');
  await p.release('RestartHostServices', { value: dashboardWith([kPlain], []) });
  await p.settle();
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  assert.equal(await p.exists('.toast'), false, 'no success toast after a task change');
  assert.equal(await p.text('[data-role="tasks-table"] tbody'), 'No scheduled tasks yet');
  await p.close();
});

test('an import answer with null lists shows 0 items and a disabled Import', { skip }, async () => {
  const p = await openWith([kPlain], [], { OpenImportData: { value: JSON.stringify({ commands: null, scheduledTasks: null }) } });
  await clickAndSettle(p, '.tool[data-act="import"]');
  await p.until(() => document.querySelector('[data-role="transfer-dialog"]'));
  assert.equal(await p.text(`${transfer} .dialog-title`), 'Import Commands, Sensors & Scheduled Tasks');
  assert.equal(await p.text(`${transfer} [data-role="transfer-lead"]`), '0 items found. Select items to import. Existing IDs will be skipped.');
  assert.equal(await p.text(`${transfer} [data-role="transfer-list"]`), 'No items available.');
  assert.equal(await p.page.isDisabled(`${transfer} [data-role="transfer-confirm"]`), true);
  await p.close();
});

test('an empty import answer ends quietly; a file that is no JSON and the host\'s refusal are error toasts', { skip }, async () => {
  const refusal = 'the import file is 20.0 MiB; files over 16 MiB are not imported';
  const p = await openWith([kPlain], [], { OpenImportData: [{ value: '' }, { value: '{not json' }, { error: refusal }] });
  await clickAndSettle(p, '.tool[data-act="import"]');
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.equal(await p.exists('.toast'), false);
  await clickAndSettle(p, '.tool[data-act="import"]');
  assert.equal(await p.text('.toast .banner-title'), 'Import failed');
  await clickAndSettle(p, '.tool[data-act="import"]');
  assert.equal(await p.text('.toast .banner-title'), 'Import failed');
  assert.equal(await p.text('.toast .banner-detail'), refusal);
  await p.close();
});

test('an import of 10,000 items: the dialog opens with a first piece, answers input while the rest is drawn, and imports what is ticked', { skip }, async () => {
  const commands = Array.from({ length: 9000 }, (_, i) => ({ id: `c-${i}`, name: `Item ${String(i).padStart(5, '0')}`, kind: i % 3 ? 'command' : 'sensor', command: 'true' }));
  const tasks = Array.from({ length: 1000 }, (_, i) => ({ id: `t-${i}`, name: `Task ${String(i).padStart(4, '0')}`, commandID: 'c-1' }));
  const file = JSON.stringify({ commands, scheduledTasks: tasks });
  const after = dashboardWith([kPlain, commands[1]], []);
  const p = await openWith([kPlain], [], { OpenImportData: { value: file }, ImportSelectedData: { value: after } });
  await clickAndSettle(p, '.tool[data-act="import"]');
  await p.until(() => document.querySelector('[data-role="transfer-dialog"]'));
  assert.equal(await p.text(`${transfer} [data-role="transfer-lead"]`), '10000 items found. Select items to import. Existing IDs will be skipped.');
  const drawn = () => p.page.evaluate((s) => document.querySelectorAll(`${s} .transfer-item`).length, transfer);
  const first = await drawn();
  assert.ok(first > 0 && first <= 500, `the dialog opens with a first piece (${first} rows)`);
  // Input meanwhile: "Deselect All" covers rows not drawn yet, a tick on a drawn row counts.
  await clickAndSettle(p, `${transfer} [data-value="none"]`);
  await p.page.check(`${transfer} input[data-id="c-1"]`);
  await p.advance(20);
  const second = await drawn();
  assert.ok(second > first && second < 10000, `a frame adds a piece (${second} rows)`);
  await p.page.check(`${transfer} input[data-id="c-2"]`);
  await p.advance(2000);
  assert.equal(await drawn(), 10000);
  const ticked = await p.page.evaluate((s) => [...document.querySelectorAll(`${s} input:checked`)].map((b) => b.dataset.id), transfer);
  assert.deepEqual(ticked.sort(), ['c-1', 'c-2']);
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  const [[text, commandIDs, taskIDs]] = await sent(p, 'ImportSelectedData');
  assert.equal(text, file);
  assert.deepEqual([commandIDs.sort(), taskIDs], [['c-1', 'c-2'], []]);
  assert.equal(await p.text('.toast .banner-detail'), 'Imported 1 new items');

  // Select All before the list is drawn ticks every item, drawn or not.
  await clickAndSettle(p, '.tool[data-act="import"]');
  await p.until(() => document.querySelector('[data-role="transfer-dialog"]'));
  await clickAndSettle(p, `${transfer} [data-value="none"]`);
  await clickAndSettle(p, `${transfer} [data-value="all"]`);
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  const [, [, allCommands, allTasks]] = await sent(p, 'ImportSelectedData');
  assert.deepEqual([allCommands.length, allTasks.length], [9000, 1000]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('an import counts only the items whose IDs are new', { skip }, async () => {
  const file = {
    commands: [
      { id: 'PLAIN', name: 'Plain again', kind: 'command' },
      { id: 'new-1', name: 'beta', kind: 'command' },
      { id: 'new-s', name: 'Alpha sensor', kind: 'sensor' },
    ],
    scheduledTasks: [{ id: 'new-t', name: 'Nightly' }],
  };
  const after = dashboardWith(
    [kPlain, { id: 'new-1', name: 'beta', kind: 'command' }, { id: 'new-s', name: 'Alpha sensor', kind: 'sensor' }],
    [{ id: 'new-t', name: 'Nightly' }],
  );
  const p = await openWith([kPlain], [], { OpenImportData: { value: JSON.stringify(file) }, ImportSelectedData: { value: after } });
  await clickAndSettle(p, '.tool[data-act="import"]');
  await p.until(() => document.querySelector('[data-role="transfer-dialog"]'));
  assert.equal(await p.text(`${transfer} [data-role="transfer-lead"]`), '4 items found. Select items to import. Existing IDs will be skipped.');
  const listed = await p.page.evaluate((s) => [...document.querySelectorAll(`${s} .transfer-head, ${s} .transfer-item`)].map((e) =>
        e.classList.contains('transfer-head') ? e.textContent.trim() : [...e.querySelectorAll('span')].map((x) => x.textContent).join(' '),
      ), transfer);
  assert.deepEqual(listed, [
    'COMMANDS 2',
    'beta Command',
    'Plain again Command',
    'SENSORS 1',
    'Alpha sensor Sensor',
    'SCHEDULED TASKS 1',
    'Nightly Scheduled Task',
  ]);
  await clickAndSettle(p, `${transfer} [data-value="none"]`);
  await p.page.check(`${transfer} input[data-id="new-s"]`);
  await p.page.check(`${transfer} input[data-id="PLAIN"]`);
  await p.page.check(`${transfer} input[data-id="new-t"]`);
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  const [[text, commandIDs, taskIDs]] = await sent(p, 'ImportSelectedData');
  assert.equal(text, JSON.stringify(file));
  assert.deepEqual([commandIDs.sort(), taskIDs], [['PLAIN', 'new-s'], ['new-t']]);
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.equal(await p.text('.toast .banner-title'), 'Import complete');
  assert.equal(await p.text('.toast .banner-detail'), 'Imported 3 new items');
  await p.close();
});

test('export: all ticked; a cancelled save keeps the dialog without a toast; then the count', { skip }, async () => {
  const p = await openWith([kPlain, kSensor], [kTask], { SaveExportData: [{ value: -1 }, { value: 3 }, { error: 'export: disk full' }] });
  await clickAndSettle(p, '.tool[data-act="export"]');
  assert.equal(await p.text(`${transfer} .dialog-title`), 'Export Commands, Sensors & Scheduled Tasks');
  assert.equal(await p.text(`${transfer} [data-role="transfer-lead"]`), 'Select items to export. All items are selected by default.');
  assert.equal(await p.page.evaluate((s) => [...document.querySelectorAll(`${s} input[type=checkbox]`)].every((b) => b.checked), transfer), true);
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  assert.deepEqual(await sent(p, 'SaveExportData'), [[['plain', 'sense'], ['task-1']]]);
  assert.equal(await p.exists(transfer), true, 'the dialog stays');
  assert.equal(await p.exists('.toast'), false);
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  assert.equal(await p.exists('#modalHost > *'), false);
  assert.equal(await p.text('.toast .banner-detail'), 'Exported 3 items');
  await clickAndSettle(p, '.tool[data-act="export"]');
  await clickAndSettle(p, `${transfer} [data-value="confirm"]`);
  assert.equal(await p.text('.toast .banner-title'), 'Export failed');
  assert.equal(await p.exists('#modalHost > *'), false, 'a failure closes the dialog');
  await p.close();
});
