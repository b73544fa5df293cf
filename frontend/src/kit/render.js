// The frame: a full render rebuilds the shell from the state; a status refresh redraws only the
// server pill, the server address, the update link and the banner stack, so that a form being
// typed into keeps its content and focus. What the frame shows from the screens above it (the
// screens themselves, banners, the title bar's and status bar's ends) the app hands to mountRoot.
import { applyDashboard, state, kTabs } from '../state/state.js';
import { call, errorText } from '../state/bridge.js';
import { html, unescapeHtml } from '../logic/html.js';
import { hostLine, serverAddress, serverAddressLabel, serverPillText, shownServerState } from '../logic/rules.js';
import { hasAction } from './actions.js';
import { hooks } from '../state/hooks.js';
import { icon } from './icons.js';
import { captureFocus, restoreFocus } from './focus.js';

let root = null;
let modalHost = null;
// The parts from above: screens by tab ID ({ render(state), wire?(root), update?(root), refreshFilter?(root) }),
// banner makers above and below the server failure banner, title bar end makers, the status
// bar's end, and what runs when the page fails.
let parts = { screens: {}, bannersBefore: [], bannersAfter: [], titleBarEnd: [], statusBarEnd: () => '', onFail() {} };
const screenOf = (tab) => parts.screens[tab];

export function mountRoot(element, given = {}) {
  parts = { ...parts, ...given };
  root = element;
  modalHost = document.createElement('div');
  modalHost.id = 'modalHost';
  root.append(modalHost);
}

export function getModalHost() {
  return modalHost;
}

// While a dialog shows, the shell behind it takes no focus, no pointer and no tooltip.
export function setBehindInert(on) {
  const shell = root?.querySelector(':scope > [data-role="shell"]');
  if (shell && shell.inert !== on) shell.inert = on;
}

export function isRestarting() {
  return state.restartInProgress || state.trayRestartInProgress;
}

function shownState() {
  return shownServerState(state.data?.serverStatus, isRestarting());
}

const kPillTone = { started: 'green', restarting: 'orange', failed: 'red', stopped: 'red' };

function serverPillHtml() {
  const shown = shownState();
  return html`<span class="pill pill-${kPillTone[shown]}" data-role="server-pill" data-server-state="${shown}">${serverPillText(shown)}</span>`;
}

function addressHtml() {
  const shown = shownState();
  const address = serverAddress(state.data?.diagnostics, state.data?.config);
  return html`<span data-role="server-address">${serverAddressLabel(shown)} ${address}</span>`;
}

// The failure banner of the current status, unless a restart runs or the user dismissed it.
function serverBannerHtml() {
  const status = state.data?.serverStatus;
  if (isRestarting() || status?.state !== 'failed') return '';
  const revision = Number(status.revision ?? 0);
  if (revision === state.dismissedServerFailureRevision) return '';
  const entering = state.enteredServerFailureRevision !== revision;
  if (entering) {
    setTimeout(() => {
      state.enteredServerFailureRevision = revision;
    }, 200);
  }
  return html`<div class="banner tone-error${entering ? ' entering' : ''}" role="alert" data-role="server-banner" data-body-act="server-banner-dismiss">
    <span class="banner-icon" aria-hidden="true">!</span>
    <div class="banner-text"><div class="banner-title">Local server failed</div>
      <div class="banner-detail">${status.error || 'Check Settings and restart the server.'}</div></div>
    <button type="button" class="btn" data-act="settingsTab">Settings</button>
    <button type="button" class="banner-close" data-act="server-banner-dismiss" aria-label="Dismiss">${icon('close')}</button>
  </div>`;
}

function bannerStackHtml() {
  const banners = [...parts.bannersBefore.map((b) => b()), serverBannerHtml(), ...parts.bannersAfter.map((b) => b())];
  const shown = banners.filter((p) => p && String(p) !== '');
  if (shown.length === 0) return '';
  return html`<div class="banner-stack" data-role="banner-stack">${shown}</div>`;
}

