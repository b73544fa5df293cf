// The scheduled-task editor. Weekdays, interval and date have no field here: the task keeps what
// it has, and the host's schedule store completes it.
import { applyDashboard, state, debug } from '../state/state.js';
import { html } from '../logic/html.js';
import { kParamsToken, newTaskValues, scheduleCommands, takesParameters, taskRecord, timeOfDayText } from '../logic/records.js';
import { call, errorText } from '../state/bridge.js';
import { closeDialog, openDialog } from '../kit/dialogs.js';
import { renderFull } from '../kit/render.js';
import { restartHostServices } from './run_result.js';
import { icon } from '../kit/icons.js';
import { revealPicked } from '../kit/grid.js';

const kTypes = [
  ['daily', 'Daily'],
  ['weekly', 'Weekly'],
  ['interval', 'Interval'],
  ['once', 'Once'],
];

const option = (value, label, chosen) =>
  chosen ? html`<option value="${value}" selected>${label}</option>` : html`<option value="${value}">${label}</option>`;

const toggle = (role, label, on) =>
  html`<label role="presentation" class="switch-row">${
    on
      ? html`<input type="checkbox" class="switch" data-role="${role}" checked>`
      : html`<input type="checkbox" class="switch" data-role="${role}">`
  }<span>${label}</span></label>`;

export function openTaskEditor(task, { isNew }) {
  const commands = scheduleCommands(state.data?.commands);
  const start = task ?? newTaskValues(commands);
  const type = kTypes.some(([v]) => v === start.scheduleType) ? start.scheduleType : 'daily';
  const title = `${isNew ? 'Add' : 'Edit'} Scheduled Task`;
  // A task whose command is gone keeps pointing at it until the user picks another one.
  const missingID = String(start.commandID ?? '');
  const missing = missingID !== '' && !commands.some((c) => c.id === missingID);
  const missingOption = missing
    ? html`<option value="${missingID}" selected data-role="missing-command">Missing command (${start.commandName || missingID})</option>`
    : '';
  const sheet = openDialog(
    html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${icon('grid')}</span>
        <div class="dialog-head-text"><h2 class="dialog-title">${title}</h2><p class="dialog-sub">Runs a saved command automatically on this host.</p></div></div>
      <div class="form-row"><label role="presentation" for="te-name">Name</label><input id="te-name" type="text" data-role="name" autocomplete="off" value="${start.name ?? ''}"></div>
      <div class="form-row"><label role="presentation" for="te-command">Command</label><select id="te-command" data-role="command">${missingOption}${commands.map((c) =>
        option(c.id, c.name ?? '', c.id === start.commandID),
      )}</select></div>
      <p class="editor-note editor-warning" data-role="missing-note" hidden>The command this task runs no longer exists. Choose another command, or save to keep the task as it is.</p>
      <div class="form-row"><label role="presentation" for="te-params">Parameters</label><input id="te-params" type="text" data-role="parameters" autocomplete="off" value="${start.parameters ?? ''}"></div>
      <div class="form-row"><label role="presentation" for="te-type">Type</label><select id="te-type" data-role="type">${kTypes.map(([v, l]) => option(v, l, v === type))}</select></div>
      <div class="form-row"><label role="presentation" for="te-time">Time of day</label><input id="te-time" type="text" data-role="time" autocomplete="off" value="${timeOfDayText(start.timeOfDayMinutes)}"></div>
      <div class="switches">${toggle('enabled', 'Enabled', start.isEnabled)}${toggle('notify-host', 'Notify on Host', start.notifyOnRun)}${toggle(
        'notify-ios',
        'Send iOS notification when this task runs',
        start.notifyOnIOSRun,
      )}</div>
      <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        <button type="button" class="btn btn-primary" data-act="dialog" data-value="save">Save</button></div>
      <p class="error-line" data-role="save-error" role="alert" hidden></p>`,
    { kind: 'default', label: title, onAct: (value) => (value === 'save' ? save() : closeDialog()) },
  );
  sheet.dataset.role = 'task-editor';
  const get = (role) => sheet.querySelector(`[data-role="${role}"]`);
  const syncParameters = () => {
    const chosenMissing = missing && get('command').value === missingID;
    get('missing-note').hidden = !chosenMissing;
    const takes = takesParameters(commands.find((c) => c.id === get('command').value));
    const field = get('parameters');
    field.disabled = !takes;
    field.placeholder = takes ? `Parameters inserted into ${kParamsToken}` : `Selected command does not contain ${kParamsToken}`;
  };
  get('command').addEventListener('change', syncParameters);
  syncParameters();
  get('name').focus();

  // Without a mask; a failed save leaves the editor open.
  async function save() {
    const record = taskRecord(
      start,
      {
        name: get('name').value,
        commandID: get('command').value,
        parameters: get('parameters').value,
        isEnabled: get('enabled').checked,
        scheduleType: get('type').value,
        timeOfDay: get('time').value,
        notifyOnRun: get('notify-host').checked,
        notifyOnIOSRun: get('notify-ios').checked,
      },
      commands,
    );
    const line = get('save-error');
    line.hidden = true;
    // Escape closes nothing while the save runs.
    sheet.setAttribute('aria-busy', 'true');
    try {
      applyDashboard(await call('SaveSchedule', record));
    } catch (error) {
      sheet.removeAttribute('aria-busy');
      debug('Schedule save failed', error);
      line.textContent = `Could not save the task: ${errorText(error)}`;
      line.hidden = false;
      return;
    }
    closeDialog();
    await restartHostServices({ toast: false });
    state.selectedScheduleId = record.id;
    renderFull();
    revealPicked(document.querySelector('[data-role="tasks-table"]'));
  }
}
