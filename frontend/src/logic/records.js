// The records the command and task screens build and the rules they read them by; DOM-free.

export const kParamsToken = '{params}';

// The browser's random UUID; built from random bytes where the page's origin does not offer it.
export function newId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID().toUpperCase();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`.toUpperCase();
}

const trim = (v) => String(v ?? '').trim();

export function isSensor(item) {
  return String(item?.kind ?? '') === 'sensor';
}

// The host's execution rule: a sensor runs in the background and leaves nothing open.
export function normaliseExecution(kind, executionMode, terminalCompletionBehavior) {
  if (kind === 'sensor') return { executionMode: 'background', terminalCompletionBehavior: 'leaveOpen' };
  return {
    executionMode: executionMode === 'terminal' ? 'terminal' : 'background',
    terminalCompletionBehavior: terminalCompletionBehavior === 'close' ? 'close' : 'leaveOpen',
  };
}

export function runsInTerminal(item) {
  const kind = isSensor(item) ? 'sensor' : 'command';
  return normaliseExecution(kind, item?.executionMode, item?.terminalCompletionBehavior).executionMode === 'terminal';
}

// A command record without run history: the host keeps the stored one.
export function commandRecord(values) {
  const kind = values.kind === 'sensor' ? 'sensor' : 'command';
  return {
    id: String(values.id ?? ''),
    name: trim(values.name),
    command: trim(values.command),
    voice: trim(values.voice),
    kind,
    isEnabled: Boolean(values.isEnabled),
    allowParameters: Boolean(values.allowParameters),
    requiresConfirmation: kind === 'command' && Boolean(values.requiresConfirmation),
    ...normaliseExecution(kind, values.executionMode, values.terminalCompletionBehavior),
  };
}

export function newCommandValues(id = newId()) {
  return {
    id,
    name: '',
    command: '',
    voice: '',
    kind: 'command',
    allowParameters: false,
    requiresConfirmation: false,
    isEnabled: true,
    executionMode: 'background',
    terminalCompletionBehavior: 'leaveOpen',
  };
}

// What a save or duplicate lacks: "" when the record is complete.
export function missingField(values) {
  if (trim(values.name) === '') return 'Name';
  if (trim(values.command) === '') return 'Command text';
  return '';
}

export function duplicateRecord(item, id = newId()) {
  return commandRecord({
    ...item,
    id,
    name: `${trim(item.name)} (copy)`,
    isEnabled: item.isEnabled !== false,
  });
}

// The enable check box's record: the item as it stands, run history left out.
export function toggledRecord(item, isEnabled) {
  return { ...commandRecord(item), isEnabled: Boolean(isEnabled) };
}

export function libraryRecord(entry, id = newId()) {
  return commandRecord({
    id,
    name: entry.name,
    command: entry.command,
    voice: entry.voice,
    kind: entry.kind === 'sensor' ? 'sensor' : 'command',
    isEnabled: true,
    allowParameters: Boolean(entry.allowParameters),
    requiresConfirmation: false,
    executionMode: entry.executionMode,
    terminalCompletionBehavior: entry.terminalCompletionBehavior,
  });
}

const lowered = (text) => trim(text).toLowerCase();

export function filterItems(commands, filter) {
  const list = Array.isArray(commands) ? commands : [];
  const needle = lowered(filter);
  if (needle === '') return list;
  return list.filter((c) => `${c.name ?? ''} ${c.command ?? ''} ${c.kind ?? ''}`.toLowerCase().includes(needle));
}

export const kAllCategories = 'All Categories';

export function libraryCategories(entries) {
  return [...new Set(entries.map((e) => String(e.category ?? '')))].sort();
}

export function filterLibrary(entries, search, category) {
  const needle = lowered(search);
  return entries.filter(
    (e) =>
      (category === kAllCategories || String(e.category ?? '') === category) &&
      [e.name, e.command, e.voice, e.category, e.details]
        .map((v) => String(v ?? ''))
        .join(' ')
        .toLowerCase()
        .includes(needle),
  );
}

export function libraryDetails(entry) {
  if (!entry) return 'No matching library items.';
  return [
    'Name:',
    entry.name ?? '',
    '',
    'Type:',
    entry.kind === 'sensor' ? 'Sensor' : 'Command',
    '',
    'Category:',
    entry.category ?? '',
    '',
    'Command:',
    entry.command ?? '',
    '',
    'Voice Trigger:',
    entry.voice || '\u2014',
    '',
    'Notes:',
    entry.details || '\u2014',
  ].join('\n');
}

// --- scheduled tasks ---------------------------------------------------------------------------

const two = (n) => String(n).padStart(2, '0');

export function timeOfDayText(minutes) {
  const m = Number(minutes ?? 0);
  return `${two(Math.floor(m / 60))}:${two(m % 60)}`;
}

export function readTimeOfDay(text) {
  const t = String(text ?? '').trim();
  if (t === '') return 540;
  const [h, m] = t.split(':');
  // A part that is not a whole number as a whole ("7x", "1.5", "") counts as 0.
  const number = (part) => {
    const text = String(part ?? '').trim();
    return /^[+-]?\d+$/.test(text) ? Number(text) : 0;
  };
  return Math.min(1439, Math.max(0, number(h) * 60 + number(m)));
}

export function takesParameters(command) {
  return String(command?.command ?? '').includes(kParamsToken);
}

export function scheduleCommands(commands) {
  return (Array.isArray(commands) ? commands : []).filter((c) => !isSensor(c));
}

export function newTaskValues(commands, id = newId()) {
  const first = scheduleCommands(commands)[0];
  return {
    id,
    name: '',
    commandID: first?.id ?? '',
    parameters: '',
    isEnabled: true,
    scheduleType: 'daily',
    timeOfDayMinutes: 540,
    notifyOnRun: true,
    notifyOnIOSRun: false,
  };
}

// The task as it was, overlaid with the editor's fields. A task left on a command that no longer
// exists keeps its command ID and its parameters: nothing tells whether they still apply.
export function taskRecord(task, form, commands) {
  const command = scheduleCommands(commands).find((c) => c.id === form.commandID);
  const kept = !command && String(form.commandID ?? '') !== '' && form.commandID === task?.commandID;
  return {
    ...task,
    name: String(form.name ?? ''),
    commandID: String(form.commandID ?? ''),
    parameters: kept ? String(task.parameters ?? '') : takesParameters(command) ? trim(form.parameters) : '',
    isEnabled: Boolean(form.isEnabled),
    scheduleType: String(form.scheduleType || 'daily'),
    timeOfDayMinutes: readTimeOfDay(form.timeOfDay),
    notifyOnRun: Boolean(form.notifyOnRun),
    notifyOnIOSRun: Boolean(form.notifyOnIOSRun),
  };
}

export function notifyText(task) {
  const parts = [];
  if (task?.notifyOnRun) parts.push('Host');
  if (task?.notifyOnIOSRun) parts.push('iOS');
  return parts.length ? parts.join(', ') : 'None';
}

// --- transfer ----------------------------------------------------------------------------------

const kCollator = new Intl.Collator(undefined, { sensitivity: 'base' });
const byName = (a, b) => kCollator.compare(String(a.name ?? ''), String(b.name ?? ''));

export function transferGroups(content) {
  const commands = Array.isArray(content?.commands) ? content.commands.filter((c) => c && typeof c === 'object') : [];
  const tasks = Array.isArray(content?.scheduledTasks)
    ? content.scheduledTasks.filter((t) => t && typeof t === 'object')
    : [];
  return [
    { key: 'commands', title: 'Commands', label: 'Command', items: commands.filter((c) => !isSensor(c)).sort(byName) },
    { key: 'sensors', title: 'Sensors', label: 'Sensor', items: commands.filter((c) => isSensor(c)).sort(byName) },
    { key: 'tasks', title: 'Scheduled Tasks', label: 'Scheduled Task', items: [...tasks].sort(byName) },
  ];
}

// How many of the answer's commands and tasks were not there before (IDs compared lower-cased).
export function countNew(beforeCommands, beforeTasks, answer) {
  const ids = (list) => new Set((list ?? []).map((x) => String(x?.id ?? '').toLowerCase()));
  const fresh = (list, had) => (list ?? []).filter((x) => !had.has(String(x?.id ?? '').toLowerCase())).length;
  return fresh(answer?.commands, ids(beforeCommands)) + fresh(answer?.schedules, ids(beforeTasks));
}