// Tool buttons per tab: icon, tooltip, action, and what must be selected. Tools whose action
// is not part of the page yet are left out.
const kSep = null;
const kTools = {
  up: ['up', 'Move selected item up', 'up', 'item'],
  down: ['down', 'Move selected item down', 'down', 'item'],
  add: ['plus', 'Add command or sensor', 'add'],
  edit: ['pencil', 'Edit selected item', 'edit', 'item'],
  duplicate: ['duplicate', 'Duplicate selected item', 'duplicate', 'item'],
  remove: ['trash', 'Remove selected item', 'remove', 'item'],
  run: ['play', 'Run selected command', 'run', 'item'],
  import: ['import', 'Import commands and scheduled tasks', 'import'],
  export: ['export', 'Export commands and scheduled tasks', 'export'],
  settings: ['gear', 'Open settings', 'settingsTab'],
  schedules: ['grid', 'Open scheduled tasks', 'tasksTab'],
  items: ['lines', 'Open commands and sensors', 'itemsTab'],
  taskAdd: ['plus', 'Add scheduled task', 'addSchedule'],
  taskEdit: ['pencil', 'Edit selected scheduled task', 'editSchedule', 'task'],
  taskDelete: ['trash', 'Delete selected scheduled task', 'deleteSchedule', 'task'],
  taskRun: ['play', 'Run selected scheduled task', 'runSchedule', 'task'],
  refreshDiagnostics: ['refresh', 'Refresh diagnostics', 'refreshDiagnostics'],
};
const kPageTools = ['items', 'schedules', 'import', 'export'];
const kToolbars = {
  items: ['up', 'down', kSep, 'add', 'edit', 'duplicate', 'remove', 'run', kSep, 'import', 'export', 'settings', 'schedules'],
  schedules: ['taskAdd', 'taskEdit', 'taskDelete', 'taskRun', kSep, 'items', 'settings'],
  diagnostics: ['items', 'schedules', 'import', 'export', kSep, 'refreshDiagnostics'],
  settings: kPageTools,
  account: kPageTools,
  developer: kPageTools,
};

export function toolbarTools(tab) {
  const present = (kToolbars[tab] ?? kPageTools).filter((t) => t === kSep || hasAction(kTools[t][2]));
  const out = [];
  for (const t of present) {
    if (t === kSep && (out.length === 0 || out[out.length - 1] === kSep)) continue;
    out.push(t);
  }
  while (out.length && out[out.length - 1] === kSep) out.pop();
  return out;
}

// Whether the run that the Run control of act starts is out.
function isRunning(act) {
  return (act === 'run' && Boolean(state.runningId)) || (act === 'runSchedule' && Boolean(state.runningScheduleId));
}

// The bottom Run of a table: disabled without a pick; while a run it started is out, busy (it
// keeps the focus, and a press does nothing) with a spinner for its triangle.
export function runButtonHtml(act, picked) {
  if (!picked) return html`<button type="button" class="btn" data-act="${act}" disabled>${icon('play')} Run</button>`;
  if (isRunning(act)) {
    return html`<button type="button" class="btn btn-busy" data-act="${act}" aria-disabled="true" aria-busy="true"><span class="spinner spinner-small" aria-hidden="true"></span>Run</button>`;
  }
  return html`<button type="button" class="btn" data-act="${act}">${icon('play')} Run</button>`;
}

