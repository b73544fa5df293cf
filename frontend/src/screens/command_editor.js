// The command editor (save, test, delete, duplicate), the duplicate flow and the command library
// picker. Each is the page's one dialog while it shows.
import { applyDashboard, state } from '../state/state.js';
import { html } from '../logic/html.js';
import {
  commandRecord,
  duplicateRecord,
  filterLibrary,
  kAllCategories,
  libraryCategories,
  libraryDetails,
  libraryRecord,
  missingField,
  newCommandValues,
  newId,
  normaliseExecution,
} from '../logic/records.js';
import { hostLine } from '../logic/rules.js';
import { call, errorText } from '../state/bridge.js';
import { closeDialog, commandParameterPrompt, confirmDialog, openDialog } from '../kit/dialogs.js';
import { renderFull } from '../kit/render.js';
import { withBusy } from '../kit/busy.js';
import { showToast } from '../kit/toast.js';
import { icon } from '../kit/icons.js';
import { revealPicked, rowDomId, syncGrid, wireGrid } from '../kit/grid.js';

// The saved item's row, brought into view: a new item stands at the end of a long table.
const revealSaved = () => revealPicked(document.querySelector('[data-role="items-table"]'));

function isWindowsHost() {
  return hostLine(state.data?.diagnostics?.os, navigator.platform).toLowerCase().includes('win');
}

function powershellNoteHtml() {
  if (!isWindowsHost()) return '';
  return html`<p class="editor-note" data-role="powershell-note">Windows commands run in Command Prompt by default. To use PowerShell, begin the command with <code>powershell:</code><br>Example: <code>powershell: Get-Process</code></p>`;
}

const option = (value, label, chosen) =>
  chosen ? html`<option value="${value}" selected>${label}</option>` : html`<option value="${value}">${label}</option>`;

// Every label of the page names its field and is no object of its own (role presentation): the
// window's engine would put an unnamed label object before each field in the accessibility tree.
const toggle = (role, label, on) =>
  html`<label role="presentation" class="switch-row">${
    on
      ? html`<input type="checkbox" class="switch" data-role="${role}" checked>`
      : html`<input type="checkbox" class="switch" data-role="${role}">`
  }<span>${label}</span></label>`;

