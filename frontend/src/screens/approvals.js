// The queue of approval dialogs for phones that ask for access: one device waiting, one whose
// dialog is in progress, the rest taken from the dashboard's pending devices one by one. A dialog
// that another dialog replaced comes back when that one closes.
import { applyDashboard, state } from '../state/state.js';
import { html } from '../logic/html.js';
import { call, errorText } from '../state/bridge.js';
import { renderFull, getModalHost } from '../kit/render.js';
import { closeDialog, dialogIsOpen, messageDialog, openDialog } from '../kit/dialogs.js';
import { approvalDetails } from '../logic/settings_model.js';
import { icon } from '../kit/icons.js';

// A phone that keeps asking must not get a click meant for something else: the approve button
// ignores clicks for this long after its dialog opens, and has neither default focus nor Enter:
// the sheet itself takes the focus, and Escape decides nothing.
export const kApproveGuardMs = 500;

function nextDevice() {
  if (state.pendingApprovalDevice) return state.pendingApprovalDevice;
  return (state.data?.trustedDevices ?? []).find((d) => d?.status === 'pending') ?? null;
}

export function checkApprovalQueue() {
  if (!getModalHost() || dialogIsOpen() || state.failed) return;
  if (state.approvalDeviceID && state.activeApprovalDevice) {
    showApproval(state.activeApprovalDevice);
    return;
  }
  const device = nextDevice();
  if (!device) return;
  state.pendingApprovalDevice = null;
  state.approvalDeviceID = String(device.deviceID ?? '');
  state.activeApprovalDevice = device;
  showApproval(device);
}

function showApproval(device) {
  const id = String(device.deviceID ?? '');
  const name = String(device.name ?? '').trim() || id;
  const openedAt = Date.now();
  let deciding = false;
  const sheet = openDialog(
    html`<div class="approval-head"><span class="approval-icon" aria-hidden="true">${icon('phone')}</span>
      <h2 class="dialog-title">Approve Connected Device?</h2><div class="approval-name" data-role="approval-name">${name}</div></div>
      <dl class="detail-rows">${approvalDetails(device).map(([k, v]) => html`<div class="detail-row"><dt>${k}</dt><dd>${v}</dd></div>`)}</dl>
      <p class="dialog-message">Approve this device to allow protected commands, sensors, status checks, and scheduled-task operations.</p>
      <div class="actions"><button type="button" class="btn btn-danger" data-act="dialog" data-value="reject">Reject</button>
      <button type="button" class="btn btn-primary" data-act="dialog" data-value="approve" data-role="approve" aria-disabled="true">Approve</button></div>`,
    {
      kind: 'dialog',
      label: 'Approve Connected Device?',
      initial: 'sheet',
      escape: null,
      onAct: (value) => {
        if (deciding) return;
        if (value === 'approve' && Date.now() - openedAt < kApproveGuardMs) return;
        deciding = true;
        for (const b of sheet.querySelectorAll('.actions button')) b.disabled = true;
        decide(id, value === 'approve');
      },
    },
  );
  sheet.dataset.role = 'approval';
  sheet.dataset.deviceId = id;
  // While the guard holds, the approve button shows as disabled (and the dispatcher passes its
  // clicks by); it is not disabled outright, which would read as a decision being taken.
  const approve = sheet.querySelector('[data-role="approve"]');
  setTimeout(() => {
    if (approve.isConnected && !deciding) approve.removeAttribute('aria-disabled');
  }, kApproveGuardMs);
}

async function decide(id, approve) {
  let dashboard;
  try {
    dashboard = await call('ResolveTrustedDeviceApproval', id, approve);
  } catch (error) {
    state.approvalDeviceID = '';
    state.activeApprovalDevice = null;
    closeDialog({ skipQueue: true });
    await messageDialog(errorText(error), 'Device Approval Failed');
    return;
  }
  applyDashboard(dashboard);
  state.pendingApprovalDevice = null;
  state.approvalDeviceID = '';
  state.activeApprovalDevice = null;
  closeDialog({ skipQueue: true });
  renderFull();
  if (approve) await messageDialog('Local and Cloud access approved for this device.', 'Device Approved');
  else await messageDialog('Local and Cloud access denied for this device.', 'Device Denied');
}
