// The developer page (logging switch, relay summary, defaults) and its console, which is drawn in
// the dialog host and takes new log entries without a full render while it is open.
import { applyDashboard, state } from '../state/state.js';
import { html } from '../logic/html.js';
import { call, errorText } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { getModalHost, renderFull } from '../kit/render.js';
import { confirmDialog, dialogHostChanged, dialogIsOpen, messageDialog } from '../kit/dialogs.js';
import { withBusy } from '../kit/busy.js';
import { consoleRow, keepNewest } from '../logic/settings_model.js';
import { icon } from '../kit/icons.js';
import { landFocus } from '../kit/focus.js';

const developer = () => state.data?.developer ?? {};
const logsOf = () => (Array.isArray(developer().logs) ? developer().logs : []);

function setDeveloper(next) {
  state.data.developer = { ...(next ?? {}), logs: keepNewest(next?.logs) };
}

export async function openDeveloperPage() {
  try {
    setDeveloper(await call('GetDeveloperState'));
  } catch (error) {
    await messageDialog(errorText(error));
    return;
  }
  state.activeTab = 'developer';
  renderFull();
  // What opened the page went with the Settings tab: the page's heading takes the focus.
  if (!dialogIsOpen()) landFocus({ force: true });
}

export function render(s) {
  const dev = s.data?.developer ?? {};
  const on = Boolean(dev.loggingEnabled);
  const cloud = s.data?.cloud ?? {};
  const hasLogs = Array.isArray(dev.logs) && dev.logs.length > 0;
  return html`<section class="screen developer-screen" data-scroll-key="developer">
    <div class="developer-head"><button type="button" class="btn back" data-act="tab" data-tab="settings">${icon('left')} Settings</button>
      <h2 class="developer-title" data-role="page-heading" tabindex="-1">Developer</h2>${on ? html`<span class="pill pill-blue" data-role="logs-pill">Logs Enabled</span>` : ''}</div>
    <div class="settings-grid">
    <section class="panel" data-panel="logging"><h3 class="panel-title">Diagnostics Logging</h3>
      <label role="presentation" class="switch-row">${
        on
          ? html`<input type="checkbox" class="switch" data-role="logging-switch" data-act="developerLoggingToggle" checked>`
          : html`<input type="checkbox" class="switch" data-role="logging-switch" data-act="developerLoggingToggle">`
      }<span>Enable Logging</span></label>
      <p class="note">Logging will turn off after next restart. Quobex is designed to be lightweight and diagnostics logging adds a slight increase to app overhead. You can re-enable logs here after restart if required.</p>
      <div class="actions"><button type="button" class="btn btn-primary" data-act="developerConsole">Console</button>
      ${
        hasLogs
          ? html`<button type="button" class="btn" data-act="developerClearLogs">Clear Diagnostics</button>`
          : html`<button type="button" class="btn" data-act="developerClearLogs" disabled>Clear Diagnostics</button>`
      }</div></section>
    <section class="panel" data-panel="cloud-runtime"><h3 class="panel-title">Cloud Runtime</h3>
      <div class="runtime-mode">Event-driven connection</div>
      <p class="note">This mode has no command-claim or heartbeat polling intervals: remote requests, approvals and presence changes arrive through one event connection.</p>
      <dl class="detail-rows"><div class="detail-row"><dt>Status</dt><dd>${cloud.status || 'Disabled'}</dd></div>
      <div class="detail-row"><dt>Transport</dt><dd>${cloud.transport || 'event'}</dd></div>
      <div class="detail-row"><dt>Reconnects</dt><dd>${Number(cloud.eventReconnectCount) || 0}</dd></div></dl></section>
    <section class="panel span-2" data-panel="defaults"><h3 class="panel-title">Defaults</h3>
      <p class="note">Turn diagnostics logging off and clear current diagnostics entries. The Cloudflare event runtime has no polling intervals to reset.</p>
      <button type="button" class="btn" data-act="developerResetDefaults">Reset Developer Defaults</button></section>
    </div>
    <div class="bottom-bar"><button type="button" class="btn" data-act="tab" data-tab="settings">Close</button></div>
  </section>`;
}

defineAction('developerLoggingToggle', async (input) => {
  const on = Boolean(input.checked);
  const ok = await withBusy(on ? 'Enabling diagnostics logging...' : 'Disabling diagnostics logging...', async () =>
    setDeveloper(await call('SetDiagnosticsLoggingEnabled', on)),
  );
  // On failure the switch shows the state held, which the render puts back.
  renderFull();
  return ok;
});

defineAction('developerClearLogs', async () => {
  const ok = await withBusy('Clearing diagnostics...', async () => setDeveloper(await call('ClearDiagnosticsLogs')));
  if (!ok) return;
  renderFull();
  if (state.consoleOpen && consoleShown()) {
    showConsole();
    scrollConsoleToEnd();
  }
});

