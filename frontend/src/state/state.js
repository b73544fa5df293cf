// The page's one state record, kept for the page's lifetime.
export const state = {
  data: null,
  selectedId: '',
  // The item and the task whose run from the window is out (its Run controls show it).
  runningId: '',
  runningScheduleId: '',
  selectedScheduleId: '',
  selectedDeviceID: '',
  selectedCloudApprovalID: '',
  filter: '',
  activeTab: 'items',
  loadingMessage: '',
  scrollPositions: {},
  diagnosticsSampledAt: 0,
  pendingAccount: null,
  // The approval queue: one device waiting, and the one whose dialog is in progress.
  pendingApprovalDevice: null,
  activeApprovalDevice: null,
  approvalDeviceID: '',
  consoleOpen: false,
  modalOpen: false,
  restartInProgress: false,
  trayRestartInProgress: false,
  dismissedServerFailureRevision: -1,
  enteredServerFailureRevision: -1,
  hostMessage: null,
  offeredUpdate: null,
  updateCheckInFlight: false,
  lastUpdateAttemptAt: 0,
  // Not part of the record the screens read: the frame's own bookkeeping.
  firstDashboardApplied: false,
  failed: false,
};

export const kTabs = [
  { id: 'items', label: 'Commands & Sensors' },
  { id: 'schedules', label: 'Scheduled Tasks' },
  { id: 'settings', label: 'Settings' },
  { id: 'diagnostics', label: 'Diagnostics' },
];

// Puts a dashboard the host answered in place of the page's copy: the diagnostics stay when it
// carries none, an account state that came before the first dashboard wins, and a device
// selection whose device is gone is dropped.
export function applyDashboard(dashboard) {
  const next = { ...dashboard };
  if (next.diagnostics === undefined && state.data?.diagnostics !== undefined) {
    next.diagnostics = state.data.diagnostics;
  }
  if (state.pendingAccount) {
    next.account = state.pendingAccount;
    state.pendingAccount = null;
  }
  const devices = Array.isArray(next.trustedDevices) ? next.trustedDevices : [];
  if (state.selectedDeviceID && !devices.some((d) => d?.deviceID === state.selectedDeviceID)) {
    state.selectedDeviceID = '';
  }
  state.data = next;
  state.firstDashboardApplied = true;
}

// Writes to the debug console; never with a dashboard (it carries the API keys).
export function debug(message, error) {
  if (error === undefined) console.warn(message);
  else console.warn(message, error instanceof Error ? error.message : String(error));
}