function toolbarHtml() {
  const tools = toolbarTools(state.activeTab).map((t) => {
    if (t === kSep) return html`<span class="tool-sep" aria-hidden="true"></span>`;
    const [face, tip, act, needs] = kTools[t];
    const off = (needs === 'item' && !state.selectedId) || (needs === 'task' && !state.selectedScheduleId);
    if (!off && isRunning(act)) {
      return html`<button type="button" class="tool" data-act="${act}" data-tooltip="${tip}" aria-label="${tip}" aria-disabled="true" aria-busy="true"><span class="spinner spinner-small spinner-tool" aria-hidden="true"></span></button>`;
    }
    return off
      ? html`<button type="button" class="tool" data-act="${act}" data-tooltip="${tip}" aria-label="${tip}" disabled>${icon(face)}</button>`
      : html`<button type="button" class="tool" data-act="${act}" data-tooltip="${tip}" aria-label="${tip}">${icon(face)}</button>`;
  });
  const search =
    state.activeTab === 'items'
      ? html`<input type="search" class="search" data-role="search" placeholder="Search commands and sensors" aria-label="Search commands and sensors" autocomplete="off" value="${state.filter}">`
      : '';
  return html`<div class="toolbar" data-role="toolbar"><div class="tools">${tools}</div>${search}</div>`;
}

function titleBarHtml() {
  const data = state.data ?? {};
  const line = hostLine(data.diagnostics?.os, navigator.platform);
  const about = `${data.config?.name ?? ''} \u00b7 Quobex ${data.appVersion ?? ''} (build ${data.buildNumber ?? ''})`;
  const signedIn = Boolean(data.account?.isSignedIn);
  return html`<header class="titlebar">
    <img class="app-icon" src="app-icon.png" alt="">
    <div class="title-text"><div class="title">Quobex</div><div class="host-line" data-role="host-line" title="${about}">${line}</div></div>
    <div class="title-right">${serverPillHtml()}
      <button type="button" class="pill ${signedIn ? 'pill-green' : 'pill-orange'}" data-role="account-pill" data-act="accountPage" data-tooltip="Open account">${signedIn ? 'Signed in' : 'Not signed in'}</button>
      ${parts.titleBarEnd.map((h) => h())}</div>
  </header>`;
}

