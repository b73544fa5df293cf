// Start-up, events, polling, server status and navigation: the top of the page, which puts the
// screens into the frame and wires what the layers below call up.
import { applyDashboard, state, debug } from './state/state.js';
import { call, errorText, on } from './state/bridge.js';
import { hooks } from './state/hooks.js';
import { carryUptime, liveUptime, serverAddress, shouldApplyServerStatus } from './logic/rules.js';
import { uptimeText } from './logic/settings_model.js';
import { defineAction, installDispatcher } from './kit/actions.js';
import { failPage, mountRoot, refreshStatus, renderFull, setLiveText } from './kit/render.js';
import { dialogHostChanged, dialogIsOpen, forgetPresses, installDialogKeys, messageDialog } from './kit/dialogs.js';
import { landFocus } from './kit/focus.js';
import { showToast, toastHtml } from './kit/toast.js';
import { withBusy } from './kit/busy.js';
import { installTooltips } from './kit/tooltip.js';
import { screens } from './screens/index.js';
import { restoreOffer, runUpdateCheck, throttledUpdateCheck, updateBannerHtml, updateLinkHtml } from './screens/update.js';
import { appendLogEntry, openDeveloperPage, showConsole } from './screens/developer.js';
import { avatarButtonHtml, emailBannerHtml } from './screens/account.js';
import { showAccountPrompt } from './screens/account_sheets.js';
import { checkApprovalQueue } from './screens/approvals.js';
// --- commands, sensors, tasks: import and export (their tools stand on several tabs) ---
import './screens/transfer_dialog.js';

const kSplashMinimumMs = 1700;
const kSplashLeaveMs = 280;
const kPollMs = 5000;
const kTickMs = 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- dashboards and diagnostics ---------------------------------------------------------------

function backgroundSkipped() {
  return state.failed || dialogIsOpen() || state.activeTab === 'settings';
}

async function backgroundDashboard() {
  if (backgroundSkipped()) return;
  let dashboard;
  try {
    dashboard = await call('GetDashboard');
  } catch (error) {
    debug('Background dashboard refresh failed', error);
    return;
  }
  applyDashboard(dashboard);
  if (!dialogIsOpen() && state.activeTab !== 'settings') renderFull();
}

async function fetchDiagnostics() {
  const answer = await call('GetDiagnostics');
  const now = Date.now();
  const next = carryUptime(state.data?.diagnostics, state.diagnosticsSampledAt, answer, now);
  if (state.data) state.data.diagnostics = next;
  state.diagnosticsSampledAt = now;
}

// Loads the diagnostics into the page's copy; a silent load swallows its failure, a loud one
// shows it in a message dialog.
export async function loadDiagnostics({ silent }) {
  try {
    await fetchDiagnostics();
    return true;
  } catch (error) {
    if (!silent) await messageDialog(errorText(error));
    return false;
  }
}

async function backgroundDiagnostics() {
  if (backgroundSkipped()) return;
  const before = serverAddress(state.data?.diagnostics, state.data?.config);
  if (!(await loadDiagnostics({ silent: true }))) return;
  if (serverAddress(state.data?.diagnostics, state.data?.config) !== before && !dialogIsOpen()) renderFull();
}

async function poll() {
  await backgroundDashboard();
  await backgroundDiagnostics();
}

// --- server status ----------------------------------------------------------------------------

export function applyServerStatus(status) {
  if (!state.data || !shouldApplyServerStatus(state.data.serverStatus, status)) return false;
  state.data.serverStatus = status;
  refreshStatus();
  return true;
}

async function askServerStatus() {
  try {
    applyServerStatus(await call('GetServerStatus'));
  } catch (error) {
    debug('Could not refresh server status', error);
  }
}

// --- events -----------------------------------------------------------------------------------

function renderUnlessDialog() {
  if (!dialogIsOpen()) renderFull();
}

// Events and wake-ups do nothing once the page is only its error text.
const listen = (name, handler) => on(name, (payload) => state.failed || handler(payload));
const whileRunning = (handler) => (event) => state.failed || handler(event);