defineAction('developerResetDefaults', async () => {
  const ok = await confirmDialog('Reset developer defaults, disable logging and clear diagnostics?', {
    title: 'Reset Developer Defaults',
  });
  if (!ok) return;
  const done = await withBusy('Resetting developer defaults...', async () =>
    applyDashboard(await call('ResetDeveloperDefaults')),
  );
  if (!done) return;
  renderFull();
  await messageDialog('Developer defaults reset.');
});

// --- console ----------------------------------------------------------------------------------

function rowHtml(entry) {
  const r = consoleRow(entry);
  return html`<div class="console-row tone-${r.tone}" data-role="console-row"><span class="c-time">${r.time}</span><span class="c-cat">${r.category}</span><span class="c-level">${r.level}</span><span class="c-msg">${r.message}</span><span class="c-meta">${r.metadata}</span></div>`;
}

function emptyHtml() {
  return html`<div class="console-empty" data-role="console-empty">No diagnostics captured yet.</div>`;
}

function consoleHtml() {
  const on = Boolean(developer().loggingEnabled);
  const logs = logsOf();
  return html`<div class="overlay console-overlay" data-role="console"><div class="console-window" role="dialog" aria-modal="true" aria-label="Console" tabindex="-1">
    <div class="console-head"><div><h2 class="dialog-title">Console</h2><div class="muted">Live redacted Quobex diagnostics</div></div>
      <span class="pill ${on ? 'pill-blue' : 'pill-muted'}" data-role="console-pill">${on ? 'Logs Enabled' : 'Logging Off'}</span></div>
    <div class="console-toolbar">${
      logs.length
        ? html`<button type="button" class="btn" data-act="developerClearLogs" data-role="console-clear">Clear</button>`
        : html`<button type="button" class="btn" data-act="developerClearLogs" data-role="console-clear" disabled>Clear</button>`
    }
      <button type="button" class="btn" data-act="developerConsoleClose" data-autofocus data-escape>Close</button></div>
    <div class="console-rows" data-role="console-rows">${logs.length ? logs.map(rowHtml) : emptyHtml()}</div></div></div>`;
}

function consoleShown() {
  return getModalHost()?.querySelector('[data-role="console"]') ?? null;
}

function scrollConsoleToEnd() {
  const rows = consoleShown()?.querySelector('[data-role="console-rows"]');
  if (rows) rows.scrollTop = rows.scrollHeight;
}

// Scrolling reads the rows' height, which lays them out: once per frame, not once per entry.
let scrollFrame = 0;
function scrollSoon() {
  if (scrollFrame) return;
  scrollFrame = requestAnimationFrame(() => {
    scrollFrame = 0;
    scrollConsoleToEnd();
  });
}

export function showConsole() {
  const host = getModalHost();
  if (!host) return;
  host.innerHTML = String(consoleHtml());
  dialogHostChanged();
}

// Shown before the render, so that the console's Close gives the focus back to the Console button.
defineAction('developerConsole', () => {
  state.consoleOpen = true;
  showConsole();
  renderFull();
  requestAnimationFrame(scrollConsoleToEnd);
});

// Escape presses its Close (the dialog host's keys), and nothing else of the page on that key.
function closeConsole() {
  state.consoleOpen = false;
  getModalHost()?.replaceChildren();
  dialogHostChanged();
  renderFull();
}

defineAction('developerConsoleClose', closeConsole);

// A new log entry: kept (newest 500), logging marked on; shown at once in an open console, else
// the page renders only when the developer page shows and no dialog is open.
export function appendLogEntry(entry) {
  if (!state.data) return;
  const dev = state.data.developer ?? (state.data.developer = {});
  const logs = Array.isArray(dev.logs) ? dev.logs : [];
  logs.push(entry);
  dev.logs = keepNewest(logs);
  dev.loggingEnabled = true;
  const shown = state.consoleOpen ? consoleShown() : null;
  if (shown) {
    const rows = shown.querySelector('[data-role="console-rows"]');
    shown.querySelector('[data-role="console-empty"]')?.remove();
    const t = document.createElement('template');
    t.innerHTML = String(rowHtml(entry));
    rows.append(t.content);
    while (rows.childElementCount > dev.logs.length) rows.firstElementChild.remove();
    const clear = shown.querySelector('[data-role="console-clear"]');
    if (clear) clear.disabled = false;
    const pill = shown.querySelector('[data-role="console-pill"]');
    if (pill) {
      pill.textContent = 'Logs Enabled';
      pill.className = 'pill pill-blue';
    }
    scrollSoon();
    return;
  }
  if (!state.consoleOpen && !dialogIsOpen() && state.activeTab === 'developer') renderFull();
}
