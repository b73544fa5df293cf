// The records the command and task screens send, and the rules they read them by.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  commandRecord,
  countNew,
  duplicateRecord,
  filterItems,
  filterLibrary,
  kAllCategories,
  libraryRecord,
  missingField,
  readTimeOfDay,
  taskRecord,
  timeOfDayText,
  toggledRecord,
  transferGroups,
} from '../../src/logic/records.js';

const kUpperUuid = /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;
const kRunFields = ['lastRun', 'lastOutcome', 'lastResponse', 'numRuns'];

test('time of day: written as HH:MM, read back within 0..1439', () => {
  const cases = [
    ['7', 420],
    ['25:00', 1439],
    ['', 540],
    ['  ', 540],
    ['a', 0],
    ['09:30', 570],
    ['1:x', 60],
    ['-3:00', 0],
    ['7x', 0],
    ['7:3x', 420],
    ['1.5', 0],
    [' 8 : 15 ', 495],
  ];
  for (const [text, minutes] of cases) assert.equal(readTimeOfDay(text), minutes, JSON.stringify(text));
  assert.equal(timeOfDayText(540), '09:00');
  assert.equal(timeOfDayText(1439), '23:59');
  assert.equal(timeOfDayText(5), '00:05');
});

test('the filter: trimmed, lowered, over name, command and kind', () => {
  const items = [
    { id: 'a', name: 'Backup', command: 'tar czf', kind: 'command' },
    { id: 'b', name: 'Memory', command: 'free -m', kind: 'sensor' },
    { id: 'c', name: 'Disk', command: 'df', kind: 'sensor' },
  ];
  const ids = (f) => filterItems(items, f).map((i) => i.id);
  assert.deepEqual(ids('  SENSOR '), ['b', 'c']);
  assert.deepEqual(ids('TAR'), ['a']);
  assert.deepEqual(ids('backup tar'), ['a']);
  assert.deepEqual(ids(''), ['a', 'b', 'c']);
  assert.deepEqual(ids('nothing'), []);
});

test('a sensor always runs in the background, leaves nothing open and asks nothing', () => {
  const r = commandRecord({
    id: 'x',
    name: ' S ',
    command: ' c ',
    kind: 'sensor',
    executionMode: 'terminal',
    terminalCompletionBehavior: 'close',
    requiresConfirmation: true,
  });
  assert.deepEqual(
    [r.name, r.command, r.executionMode, r.terminalCompletionBehavior, r.requiresConfirmation],
    ['S', 'c', 'background', 'leaveOpen', false],
  );
  const c = commandRecord({ kind: 'command', executionMode: 'weird', terminalCompletionBehavior: 'weird' });
  assert.deepEqual([c.executionMode, c.terminalCompletionBehavior], ['background', 'leaveOpen']);
});

test('the name is reported missing before the command text', () => {
  assert.equal(missingField({ name: ' ', command: '' }), 'Name');
  assert.equal(missingField({ name: 'n', command: ' ' }), 'Command text');
  assert.equal(missingField({ name: 'n', command: 'c' }), '');
});

test('a duplicate: "(copy)", a new upper-case ID, no run history', () => {
  const item = {
    id: 'old',
    name: ' Backup ',
    command: 'tar',
    kind: 'command',
    allowParameters: true,
    requiresConfirmation: true,
    executionMode: 'terminal',
    terminalCompletionBehavior: 'close',
    lastRun: 'x',
    lastOutcome: 'Success',
    lastResponse: 'ok',
    numRuns: 4,
  };
  const copy = duplicateRecord(item);
  assert.equal(copy.name, 'Backup (copy)');
  assert.match(copy.id, kUpperUuid);
  assert.equal(copy.isEnabled, true, 'enabled unless explicitly disabled');
  assert.deepEqual([copy.allowParameters, copy.requiresConfirmation, copy.executionMode], [true, true, 'terminal']);
  for (const f of kRunFields) assert.equal(f in copy, false, f);
  assert.equal(duplicateRecord({ ...item, isEnabled: false }).isEnabled, false);
});

