// The run-result dialog after a run of an item or a task, and the page's restart of the host
// services after a change of the scheduled tasks.
import { applyDashboard, state } from '../state/state.js';
import { html } from '../logic/html.js';
import { call, errorText } from '../state/bridge.js';
import { closeDialog, messageDialog, openDialog } from '../kit/dialogs.js';
import { foregroundRefresh, refreshStatus, renderFull } from '../kit/render.js';
import { showToast } from '../kit/toast.js';
import { icon } from '../kit/icons.js';

export function runResultDialog(result) {
  const success = Boolean(result?.success);
  const title = success ? 'Success' : 'Failed';
  const output = String(result?.output ?? '');
  return new Promise((resolve) => {
    openDialog(
      html`<div class="dialog-head"><span class="dialog-icon${success ? ' dialog-icon-success' : ' dialog-icon-warning'}" aria-hidden="true">${
        success ? icon('check') : '!'
      }</span><h2 class="dialog-title" data-role="run-title">${title}</h2></div>
        <pre class="run-output" data-role="run-output">${output || 'No output'}</pre>
        <div class="actions"><button type="button" class="btn btn-primary" data-act="dialog" data-value="done">Done</button></div>`,
      {
        kind: 'default',
        label: title,
        escape: 'done',
        onAct: () => {
          closeDialog();
          resolve();
        },
      },
    );
  });
}

// Gives whether the services came back. The server pill reads "Restarting server..." meanwhile.
export async function restartHostServices({ toast = true } = {}) {
  state.restartInProgress = true;
  state.loadingMessage = 'Restarting Quobex server...';
  renderFull();
  let dashboard;
  let failure = null;
  try {
    dashboard = await call('RestartHostServices');
  } catch (error) {
    failure = error;
  }
  if (!failure) {
    applyDashboard(dashboard);
    if (state.data?.diagnostics) state.data.diagnostics = { ...state.data.diagnostics, uptime: 0 };
    state.diagnosticsSampledAt = Date.now();
  }
  state.loadingMessage = '';
  state.restartInProgress = false;
  if (failure) {
    renderFull();
    if (await foregroundRefresh()) {
      await messageDialog(`The server could not be restarted. Error: ${errorText(failure)}`, 'Quobex restart failed.');
    }
    return false;
  }
  renderFull();
  refreshStatus();
  if (toast) showToast('Quobex restarted.', 'The server restarted successfully.');
  return true;
}
