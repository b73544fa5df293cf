// The Scheduled Tasks tab: the table of tasks, its selection and its actions (add, edit, delete,
// run). Every change of the tasks restarts the host services, so that their runner works from the
// new file.
import { applyDashboard, state, debug } from '../state/state.js';
import { html } from '../logic/html.js';
import { notifyText } from '../logic/records.js';
import { call } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { foregroundRefresh, renderFull, runButtonHtml } from '../kit/render.js';
import { confirmDialog } from '../kit/dialogs.js';
import { openTaskEditor } from './task_editor.js';
import { restartHostServices, runResultDialog } from './run_result.js';
import { icon } from '../kit/icons.js';
import { revealPicked, rowDomId, syncGrid, wireGrid } from '../kit/grid.js';

const kColumns = ['Name', 'Command', 'Schedule', 'Enabled', 'Notify', 'Last Outcome', 'Next Run'];

function tasks() {
  return Array.isArray(state.data?.schedules) ? state.data.schedules : [];
}

export function selectedTask() {
  return tasks().find((t) => t.id === state.selectedScheduleId) ?? null;
}

function rowHtml(task, i) {
  const enabled = task.isEnabled
    ? html`<input type="checkbox" disabled checked aria-label="Enabled">`
    : html`<input type="checkbox" disabled aria-label="Enabled">`;
  const picked = task.id === state.selectedScheduleId;
  const cls = `${picked ? 'selected' : ''}${task.id === state.runningScheduleId ? ' running' : ''}`.trim();
  return html`<tr id="${rowDomId('task', task.id)}" class="${cls}" aria-busy="${task.id === state.runningScheduleId ? 'true' : 'false'}" aria-selected="${picked ? 'true' : 'false'}" aria-rowindex="${i + 2}" aria-label="${task.name ?? ''}" data-body-act="task-select" data-id="${task.id}">
    <td><strong>${task.name ?? ''}</strong></td>
    <td>${task.commandName || task.commandID || ''}</td>
    <td>${task.scheduleDescription || task.scheduleType || ''}</td>
    <td>${enabled}</td>
    <td>${notifyText(task)}</td>
    <td>${task.lastOutcome || 'Unknown'}</td>
    <td>${task.nextRunAt || 'Never'}</td></tr>`;
}

export function render() {
  const rows = tasks().map((task, i) => rowHtml(task, i));
  const body = rows.length
    ? rows
    : html`<tr class="empty-row"><td colspan="${kColumns.length}">No scheduled tasks yet</td></tr>`;
  return html`<section class="screen table-screen"><div class="table-scroll" data-scroll-key="schedules">
    <table class="table tasks-table" data-role="tasks-table" role="grid" tabindex="0" aria-label="Scheduled tasks" aria-rowcount="${tasks().length + 1}">
      <thead><tr aria-rowindex="1">${kColumns.map((label) => html`<th>${label}</th>`)}</tr></thead>
      <tbody>${body}</tbody></table></div>
    <div class="table-actions">
      <button type="button" class="btn" data-act="addSchedule">+ Add</button>
      ${runButtonHtml('runSchedule', state.selectedScheduleId)}
      <button type="button" class="btn" data-act="settingsTab">${icon('gear')} Settings</button>
    </div></section>`;
}

export function wire(root) {
  const table = root.querySelector('[data-role="tasks-table"]');
  wireGrid(table, {
    count: () => tasks().length,
    pick(i) {
      state.selectedScheduleId = tasks()[i].id;
      renderFull();
    },
    open: (i) => openTaskEditor(tasks()[i], { isNew: false }),
  });
  table?.addEventListener('dblclick', (event) => {
    const row = event.target instanceof Element ? event.target.closest('tr[data-id]') : null;
    const task = tasks().find((t) => t.id === row?.dataset.id);
    if (task) openTaskEditor(task, { isNew: false });
  });
}

// A full render that left the tab's markup as it was (the poll): the table and its handlers stay.
export function update(root) {
  syncGrid(root.querySelector('[data-role="tasks-table"]'));
}

defineAction('task-select', (row) => {
  state.selectedScheduleId = row.dataset.id;
  renderFull();
});

defineAction('addSchedule', () => openTaskEditor(null, { isNew: true }));

defineAction('editSchedule', () => {
  const task = selectedTask();
  if (task) openTaskEditor(task, { isNew: false });
});

// Without a mask; a failure leaves the dashboard as it was.
defineAction('deleteSchedule', async () => {
  const task = selectedTask();
  if (!task || !(await confirmDialog('Delete schedule?', { detail: String(task.name ?? '').trim() || 'Untitled' }))) return;
  try {
    applyDashboard(await call('DeleteSchedule', task.id));
  } catch (error) {
    debug('Schedule delete failed', error);
    renderFull();
    return;
  }
  await restartHostServices({ toast: false });
  state.selectedScheduleId = '';
  renderFull();
});

export function revealPickedTask() {
  revealPicked(document.querySelector('[data-role="tasks-table"]'));
}

defineAction('runSchedule', async () => {
  const task = selectedTask();
  if (!task || state.runningScheduleId) return;
  state.runningScheduleId = task.id;
  renderFull();
  revealPickedTask();
  let result;
  try {
    result = await call('RunSchedule', task.id);
  } catch (error) {
    debug('Schedule run failed', error);
    state.runningScheduleId = '';
    renderFull();
    return;
  }
  state.runningScheduleId = '';
  if (!(await foregroundRefresh())) return;
  revealPickedTask();
  await runResultDialog(result);
});