function editorHtml(values, isNew) {
  const title = `${isNew ? 'Add' : 'Edit'} Command or Sensor`;
  return html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${isNew ? '+' : icon('pencil')}</span>
      <div class="dialog-head-text"><h2 class="dialog-title">${title}</h2><p class="dialog-sub">Commands perform actions. Sensors return values.</p></div>
      ${isNew ? html`<button type="button" class="btn head-end" data-act="dialog" data-value="library">Library</button>` : ''}</div>
    <div class="form-row"><label role="presentation" for="ce-name">Name</label><input id="ce-name" type="text" data-role="name" autocomplete="off" value="${values.name}"></div>
    <div class="form-row"><label role="presentation" for="ce-command">Command</label><textarea id="ce-command" class="mono" rows="4" data-role="command" spellcheck="false">${values.command}</textarea></div>
    ${powershellNoteHtml()}
    <div class="form-row"><label role="presentation" for="ce-voice">Voice Trigger</label><input id="ce-voice" type="text" data-role="voice" autocomplete="off" value="${values.voice}"></div>
    <div class="form-row"><label role="presentation" for="ce-kind">Type</label><select id="ce-kind" data-role="kind">${option('command', 'Command', values.kind !== 'sensor')}${option('sensor', 'Sensor', values.kind === 'sensor')}</select></div>
    <div class="form-row"><label role="presentation" for="ce-exec">Execution</label><select id="ce-exec" data-role="execution">${option('background', 'Run in background', values.executionMode !== 'terminal')}${option('terminal', 'Run in terminal', values.executionMode === 'terminal')}</select></div>
    <div class="form-row" data-role="finished-row"><label role="presentation" for="ce-finish">When finished</label><select id="ce-finish" data-role="finished">${option('leaveOpen', 'Leave terminal open', values.terminalCompletionBehavior !== 'close')}${option('close', 'Close terminal', values.terminalCompletionBehavior === 'close')}</select></div>
    <div class="switches">${toggle('enabled', 'Enabled', values.isEnabled)}${toggle('allow-parameters', 'Allow Parameters', values.allowParameters)}${toggle('requires-confirmation', 'Require Confirmation', values.requiresConfirmation)}</div>
    <div class="actions editor-actions">
      ${isNew ? '' : html`<button type="button" class="btn btn-danger actions-start" data-act="dialog" data-value="delete">Delete</button>`}
      <button type="button" class="btn" data-act="dialog" data-value="test" data-role="test">Test</button>
      ${isNew ? '' : html`<button type="button" class="btn" data-act="dialog" data-value="duplicate">${icon('duplicate')} Duplicate</button>`}
      <button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
      <button type="button" class="btn btn-primary" data-act="dialog" data-value="save">Save</button></div>
    <div role="status" aria-atomic="true" data-role="result-status"><div class="result-box" data-role="result" hidden><div class="result-title" data-role="result-title"></div><pre class="result-text" data-role="result-text"></pre></div></div>`;
}

// Opens the editor on item (an existing one), or on values for a new one (isNew).
export function openCommandEditor(item, { isNew }) {
  const start = item ? { ...newCommandValues(item.id), ...item } : newCommandValues();
  let sheet = null;
  const get = (role) => sheet.querySelector(`[data-role="${role}"]`);
  const readForm = () => ({
    id: start.id,
    name: get('name').value,
    command: get('command').value,
    voice: get('voice').value,
    kind: get('kind').value === 'sensor' ? 'sensor' : 'command',
    executionMode: get('execution').value,
    terminalCompletionBehavior: get('finished').value,
    isEnabled: get('enabled').checked,
    allowParameters: get('allow-parameters').checked,
    requiresConfirmation: get('requires-confirmation').checked,
  });
  // The box stands in a status region that is there from the editor's opening, so that a screen
  // reader announces each result as it changes (a region that appears with its text is not).
  const showResult = (title, text, tone = '') => {
    const box = get('result');
    box.hidden = false;
    box.dataset.tone = tone;
    get('result-title').textContent = title;
    get('result-text').textContent = text;
  };
  // The record for a save or a duplicate, or null once the box says what is missing.
  const checkedRecord = () => {
    const values = readForm();
    const missing = missingField(values);
    if (missing) {
      showResult('Cannot save', `${missing} is required.`, 'error');
      return null;
    }
    return commandRecord(values);
  };
  const syncExecution = () => {
    const sensor = get('kind').value === 'sensor';
    const execution = get('execution');
    if (sensor) execution.value = 'background';
    execution.disabled = sensor;
    get('finished-row').hidden = sensor || execution.value !== 'terminal';
  };

  const onAct = async (value) => {
    if (value === 'cancel') {
      closeDialog();
    } else if (value === 'save') {
      const record = checkedRecord();
      if (record) await save(record, isNew);
    } else if (value === 'test') {
      await test();
    } else if (value === 'delete') {
      await remove(start.id, String(start.name ?? '').trim() || 'Untitled');
    } else if (value === 'duplicate') {
      const record = checkedRecord();
      if (record) await duplicateItem(record);
    } else if (value === 'library') {
      await openLibrary(readForm());
    }
  };

  async function test() {
    const values = readForm();
    if (values.command.trim() === '') {
      showResult('Failed', 'Command text is required.', 'error');
      return;
    }
    const parameters = await commandParameterPrompt({
      name: values.name.trim() || 'Test command',
      allowParameters: values.allowParameters,
    });
    if (parameters === null) return;
    const button = get('test');
    button.textContent = 'Testing...';
    button.disabled = true;
    // Escape closes nothing while the test runs.
    sheet.setAttribute('aria-busy', 'true');
    showResult('Testing', 'Running command...');
    try {
      const result = await call('TestCommand', {
        command: values.command.trim(),
        parameters,
        allowParameters: values.allowParameters,
        ...normaliseExecution(values.kind, values.executionMode, values.terminalCompletionBehavior),
      });
      const ok = Boolean(result?.success);
      showResult(ok ? 'Success' : 'Failed', String(result?.output ?? '') || 'No output', ok ? 'success' : 'error');
    } catch (error) {
      showResult('Failed', errorText(error), 'error');
    }
    button.textContent = 'Test';
    button.disabled = false;
    sheet.removeAttribute('aria-busy');
    if (!sheet.contains(document.activeElement)) button.focus();
  }

  sheet = openDialog(editorHtml(start, isNew), { kind: 'default', label: `${isNew ? 'Add' : 'Edit'} Command or Sensor`, onAct });
  sheet.dataset.role = 'command-editor';
  get('kind').addEventListener('change', syncExecution);
  get('execution').addEventListener('change', syncExecution);
  syncExecution();
  get('name').focus();
  return sheet;
}

async function save(record, isNew) {
  const ok = await withBusy('Saving command...', async () => {
    applyDashboard(await call('SaveCommand', { command: record }));
  });
  if (!ok) return;
  state.selectedId = record.id;
  closeDialog();
  renderFull();
  revealSaved();
  showToast(isNew ? 'Item added' : 'Item saved', `${isNew ? 'Added' : 'Saved'} ${record.name}`);
}

async function remove(id, name) {
  if (!(await confirmDialog('Delete this command or sensor?', { detail: name }))) return;
  const ok = await withBusy('Deleting command...', async () => {
    applyDashboard(await call('DeleteCommand', id));
  });
  if (!ok) return;
  state.selectedId = '';
  renderFull();
}

// Copies source (a saved item, or the editor's values) as a new item and opens the copy.
export async function duplicateItem(source) {
  const copy = duplicateRecord(source);
  const ok = await withBusy('Duplicating command...', async () => {
    applyDashboard(await call('SaveCommand', { command: copy }));
  });
  if (!ok) {
    openCommandEditor(source, { isNew: false });
    return;
  }
  state.selectedId = copy.id;
  renderFull();
  revealSaved();
  const saved = (state.data?.commands ?? []).find((c) => c.id === copy.id) ?? copy;
  openCommandEditor(saved, { isNew: false });
}

// --- the library picker ------------------------------------------------------------------------

async function openLibrary(typed) {
  let entries = [];
  const ok = await withBusy('Loading command library...', async () => {
    const answer = await call('GetCommandLibrary');
    entries = Array.isArray(answer) ? answer : [];
  });
  if (!ok) {
    openCommandEditor(typed, { isNew: true });
    return;
  }
  renderFull();
  let shown = [];
  let selected = -1;
  const categories = libraryCategories(entries);
  const use = (entry) => {
    if (entry) openCommandEditor(libraryRecord(entry, newId()), { isNew: true });
  };
  const sheet = openDialog(
    html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${icon('library')}</span>
        <div class="dialog-head-text"><h2 class="dialog-title">Command Library</h2><p class="dialog-sub">Choose a useful command, sensor, or installed application.</p></div></div>
      <div class="library-filters"><input type="search" class="input" data-role="library-search" placeholder="Search commands, sensors, and applications" aria-label="Search commands, sensors, and applications" autocomplete="off">
        <select class="input" data-role="library-category" aria-label="Category">${[kAllCategories, ...categories].map((c) => html`<option value="${c}">${c}</option>`)}</select></div>
      <div class="library-body"><div class="library-list"><table class="table library-table" data-role="library-table" role="grid" tabindex="0" aria-label="Command library"><thead><tr aria-rowindex="1"><th>Name</th><th>Type</th><th>Category</th></tr></thead><tbody data-role="library-rows"></tbody></table></div>
        <aside class="library-details" tabindex="0" role="region" aria-label="Details"><h3>Details</h3><pre data-role="library-details"></pre></aside></div>
      <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        <button type="button" class="btn btn-primary" data-act="dialog" data-value="use" data-role="library-use">Use Selected</button></div>`,
    {
      kind: 'library',
      label: 'Command Library',
      onAct: (value) => {
        if (value === 'use') use(shown[selected]);
        else openCommandEditor(typed, { isNew: true });
      },
    },
  );
  const search = sheet.querySelector('[data-role="library-search"]');
  const category = sheet.querySelector('[data-role="library-category"]');
  const rows = sheet.querySelector('[data-role="library-rows"]');
  const details = sheet.querySelector('[data-role="library-details"]');
  const useButton = sheet.querySelector('[data-role="library-use"]');
  const table = sheet.querySelector('[data-role="library-table"]');
  const select = (index) => {
    selected = index;
    for (const row of rows.querySelectorAll('tr[data-index]')) {
      const on = Number(row.dataset.index) === index;
      row.classList.toggle('selected', on);
      row.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    syncGrid(table);
    details.textContent = libraryDetails(shown[index]);
    useButton.disabled = !shown[index];
  };
  const filter = () => {
    shown = filterLibrary(entries, search.value, category.value);
    // Through html``, which joins a list of rows as markup (String() of a list would put a ","
    // between every two rows).
    rows.innerHTML = String(
      shown.length
        ? html`${shown.map(
            (e, i) =>
              html`<tr id="${rowDomId('library', i)}" data-index="${i}" aria-rowindex="${i + 2}" aria-selected="false" aria-label="${e.name ?? ''}"><td>${e.name ?? ''}</td><td>${e.kind === 'sensor' ? 'Sensor' : 'Command'}</td><td>${e.category ?? ''}</td></tr>`,
          )}`
        : html`<tr class="empty-row"><td colspan="3">No matching library items.</td></tr>`,
    );
    table.setAttribute('aria-rowcount', String(shown.length + 1));
    select(shown.length ? 0 : -1);
  };
  const rowIndex = (event) => {
    const row = event.target instanceof Element ? event.target.closest('tr[data-index]') : null;
    return row ? Number(row.dataset.index) : -1;
  };
  rows.addEventListener('click', (event) => {
    const i = rowIndex(event);
    if (i >= 0) select(i);
  });
  rows.addEventListener('dblclick', (event) => {
    const i = rowIndex(event);
    if (i >= 0) use(shown[i]);
  });
  wireGrid(table, { count: () => shown.length, pick: select, open: (i) => use(shown[i]) });
  search.addEventListener('input', filter);
  category.addEventListener('change', filter);
  filter();
  search.focus();
}
