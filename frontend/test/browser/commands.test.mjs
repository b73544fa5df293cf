// The Commands & Sensors tab and its command editor: what each action sends, the editor's
// checks, duplicates, the library picker, the test run's prompt and the enable toggle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const kUpperUuid = /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;
const kRunFields = ['lastRun', 'lastOutcome', 'lastResponse', 'numRuns'];

const kBackup = {
  id: 'backup-1',
  name: 'Backup',
  command: 'tar czf /tmp/b.tgz ~/notes',
  voice: 'backup',
  kind: 'command',
  allowParameters: false,
  requiresConfirmation: true,
  isEnabled: true,
  executionMode: 'terminal',
  terminalCompletionBehavior: 'close',
  lastRun: '7 Mar 2026 at 11:00:00',
  lastOutcome: 'Success',
  lastResponse: 'done',
  numRuns: 3,
};

function dashboardWith(commands) {
  return { ...suite.fx.dashboard, commands, config: { ...suite.fx.dashboard.config, commands } };
}

async function openWith(commands, overrides = {}) {
  const dashboard = dashboardWith(commands);
  return openStarted(suite.rig, {
    answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard }, SaveCommand: { value: dashboard }, ...overrides }),
  });
}

const editor = '#modalHost [data-role="command-editor"]';
const sent = async (p, name) => (await p.calls(name)).map((c) => c.args);

async function clickAndSettle(p, selector) {
  await p.page.click(selector);
  await p.settle();
}