test('the enable toggle sends the item without its run fields', () => {
  const sent = toggledRecord({ id: 'a', name: 'A', command: 'c', kind: 'command', isEnabled: true, numRuns: 3, lastRun: 'r' }, false);
  assert.equal(sent.isEnabled, false);
  assert.equal(sent.id, 'a');
  for (const f of kRunFields) assert.equal(f in sent, false, f);
});

test('a library entry with {params} arrives with parameters allowed and its kind', () => {
  const r = libraryRecord({ name: 'Say', command: "spd-say '{params}'", voice: 'say', kind: 'command', allowParameters: true, executionMode: '' });
  assert.match(r.id, kUpperUuid);
  assert.deepEqual([r.allowParameters, r.executionMode, r.isEnabled, r.requiresConfirmation], [true, 'background', true, false]);
  assert.equal(libraryRecord({ kind: 'sensor', executionMode: 'terminal' }).executionMode, 'background');
});

test('the library filter: category, then the joined text', () => {
  const entries = [
    { name: 'Open Files', command: 'xdg-open', category: 'Apps', details: 'the system' },
    { name: 'Uptime', command: 'cat /proc/uptime', category: 'System', voice: 'uptime' },
  ];
  const names = (s, c) => filterLibrary(entries, s, c).map((e) => e.name);
  assert.deepEqual(names('', kAllCategories), ['Open Files', 'Uptime']);
  assert.deepEqual(names('', 'System'), ['Uptime']);
  assert.deepEqual(names(' THE SYSTEM ', kAllCategories), ['Open Files']);
  assert.deepEqual(names('proc', 'Apps'), []);
});

test('a task whose command lacks {params} is saved with empty parameters; the rest overlays the task', () => {
  const commands = [
    { id: 'p', name: 'P', command: 'echo {params}', kind: 'command' },
    { id: 'n', name: 'N', command: 'echo', kind: 'command' },
  ];
  const task = { id: 't', weekdays: [2], intervalMinutes: 5, lastRunAt: 'kept' };
  const form = { name: 'T', parameters: ' x ', isEnabled: true, scheduleType: 'weekly', timeOfDay: '7', notifyOnRun: false, notifyOnIOSRun: true };
  const plain = taskRecord(task, { ...form, commandID: 'n' }, commands);
  assert.equal(plain.parameters, '');
  assert.deepEqual([plain.weekdays, plain.intervalMinutes, plain.timeOfDayMinutes, plain.scheduleType], [[2], 5, 420, 'weekly']);
  assert.equal(taskRecord(task, { ...form, commandID: 'p' }, commands).parameters, 'x');
  // Left on a command that is gone: its ID and its parameters stay as they were.
  const orphan = { ...task, commandID: 'gone', parameters: 'kept params' };
  const kept = taskRecord(orphan, { ...form, commandID: 'gone' }, commands);
  assert.deepEqual([kept.commandID, kept.parameters], ['gone', 'kept params']);
  assert.equal(taskRecord(orphan, { ...form, commandID: 'n' }, commands).parameters, '');
});

test('transfer groups sorted by name without regard to case or accents; counts of new IDs', () => {
  const groups = transferGroups({
    commands: [
      { id: '1', name: 'zeta', kind: 'command' },
      { id: '2', name: 'Émile', kind: 'command' },
      { id: '3', name: 'alpha', kind: 'command' },
      { id: '4', name: 'S', kind: 'sensor' },
    ],
    scheduledTasks: null,
    other: [1],
  });
  assert.deepEqual(groups.map((g) => g.items.map((i) => i.id)), [['3', '2', '1'], ['4'], []]);
  assert.deepEqual(transferGroups({ commands: null, scheduledTasks: null }).map((g) => g.items.length), [0, 0, 0]);
  const answer = { commands: [{ id: 'A' }, { id: 'new' }], schedules: [{ id: 'a' }, { id: 't' }] };
  // "a" was a command before, not a task: it counts as a new task.
  assert.equal(countNew([{ id: 'a' }], [{ id: 'T' }], answer), 2);
});