function subscribe() {
  listen('tray-server-restart', (event) => {
    const phase = event?.phase;
    if (phase === 'restarting') {
      state.trayRestartInProgress = true;
      refreshStatus();
      return;
    }
    if (phase !== 'succeeded' && phase !== 'failed') return;
    state.trayRestartInProgress = false;
    if (!applyServerStatus(event.status)) refreshStatus();
    if (phase === 'succeeded') {
      showToast('Quobex restarted.', 'The server restarted successfully.');
    } else if (event.status?.state !== 'failed') {
      const detail = event.error
        ? `The server could not be restarted. Error: ${event.error}`
        : 'The server could not be restarted. Open Settings and try again.';
      showToast('Quobex restart failed.', detail, 'error');
    }
  });
  listen('host-window-shown', () => {
    // The keys let go while the window was hidden were not seen here.
    forgetPresses();
    if (!state.firstDashboardApplied) return;
    askServerStatus();
    throttledUpdateCheck();
    // The window is back with its focus where it was; where that is nothing, in the dialog or the view.
    if (dialogIsOpen()) dialogHostChanged();
    else landFocus();
  });
  listen('account-state-changed', (account) => {
    if (!state.firstDashboardApplied) {
      state.pendingAccount = account;
      return;
    }
    state.data.account = account;
    renderUnlessDialog();
    if (account?.isSignedIn) refreshProfile();
    setTimeout(checkAccountPrompt, 0);
  });
  const replacing = (name, key, normalise = (v) => v) =>
    listen(name, (payload) => {
      if (!state.firstDashboardApplied) return;
      state.data[key] = normalise(payload);
      renderUnlessDialog();
    });
  replacing('account-profile-changed', 'accountProfile');
  replacing('cloud-state-changed', 'cloud');
  replacing('cloud-devices-changed', 'cloudDevices', (v) => (Array.isArray(v) ? v : []));
  listen('diagnostics-logging-state-changed', (enabled) => {
    if (!state.firstDashboardApplied) return;
    const developer = { ...(state.data.developer ?? {}) };
    developer.loggingEnabled = Boolean(enabled);
    developer.logs = enabled ? (developer.logs ?? []) : [];
    state.data.developer = developer;
    renderUnlessDialog();
  });
  // --- settings, devices and developer page ---
  listen('diagnostics-log-entry', (entry) => {
    if (!state.firstDashboardApplied) return;
    appendLogEntry(entry);
  });
  listen('trusted-device-approval-requested', (device) => {
    if (!device || typeof device !== 'object') return;
    state.pendingApprovalDevice = device;
    checkApprovalQueue();
  });
  // --- end settings, devices and developer page ---
}

// The profile refresh of the account screens: the answer replaces the profile on screen; a
// failure changes nothing.
function refreshProfile() {
  call('RefreshAccountProfile', false).then(
    (profile) => {
      if (!state.data || !profile || typeof profile !== 'object') return;
      state.data.accountProfile = profile;
      renderUnlessDialog();
    },
    (error) => debug('Account profile refresh failed', error),
  );
}

// The optional-account prompt: asked only while no dialog is open; a failed call is ignored.
async function checkAccountPrompt() {
  if (dialogIsOpen()) return;
  let prompt;
  try {
    prompt = await call('GetAccountPromptState');
  } catch (error) {
    debug('Account prompt check skipped:', error);
    return;
  }
  if (prompt?.shouldShow && !dialogIsOpen()) await showAccountPrompt(prompt);
}

// --- navigation -------------------------------------------------------------------------------

async function showDiagnostics() {
  await withBusy('Loading diagnostics...', fetchDiagnostics);
  renderFull();
}

// The focus stays on what switched (a tab); where that went with the old view, it lands in the new.
export function switchTab(tab) {
  state.activeTab = tab;
  renderFull();
  if (!dialogIsOpen()) landFocus();
  if (tab === 'diagnostics') showDiagnostics();
}

// Settings or the account page opened through their buttons: the profile and the relay quota are
// refreshed too.
function openSettingsPage(tab) {
  switchTab(tab);
  refreshProfile();
  if (state.data?.account?.isSignedIn) {
    call('RefreshCloudHostQuota').then(
      (dashboard) => {
        applyDashboard(dashboard);
        if ((state.activeTab === 'settings' || state.activeTab === 'account') && !dialogIsOpen()) renderFull();
      },
      (error) => debug('Cloud host quota refresh skipped:', error),
    );
  }
}

defineAction('tab', (button) => switchTab(button.dataset.tab));
defineAction('itemsTab', () => switchTab('items'));
defineAction('tasksTab', () => switchTab('schedules'));
defineAction('settingsTab', () => openSettingsPage('settings'));
defineAction('accountPage', () => openSettingsPage('account'));
defineAction('refreshDiagnostics', () => showDiagnostics());
defineAction('server-banner-dismiss', () => {
  state.dismissedServerFailureRevision = Number(state.data?.serverStatus?.revision ?? 0);
  refreshStatus();
});