function tabsHtml() {
  return html`<nav class="tabs" role="tablist">${kTabs.map(
    (t) =>
      html`<button type="button" class="tab${state.activeTab === t.id ? ' active' : ''}" role="tab" aria-selected="${
        state.activeTab === t.id ? 'true' : 'false'
      }" data-act="tab" data-tab="${t.id}">${t.label}</button>`,
  )}</nav>`;
}

function statusBarHtml() {
  const offer = Boolean(state.offeredUpdate);
  return html`<footer class="statusbar${offer ? ' has-update' : ''}" data-role="statusbar">${addressHtml()}
    <span class="dot" aria-hidden="true"></span><span class="hint">Double-click row to edit</span>
    <span class="dot dot-2" aria-hidden="true"></span><span class="hint hint-2">Click checkbox to enable/disable</span>
    ${parts.statusBarEnd()}</footer>`;
}

function contentHtml() {
  const screen = screenOf(state.activeTab);
  return html`<main class="content" data-role="content">${screen ? screen.render(state) : ''}</main>`;
}

// The shell's regions in their order, each found by its selector; only the banner stack may be
// absent (it stands before the content).
const kRegions = [
  ['title', ':scope > .titlebar', titleBarHtml],
  ['tabs', ':scope > .tabs', tabsHtml],
  ['toolbar', ':scope > .toolbar', toolbarHtml],
  ['banners', ':scope > [data-role="banner-stack"]', bannerStackHtml],
  ['content', ':scope > [data-role="content"]', contentHtml],
  ['status', ':scope > [data-role="statusbar"]', statusBarHtml],
];
// The markup each region on screen was built from. A full render rebuilds only the regions whose
// markup changed: in the window's engine a frame costs about as much as the area it repaints, and
// most renders change one region or none. A region changed in place (refreshStatus) is marked
// unknown, so the next full render rebuilds it.
let drawn = null;

function shellClass(banners) {
  return `shell${banners ? ' has-banners' : ''}${state.activeTab === 'items' ? ' has-search' : ''}`;
}

// Figures that change by themselves (an uptime) stand in elements marked data-live: markup that
// differs from what is on screen only in their texts is brought up to date by rewriting those
// texts, so that a tab idle on screen is not laid out anew by the 5 s poll.
const kLiveText = /(<[a-z]+[^>]* data-live="[^"]*"[^>]*>)([^<]*)/g;
const withoutLive = (markup) => markup.replace(kLiveText, '$1');
const liveTexts = (markup) => [...markup.matchAll(kLiveText)].map((m) => unescapeHtml(m[2]));

// Rewrites the live texts of region (drawn from old markup) to those of markup; false when the
// two differ elsewhere too.
function patchLive(region, old, markup) {
  if (!region || old === null || withoutLive(old) !== withoutLive(markup)) return false;
  const texts = liveTexts(markup);
  const spots = region.querySelectorAll('[data-live]');
  if (spots.length !== texts.length) return false;
  spots.forEach((spot, i) => setLiveText(spot, texts[i]));
  return true;
}

// Writes a live figure's text only when it changed, into the text node already there: an unchanged
// figure costs no frame, and a changed one repaints its own glyphs (a node put in its place would
// be laid out anew as well).
export function setLiveText(spot, text) {
  const node = spot.firstChild;
  if (node && node === spot.lastChild && node.nodeType === Node.TEXT_NODE) {
    if (node.data !== text) node.data = text;
  } else if (spot.textContent !== text) {
    spot.textContent = text;
  }
}

function element(markup) {
  const t = document.createElement('template');
  t.innerHTML = markup;
  return t.content.firstElementChild;
}

function busyMaskHtml() {
  if (!state.loadingMessage) return '';
  return html`<div class="busy-mask" data-role="busy-mask" role="alert" aria-busy="true"><div class="busy-box"><span class="spinner" aria-hidden="true"></span><span class="busy-text">${state.loadingMessage}</span></div></div>`;
}

function saveScroll() {
  for (const el of root.querySelectorAll('[data-scroll-key]')) {
    state.scrollPositions[el.dataset.scrollKey] = { top: el.scrollTop, left: el.scrollLeft };
  }
}

function restoreScroll() {
  for (const el of root.querySelectorAll('[data-scroll-key]')) {
    const p = state.scrollPositions[el.dataset.scrollKey];
    if (p) {
      el.scrollTop = p.top;
      el.scrollLeft = p.left;
    }
  }
}

// A full render keeps the focus, its caret and its scroll offset: a control drawn anew gets them
// back by its identity (focus.js), and one kept as it was just keeps them.
export function renderFull() {
  if (!root || state.failed) return;
  saveScroll();
  const focus = captureFocus();
  const screen = screenOf(state.activeTab);
  const next = Object.fromEntries(kRegions.map(([name, , make]) => [name, String(make())]));
  const busy = String(busyMaskHtml());
  const tip = '<div class="tooltip" data-role="tooltip" role="tooltip" hidden></div>';
  let shell = drawn ? root.querySelector(':scope > [data-role="shell"]') : null;
  // The screen keeps its content when its markup is unchanged and it can bring what it draws
  // itself (a table's rows) up to date in place, or draws nothing itself; a screen that differs only
  // in its live figures gets them rewritten.
  const keepable = Boolean(shell) && (typeof screen?.update === 'function' || typeof screen?.wire !== 'function');
  const kept =
    keepable &&
    (next.content === drawn.content || patchLive(shell.querySelector(':scope > [data-role="content"]'), drawn.content, next.content));
  if (!shell) {
    // The dialog host and its content survive the rebuild as they are.
    modalHost.remove();
    const regions = kRegions.map(([name]) => next[name]).join('');
    root.innerHTML = `<div class="${shellClass(next.banners)}" data-role="shell">${regions}</div>${busy}${tip}`;
    root.append(modalHost);
    shell = root.firstElementChild;
  } else {
    for (const [name, selector] of kRegions) {
      if (name === 'content' ? kept : next[name] === drawn[name]) continue;
      const old = shell.querySelector(selector);
      const fresh = next[name] ? element(next[name]) : null;
      if (old && fresh) old.replaceWith(fresh);
      else if (old) old.remove();
      else if (fresh) shell.insertBefore(fresh, shell.querySelector(':scope > [data-role="content"]'));
    }
    // Written only when it changed: even an equal value restyles the whole frame.
    const cls = shellClass(next.banners);
    if (shell.className !== cls) shell.className = cls;
    // The mask is taken out by others as well (withBusy), so it is drawn anew every time.
    root.querySelector(':scope > [data-role="busy-mask"]')?.remove();
    if (busy) shell.after(element(busy));
    // A render hides the tooltip, as a rebuilt page does; a hidden one is left as it is.
    const shownTip = root.querySelector(':scope > [data-role="tooltip"]');
    if (shownTip && !(shownTip.hidden && shownTip.childNodes.length === 0)) shownTip.replaceWith(element(tip));
  }
  const toolbarNew = !drawn || next.toolbar !== drawn.toolbar;
  drawn = next;
  if (modalHost.childElementCount === 0 && state.consoleOpen) hooks.showConsole();
  setBehindInert(modalHost.childElementCount > 0);
  const search = toolbarNew ? root.querySelector('[data-role="search"]') : null;
  search?.addEventListener('input', () => {
    state.filter = search.value;
    refreshFiltered();
  });
  for (const each of Object.values(parts.screens)) {
    if (kept && each === screen) each.update?.(root);
    else each.wire?.(root);
  }
  restoreScroll();
  restoreFocus(focus);
  requestAnimationFrame(restoreScroll);
  setTimeout(() => hooks.checkApprovalQueue(), 0);
}

// A filter keystroke: only the active screen's filtered list is redrawn when the screen can do
// that on its own, so that the field being typed into stays as it is; the rest of a full render's
// steps (scroll offsets, the console, the approval queue) run as they do there.
function refreshFiltered() {
  const screen = screenOf(state.activeTab);
  saveScroll();
  if (!screen?.refreshFilter?.(root)) {
    renderFull();
    return;
  }
  if (modalHost.childElementCount === 0 && state.consoleOpen) hooks.showConsole();
  restoreScroll();
  requestAnimationFrame(restoreScroll);
  setTimeout(() => hooks.checkApprovalQueue(), 0);
}

export function refreshStatus() {
  if (!root || state.failed) return;
  const shell = root.querySelector('[data-role="shell"]');
  if (!shell) return;
  const focus = captureFocus();
  if (drawn) drawn.title = drawn.status = drawn.banners = null;
  root.querySelector('[data-role="server-pill"]')?.replaceWith(fragment(serverPillHtml()));
  root.querySelector('[data-role="server-address"]')?.replaceWith(fragment(addressHtml()));
  const bar = root.querySelector('[data-role="statusbar"]');
  if (bar) {
    bar.querySelector('[data-role="update-link"]')?.remove();
    bar.classList.toggle('has-update', Boolean(state.offeredUpdate));
    const link = String(parts.statusBarEnd());
    if (link) bar.append(fragment(link));
  }
  const stack = String(bannerStackHtml());
  const old = shell.querySelector('[data-role="banner-stack"]');
  if (old) old.remove();
  if (stack) shell.querySelector('[data-role="content"]').before(fragment(stack));
  shell.classList.toggle('has-banners', stack !== '');
  restoreFocus(focus);
}

// The page after a failed foreground load: the error text alone, and nothing runs any more.
export function failPage(error) {
  state.failed = true;
  parts.onFail();
  const pre = document.createElement('pre');
  pre.textContent = errorText(error);
  pre.style.margin = '20px';
  pre.style.whiteSpace = 'pre-wrap';
  document.body.replaceChildren(pre);
  document.body.dataset.state = 'error';
}

// Foreground refresh (start, and after actions): a failure replaces the page.
export async function foregroundRefresh() {
  try {
    applyDashboard(await call('GetDashboard'));
  } catch (error) {
    failPage(error);
    return false;
  }
  renderFull();
  return true;
}

function fragment(markup) {
  const t = document.createElement('template');
  t.innerHTML = String(markup);
  return t.content;
}