test('the table: rows, badges, texts for what is missing, the filter, the selection', { skip }, async () => {
  const sensor = { id: 's1', name: 'Disk', command: 'df -h', kind: 'sensor', isEnabled: false, executionMode: 'terminal' };
  const p = await openWith([kBackup, sensor]);
  const rows = () => p.page.evaluate(() => [...document.querySelectorAll('[data-role="items-table"] tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())));
  assert.deepEqual(await rows(), [
    ['Backup >_ Terminal', 'tar czf /tmp/b.tgz ~/notes', '', 'Command', '7 Mar 2026 at 11:00:00', 'Success', 'done', '3'],
    ['Disk', 'df -h', '', 'Sensor', 'Never', 'Unknown', '', '0'],
  ]);
  // The declared shares add up to 121 %: the fixed layout keeps their proportions.
  const widths = await p.page.evaluate(() => {
    const cells = [...document.querySelectorAll('[data-role="items-table"] th')].map((th) => th.getBoundingClientRect().width);
    const sum = cells.reduce((a, b) => a + b, 0);
    return cells.map((w) => Math.round((w / sum) * 121));
  });
  assert.deepEqual(widths, [17, 34, 8, 9, 15, 12, 18, 8]);
  assert.equal(await p.exists('[data-role="items-table"] tr[data-id="backup-1"] input[data-act="item-toggle"]:checked'), true);
  assert.equal(await p.exists('[data-role="items-table"] tr[data-id="s1"] input[data-act="item-toggle"]:not(:checked)'), true);

  await p.page.fill('[data-role="search"]', '  SENSOR ');
  await p.settle();
  assert.deepEqual((await rows()).map((r) => r[0]), ['Disk']);
  await p.page.fill('[data-role="search"]', 'nothing like it');
  assert.deepEqual(await rows(), [['No commands or sensors yet']]);
  await p.page.fill('[data-role="search"]', '');

  assert.equal(await p.exists('.table-actions [data-act="run"]:disabled'), true);
  await clickAndSettle(p, 'tr[data-id="s1"] td:first-child');
  assert.equal(await p.exists('tr[data-id="s1"].selected'), true);
  assert.equal(await p.exists('.table-actions [data-act="run"]:disabled'), false);
  assert.equal(await p.exists('.tool[data-act="edit"]:disabled'), false);
  await p.page.dblclick('tr[data-id="backup-1"] td:nth-child(2)');
  await p.settle();
  assert.equal(await p.text(`${editor} .dialog-title`), 'Edit Command or Sensor');
  assert.equal(await p.page.inputValue(`${editor} [data-role="name"]`), 'Backup');
  await p.close();
});

test('a sensor disables the execution choice and is sent in the background, leaving nothing open', { skip }, async () => {
  const p = await openWith([kBackup]);
  await clickAndSettle(p, '.tool[data-act="add"]');
  assert.equal(await p.text(`${editor} .dialog-title`), 'Add Command or Sensor');
  assert.equal(await p.exists(`${editor} [data-value="library"]`), true);
  assert.equal(await p.exists(`${editor} [data-value="delete"]`), false);
  const finishedShown = () => p.page.isVisible(`${editor} [data-role="finished-row"]`);
  assert.equal(await finishedShown(), false, 'a background command shows no "When finished"');
  await p.page.selectOption(`${editor} [data-role="execution"]`, 'terminal');
  assert.equal(await finishedShown(), true);
  await p.page.selectOption(`${editor} [data-role="finished"]`, 'close');
  await p.page.check(`${editor} [data-role="requires-confirmation"]`);
  await p.page.selectOption(`${editor} [data-role="kind"]`, 'sensor');
  assert.equal(await p.page.isDisabled(`${editor} [data-role="execution"]`), true);
  assert.equal(await p.page.inputValue(`${editor} [data-role="execution"]`), 'background');
  assert.equal(await finishedShown(), false);
  await p.page.fill(`${editor} [data-role="name"]`, '  Load  ');
  await p.page.fill(`${editor} [data-role="command"]`, ' cat /proc/loadavg ');
  await clickAndSettle(p, `${editor} [data-value="save"]`);
  const [[request]] = await sent(p, 'SaveCommand');
  const c = request.command;
  assert.match(c.id, kUpperUuid);
  assert.deepEqual(
    [c.name, c.command, c.kind, c.executionMode, c.terminalCompletionBehavior, c.requiresConfirmation, c.isEnabled],
    ['Load', 'cat /proc/loadavg', 'sensor', 'background', 'leaveOpen', false, true],
  );
  for (const f of kRunFields) assert.equal(f in c, false, f);
  assert.equal(await p.exists('#modalHost > *'), false, 'the editor closed');
  assert.equal(await p.text('.toast .banner-title'), 'Item added');
  assert.equal(await p.text('.toast .banner-detail'), 'Added Load');
  await p.close();
});

test('saving with an empty name names the name; an empty command text names the text; nothing is sent', { skip }, async () => {
  const p = await openWith([kBackup]);
  await clickAndSettle(p, '.tool[data-act="add"]');
  const result = async () => [await p.text(`${editor} [data-role="result-title"]`), await p.text(`${editor} [data-role="result-text"]`)];
  assert.equal(await p.page.isVisible(`${editor} [data-role="result"]`), false);
  await clickAndSettle(p, `${editor} [data-value="save"]`);
  assert.deepEqual(await result(), ['Cannot save', 'Name is required.']);
  await p.page.fill(`${editor} [data-role="name"]`, 'N');
  await clickAndSettle(p, `${editor} [data-value="save"]`);
  assert.deepEqual(await result(), ['Cannot save', 'Command text is required.']);
  await clickAndSettle(p, `${editor} [data-value="test"]`);
  assert.deepEqual(await result(), ['Failed', 'Command text is required.']);
  assert.deepEqual(await sent(p, 'SaveCommand'), []);
  assert.deepEqual(await sent(p, 'TestCommand'), []);
  await p.close();
});

test('a saving failure shows in a message dialog that takes the editor\'s place', { skip }, async () => {
  const p = await openWith([kBackup], { SaveCommand: { error: 'config: disk full' } });
  await p.page.dblclick('tr[data-id="backup-1"] td:nth-child(2)');
  await p.settle();
  await clickAndSettle(p, `${editor} [data-value="save"]`);
  assert.equal(await p.text('#modalHost .dialog-message'), 'config: disk full');
  assert.equal(await p.exists(editor), false);
  await p.close();
});

test('a duplicate of Backup is "Backup (copy)" with a new upper-case ID and no history, opened as existing', { skip }, async () => {
  const p = await openWith([kBackup]);
  await clickAndSettle(p, 'tr[data-id="backup-1"] td:first-child');
  await clickAndSettle(p, '.tool[data-act="duplicate"]');
  const [[request]] = await sent(p, 'SaveCommand');
  const c = request.command;
  assert.equal(c.name, 'Backup (copy)');
  assert.match(c.id, kUpperUuid);
  assert.deepEqual(
    [c.command, c.voice, c.kind, c.isEnabled, c.requiresConfirmation, c.executionMode, c.terminalCompletionBehavior],
    [kBackup.command, 'backup', 'command', true, true, 'terminal', 'close'],
  );
  for (const f of kRunFields) assert.equal(f in c, false, f);
  assert.equal(await p.text(`${editor} .dialog-title`), 'Edit Command or Sensor');
  assert.equal(await p.page.inputValue(`${editor} [data-role="name"]`), 'Backup (copy)');
  assert.equal(await p.exists(`${editor} [data-value="delete"]`), true);
  // The copy is the selection and its own ID is what the editor saves.
  await clickAndSettle(p, `${editor} [data-value="save"]`);
  const second = (await sent(p, 'SaveCommand'))[1][0].command;
  assert.equal(second.id, c.id);
  await p.close();
});

test('a library entry with {params} arrives in a new editor with parameters allowed', { skip }, async () => {
  const library = [
    { category: 'System', name: 'Uptime', command: 'cat /proc/uptime', voice: '', kind: 'sensor', allowParameters: false, details: '' },
    { category: 'Speech', name: 'Say Text', command: "spd-say '{params}'", voice: 'say', kind: 'command', allowParameters: true, executionMode: 'background', terminalCompletionBehavior: 'leaveOpen', details: 'Speaks through the system' },
  ];
  const p = await openWith([kBackup], { GetCommandLibrary: { value: library } });
  await clickAndSettle(p, '.tool[data-act="add"]');
  await p.page.fill(`${editor} [data-role="name"]`, 'typed so far');
  await clickAndSettle(p, `${editor} [data-value="library"]`);
  const sheet = '#modalHost .sheet-library';
  assert.equal(await p.text(`${sheet} .dialog-title`), 'Command Library');
  assert.deepEqual(await p.page.evaluate((s) => [...document.querySelectorAll(`${s} select option`)].map((o) => o.textContent), sheet), ['All Categories', 'Speech', 'System']);
  assert.equal(await p.exists(`${sheet} tr[data-index="0"].selected`), true, 'the first shown entry is selected');
  // The table's body is its rows and nothing else (no text between them), in the library's order.
  const body = await p.page.evaluate((s) => {
    const tbody = document.querySelector(`${s} tbody`);
    return {
      nodes: [...tbody.childNodes].map((n) => n.nodeName),
      rows: [...tbody.rows].map((r) => [...r.cells].map((c) => c.textContent)),
      lines: [...tbody.rows].map((r) => Math.round(r.getBoundingClientRect().height)),
    };
  }, sheet);
  assert.deepEqual(body.nodes, ['TR', 'TR']);
  assert.deepEqual(body.rows, [
    ['Uptime', 'Sensor', 'System'],
    ['Say Text', 'Command', 'Speech'],
  ]);
  assert.deepEqual(body.lines, [36, 36]);
  assert.match(await p.text(`${sheet} [data-role="library-details"]`), /^Name:\nUptime\n\nType:\nSensor\n\nCategory:\nSystem\n\nCommand:\ncat \/proc\/uptime\n\nVoice Trigger:\n\u2014\n\nNotes:\n\u2014$/);
  await p.page.fill(`${sheet} [data-role="library-search"]`, 'nothing');
  assert.equal(await p.text(`${sheet} tbody`), 'No matching library items.');
  assert.equal(await p.text(`${sheet} [data-role="library-details"]`), 'No matching library items.');
  assert.equal(await p.page.isDisabled(`${sheet} [data-role="library-use"]`), true);
  // Cancel goes back to the new editor with what was typed.
  await clickAndSettle(p, `${sheet} [data-value="cancel"]`);
  assert.equal(await p.page.inputValue(`${editor} [data-role="name"]`), 'typed so far');
  await clickAndSettle(p, `${editor} [data-value="library"]`);
  await p.page.fill(`${sheet} [data-role="library-search"]`, ' THE SYSTEM ');
  await clickAndSettle(p, `${sheet} [data-role="library-use"]`);
  assert.equal(await p.text(`${editor} .dialog-title`), 'Add Command or Sensor');
  assert.equal(await p.page.inputValue(`${editor} [data-role="name"]`), 'Say Text');
  assert.equal(await p.page.inputValue(`${editor} [data-role="command"]`), "spd-say '{params}'");
  assert.equal(await p.page.isChecked(`${editor} [data-role="allow-parameters"]`), true);
  assert.equal(await p.page.inputValue(`${editor} [data-role="execution"]`), 'background');
  assert.equal((await sent(p, 'GetCommandLibrary')).length, 2);
  await p.close();
});

test('the test run\'s parameter prompt returns to the editor; a delete confirm replaces it', { skip }, async () => {
  const withParams = { ...kBackup, allowParameters: true };
  const p = await openWith([withParams], { TestCommand: { value: { success: true, output: '' } }, DeleteCommand: { value: dashboardWith([]) } });
  await p.page.dblclick('tr[data-id="backup-1"] td:nth-child(2)');
  await p.settle();
  await p.page.fill(`${editor} [data-role="command"]`, 'echo {params}');
  await clickAndSettle(p, `${editor} [data-value="test"]`);
  assert.equal(await p.exists('#modalHost [data-role="parameters"]'), true);
  assert.equal(await p.exists(editor), false, 'one dialog at a time');
  await p.page.fill('#modalHost [data-role="parameters"]', 'a b');
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await p.exists(editor), true, 'the editor is back');
  assert.equal(await p.page.inputValue(`${editor} [data-role="command"]`), 'echo {params}', 'with what was typed');
  await p.until(() => document.querySelector('[data-role="result-title"]')?.textContent === 'Success');
  assert.equal(await p.text(`${editor} [data-role="result-text"]`), 'No output');
  assert.equal(await p.text(`${editor} [data-role="test"]`), 'Test');
  assert.deepEqual(await sent(p, 'TestCommand'), [
    [{ command: 'echo {params}', parameters: 'a b', allowParameters: true, executionMode: 'terminal', terminalCompletionBehavior: 'close' }],
  ]);

  await clickAndSettle(p, `${editor} [data-value="delete"]`);
  assert.equal(await p.text('#modalHost .dialog-message'), 'Delete this command or sensor?');
  await clickAndSettle(p, '#modalHost [data-value="cancel"]');
  assert.equal(await p.exists('#modalHost > *'), false, 'the editor is not restored');
  await p.close();
});

test('the test shows "Testing" while it runs and a rejected call as its error', { skip }, async () => {
  const p = await openWith([kBackup], { TestCommand: { hold: true } });
  await p.page.dblclick('tr[data-id="backup-1"] td:nth-child(2)');
  await p.settle();
  await clickAndSettle(p, `${editor} [data-value="test"]`);
  assert.equal(await p.text(`${editor} [data-role="result-title"]`), 'Testing');
  assert.equal(await p.text(`${editor} [data-role="result-text"]`), 'Running command...');
  assert.equal(await p.text(`${editor} [data-role="test"]`), 'Testing...');
  assert.equal(await p.page.isDisabled(`${editor} [data-role="test"]`), true);
  await p.release('TestCommand', { error: 'runner: not allowed' });
  await p.settle();
  assert.equal(await p.text(`${editor} [data-role="result-title"]`), 'Failed');
  assert.equal(await p.text(`${editor} [data-role="result-text"]`), 'runner: not allowed');
  assert.equal(await p.page.isDisabled(`${editor} [data-role="test"]`), false);
  await p.close();
});

test('the enable check box sends the item without its run fields, with no question and no mask', { skip }, async () => {
  const p = await openWith([kBackup], { SaveCommand: { hold: true } });
  await p.page.click('tr[data-id="backup-1"] input[data-act="item-toggle"]');
  await p.settle();
  assert.equal(await p.exists('[data-role="busy-mask"]'), false);
  assert.equal(await p.exists('#modalHost > *'), false);
  const [[request]] = await sent(p, 'SaveCommand');
  assert.equal(request.command.id, 'backup-1');
  assert.equal(request.command.isEnabled, false);
  for (const f of kRunFields) assert.equal(f in request.command, false, f);
  await p.release('SaveCommand', { value: dashboardWith([{ ...kBackup, isEnabled: false, numRuns: 4 }]) });
  await p.settle();
  assert.equal(await p.text('tr[data-id="backup-1"] td:last-child'), '4');
  await p.close();
});

test('remove, move and run: what each sends, then the run result', { skip }, async () => {
  const withParams = { ...kBackup, allowParameters: true };
  const p = await openWith([withParams], {
    DeleteCommand: { value: dashboardWith([]) },
    MoveCommand: { value: dashboardWith([withParams]) },
    RunCommandWithParameters: { value: { success: false, output: 'exit 2' } },
  });
  await clickAndSettle(p, 'tr[data-id="backup-1"] td:first-child');
  await clickAndSettle(p, '.tool[data-act="down"]');
  await clickAndSettle(p, '.tool[data-act="up"]');
  assert.deepEqual(await sent(p, 'MoveCommand'), [['backup-1', 1], ['backup-1', -1]]);
  assert.equal(await p.exists('tr[data-id="backup-1"].selected'), true, 'the selection stays');

  await clickAndSettle(p, '.table-actions [data-act="run"]');
  await p.page.fill('#modalHost [data-role="parameters"]', 'x');
  await clickAndSettle(p, '#modalHost [data-value="confirm"]');
  await p.until(() => document.querySelector('[data-role="run-title"]'));
  assert.deepEqual(await sent(p, 'RunCommandWithParameters'), [['backup-1', 'x']]);
  assert.equal(await p.text('[data-role="run-title"]'), 'Failed');
  assert.equal(await p.text('[data-role="run-output"]'), 'exit 2');
  await clickAndSettle(p, '#modalHost [data-value="done"]');

  await clickAndSettle(p, '.tool[data-act="remove"]');
  assert.equal(await p.text('#modalHost .dialog-message'), 'Remove selected item?');
  await clickAndSettle(p, '#modalHost [data-value="confirm"]');
  assert.deepEqual(await sent(p, 'DeleteCommand'), [['backup-1']]);
  assert.equal(await p.text('[data-role="items-table"] tbody'), 'No commands or sensors yet');
  assert.equal(await p.exists('.tool[data-act="edit"]:disabled'), true, 'the selection is cleared');
  await p.close();
});