function onKey(event) {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  if (state.consoleOpen) {
    state.consoleOpen = false;
    renderFull();
  } else if (state.activeTab === 'developer' || state.activeTab === 'account') {
    switchTab('settings');
  }
}

// --- wake-ups ---------------------------------------------------------------------------------

let pollTimer = 0;
let tickTimer = 0;

function tick() {
  if (state.activeTab !== 'diagnostics' || !state.data || state.loadingMessage || dialogIsOpen()) return;
  const figure = document.querySelector('[data-live="uptime"]');
  const seconds = liveUptime(state.data.diagnostics, state.diagnosticsSampledAt, Date.now());
  if (figure && seconds !== null) setLiveText(figure, uptimeText(seconds));
}

function installWakeUps() {
  window.addEventListener(
    'focus',
    whileRunning(() => {
      call('RefreshCommandLibrary').catch(() => {});
      throttledUpdateCheck();
    }),
  );
  document.addEventListener('keydown', whileRunning(onKey));
  document.addEventListener(
    'visibilitychange',
    whileRunning(() => {
      if (document.visibilityState !== 'visible') return;
      askServerStatus();
      throttledUpdateCheck();
    }),
  );
  pollTimer = setInterval(poll, kPollMs);
  tickTimer = setInterval(tick, kTickMs);
}

function stopWakeUps() {
  clearInterval(pollTimer);
  clearInterval(tickTimer);
}

// --- start ------------------------------------------------------------------------------------

// Marks of the start-up for the window's smoke report and the start-up benchmark.
const mark = (name) => performance.mark?.(`quobex:${name}`);

// The window's page made again after the host let an unseen window go: it opens on the tab it
// showed (the start address says which) and skips the splash's wait.
const kResumableTabs = ['items', 'schedules', 'settings', 'diagnostics', 'account', 'developer'];
function resumedTab() {
  const tab = /^#tab=([a-z]+)$/.exec(window.location.hash)?.[1];
  return kResumableTabs.includes(tab) ? tab : '';
}

export async function start() {
  mark('start');
  subscribe();
  // What the host asks before it lets the page go: the tab to come back to, or 'wait' while a
  // dialog or a masked action holds the person's work.
  window.__quobexPageTab = () => (dialogIsOpen() || state.loadingMessage ? 'wait' : state.activeTab);
  const resumed = resumedTab();
  if (resumed && resumed !== 'developer') state.activeTab = resumed;
  const splashStart = Date.now();
  const root = document.getElementById('app');
  root.setAttribute('aria-hidden', 'true');
  hooks.showConsole = showConsole;
  hooks.checkApprovalQueue = checkApprovalQueue;
  mountRoot(root, {
    screens,
    bannersBefore: [emailBannerHtml],
    bannersAfter: [updateBannerHtml, () => toastHtml(state.hostMessage)],
    titleBarEnd: [avatarButtonHtml],
    statusBarEnd: updateLinkHtml,
    onFail: stopWakeUps,
  });
  installDispatcher(root);
  installTooltips(root);
  installDialogKeys();

  try {
    applyDashboard(await call('GetDashboard'));
  } catch (error) {
    failPage(error);
    return;
  }
  mark('dashboard');
  await loadDiagnostics({ silent: true });
  mark('diagnostics');
  restoreOffer();
  renderFull();
  document.body.dataset.state = 'ready';
  mark('ready');

  const wait = resumed ? 0 : kSplashMinimumMs - (Date.now() - splashStart);
  if (wait > 0) await sleep(wait);
  if (state.failed) return;
  root.removeAttribute('aria-hidden');
  const splash = document.getElementById('splash');
  if (!resumed) {
    splash?.classList.add('leaving');
    await sleep(kSplashLeaveMs);
  }
  splash?.remove();
  // A page made again as the window came back from the tray starts with the focus in its view.
  if (resumed === 'developer') openDeveloperPage();
  else if (resumed) landFocus();

  // Coming back from the tray runs the throttle, as a shown window does.
  if (resumed) throttledUpdateCheck();
  else runUpdateCheck();
  await checkAccountPrompt();
  if (state.failed) return;
  installWakeUps();
}
