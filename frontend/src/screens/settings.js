// The Settings tab: downloads, the host's settings, the API keys with copy and QR code, the
// connected devices, the developer entry and support. Keys being edited live only in the fields
// on screen until "Save Settings".
import QRCode from 'qrcode';
import { applyDashboard, state, debug } from '../state/state.js';
import { html, trusted } from '../logic/html.js';
import { call, errorText } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { renderFull } from '../kit/render.js';
import { closeDialog, confirmDialog, holdToConfirm, messageDialog, openDialog } from '../kit/dialogs.js';
import { withBusy } from '../kit/busy.js';
import { apiKeysOf, deviceRows, statusTone, supportBody } from '../logic/settings_model.js';
import { RowWindow } from '../kit/row_window.js';
import { rowDomId, wireGrid } from '../kit/grid.js';
import { checkApprovalQueue } from './approvals.js';
import { restartHostServices } from './run_result.js';
import { openDeveloperPage } from './developer.js';
import { settingsPanelHtml as accountPanelHtml } from './account.js';
import { panelHtml as dangerZoneHtml } from './danger_zone.js';
import { cloudOnlyRows } from '../logic/account_rules.js';
import { icon } from '../kit/icons.js';

// Addresses of the installation that the page links to.
export const kWebsiteURL = 'https://quobex.app';
export const kAppStoreURL = 'https://apps.apple.com/app/quobex';
export const kSupportMailbox = 'support@quobex.app';

const kDownloads = {
  ios: {
    title: 'Download Quobex iPhone App',
    line: 'Available on the App Store.',
    link: kAppStoreURL,
    share: 'Download Quobex for iPhone and iPad: ',
    openInBrowser: false,
  },
  host: {
    title: 'Download host companion app',
    line: 'Available for Mac, Windows, and Linux.',
    link: `${kWebsiteURL}/download`,
    share: 'Download the Quobex host companion app today: ',
    openInBrowser: true,
  },
};

// --- the key list -----------------------------------------------------------------------------

// The config the key fields on screen were drawn from: while it is still the settings' copy, the
// fields are the current list; once the page replaced the copy, the copy's list is.
let drawnFrom = null;

function keyFields() {
  return [...document.querySelectorAll('[data-role="api-key"]')];
}

export function currentKeys() {
  const config = state.data?.config;
  const fields = keyFields();
  if (state.activeTab === 'settings' && config && config === drawnFrom && fields.length > 0) {
    return fields.map((f) => f.value);
  }
  if (state.activeTab === 'settings' && config && config === drawnFrom && document.querySelector('[data-role="api-keys"]')) {
    return [];
  }
  return apiKeysOf(config);
}

function setKeys(keys) {
  state.data.config = { ...state.data.config, apiKeys: keys };
  delete state.data.config.apiKey;
}

// --- clipboard --------------------------------------------------------------------

// The shell's clipboard write (the GTK clipboard); rejects with the shell's error.
export function writeClipboard(text) {
  return call('SetClipboardText', String(text));
}

// --- rendering --------------------------------------------------------------------------------

const chevron = html`<span class="wide-chevron" aria-hidden="true">${icon('chevron')}</span>`;

function downloadsHtml() {
  const entry = (id, d) =>
    html`<button type="button" class="wide-button" data-act="${id === 'ios' ? 'downloadIOSApp' : 'downloadHostApp'}">
      <img class="wide-icon" src="app-icon.png" alt=""><span class="wide-text"><span class="wide-title">${d.title}</span><span class="wide-line">${d.line}</span></span>${chevron}</button>`;
  return html`<section class="panel span-2" data-panel="downloads"><h3 class="panel-title">Downloads</h3>
    <div class="wide-list">${entry('ios', kDownloads.ios)}${entry('host', kDownloads.host)}</div></section>`;
}

function serverHtml(config) {
  const advertise = Boolean(config.advertiseForIOS);
  return html`<section class="panel" data-panel="server"><h3 class="panel-title">Server</h3>
    <div class="form-row"><label role="presentation" for="set-name">Host Name</label><input id="set-name" class="input" type="text" data-field="name" value="${config.name ?? ''}" autocomplete="off" spellcheck="false"></div>
    <div class="form-row"><label role="presentation" for="set-port">Server Port</label><input id="set-port" class="input" type="number" data-field="port" value="${config.port ?? ''}"></div>
    <div class="form-row"><label role="presentation" for="set-timeout">Command Timeout</label><input id="set-timeout" class="input" type="number" data-field="commandTimeoutSeconds" value="${config.commandTimeoutSeconds ?? ''}"></div>
    <div class="form-row"><span></span><label role="presentation" class="switch-row">${
      advertise
        ? html`<input type="checkbox" class="switch" data-field="advertiseForIOS" checked>`
        : html`<input type="checkbox" class="switch" data-field="advertiseForIOS">`
    }<span>Advertise for iOS</span></label></div>
  </section>`;
}

function keyRowHtml(key, i) {
  return html`<div class="key-row" data-key-index="${i}">
    <input class="input mono" type="text" data-role="api-key" aria-label="API Key ${i + 1}" value="${key}" autocomplete="off" spellcheck="false">
    <button type="button" class="square" data-act="copyApiKey" data-index="${i}" data-tooltip="Copy API key" aria-label="Copy API key">${icon('copy')}</button>
    <button type="button" class="square" data-act="showApiKeyQR" data-index="${i}" data-tooltip="Show QR code" aria-label="Show QR code">${icon('qr')}</button>
    <button type="button" class="square square-danger" data-act="deleteApiKey" data-index="${i}" data-tooltip="Delete API key" aria-label="Delete API key">${icon('trash')}</button>
  </div>`;
}

function keysHtml(keys) {
  const rows = keys.length ? keys.map(keyRowHtml) : html`<p class="muted" data-role="no-keys">No API keys configured.</p>`;
  return html`<section class="panel" data-panel="api-keys"><h3 class="panel-title">API Keys</h3>
    <div class="key-list" data-role="api-keys">${rows}</div>
    <button type="button" class="btn" data-act="addApiKey">+ Add API Key</button>
    <p class="note">Changing the port or discovery settings may require restarting the app.</p>
    <div class="actions"><button type="button" class="btn btn-primary" data-act="saveSettings">Save Settings</button>
    <button type="button" class="btn" data-act="restartHostServices">Restart Quobex Server</button></div>
  </section>`;
}

const kColumns = ['Device', 'Access', 'Status', 'Last Seen', 'Details', 'Actions'];

// One formatter for every row: building one per call costs more than the whole row.
let timeFormat = null;
function localTime(date) {
  timeFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
  return timeFormat.format(date);
}

function tagHtml(status) {
  const tone = statusTone(status);
  return html`<span class="status-tag${tone ? ` tag-${tone}` : ''}">${status}</span>`;
}

// Rows are built from small templates: the escaping helper checks each value against the literal
// text before it, so short literals keep a table of a thousand phones cheap.
const kActionButtons = {
  reapproveTrustedDevice: ['btn btn-primary btn-small', 'Re-approve'],
  removeTrustedDevice: ['btn btn-small', 'Remove'],
  deleteTrustedDevice: ['btn btn-danger btn-small', 'Delete Permanently'],
};

// The table is one tab stop (grid.js); Tab goes on from it into the picked row's buttons only.
const stop = (picked) => (picked ? '0' : '-1');

function actionHtml(act, id, picked) {
  const [classes, label] = kActionButtons[act];
  return html`<button type="button" class="${classes}" data-act="${act}" data-device-id="${id}" tabindex="${stop(picked)}">${label}</button>`;
}

// A row's start tag: picked or not, and its name (the window sets its place, aria-rowindex).
function rowOpen(kind, row, picked) {
  const [id, selected] = [rowDomId(kind, row.id), picked ? 'true' : 'false'];
  return kind === 'device'
    ? html`<tr id="${id}" class="${picked ? 'selected' : ''}" aria-selected="${selected}" aria-label="${row.name}" data-device-row="${row.id}" data-body-act="selectDevice">`
    : html`<tr id="${id}" class="${picked ? 'selected' : ''}" aria-selected="${selected}" aria-label="${row.name}" data-cloud-row="${row.id}" data-body-act="selectCloudDevice">`;
}

function deviceRowHtml(row, selectedID) {
  const picked = row.id === selectedID;
  const open = rowOpen('device', row, picked);
  const name = html`<td><div class="device-name" data-tooltip="${row.name}">${row.name}</div><div class="muted device-model">${row.model}</div></td>`;
  const badges = row.badges.map((b) => html`<span class="badge">${b}</span>`);
  const status =
    row.statuses.length > 1
      ? [tagHtml(row.statuses[0]), trusted('<span class="status-sep"> / cloud </span>'), tagHtml(row.statuses[1])]
      : tagHtml(row.statuses[0]);
  const statusCell = html`<td data-role="device-status" title="${row.statusText}">`;
  const seen = html`<td>${row.lastSeen}</td>`;
  const ip = html`<td class="mono">${row.ip}</td>`;
  const actions = row.actions.map((act) => actionHtml(act, row.id, picked));
  return html`${open}${name}<td>${badges}</td>${statusCell}${status}</td>${seen}${ip}<td class="row-actions"><div class="row-buttons">${actions}</div></td></tr>`;
}

// A relay approval that no local device row carries.
function cloudRowHtml(row, selectedID) {
  const picked = row.id === selectedID;
  const open = rowOpen('cloud', row, picked);
  return html`${open}<td><div class="device-name" data-tooltip="${row.name}">${row.name}</div><div class="muted device-model">${row.platform}</div></td><td><span class="badge">Cloud</span></td>
    <td data-role="device-status">${tagHtml(row.status)}</td><td>${row.lastSeen}</td><td>${row.details}</td>
    <td class="row-actions"><div class="row-buttons"><button type="button" class="btn btn-danger btn-small" data-act="deleteCloudDevice" data-approval-id="${row.id}" data-device-id="${row.deviceId}" tabindex="${stop(picked)}">Delete Permanently</button></div></td></tr>`;
}

// --- the device table's rows -------------------------------------------------------------------

// The table body is drawn as a window over the rows (row_window.js): the panel's markup leaves it
// empty and the window draws what the scroll offset shows, so a thousand phones cost a few dozen
// rows. A render that keeps the panel hands the window the new rows; a row is kept while its
// markup is the same.
let deviceTable = null;
let deviceWindow = null;

// The markup of row i of the table: the local devices in the dashboard's order, then the relay
// approvals that no local device carries.
function rowMaker(data) {
  const devices = Array.isArray(data.trustedDevices) ? data.trustedDevices : [];
  const cloudRows = cloudOnlyRows(data.trustedDevices, data.cloudDevices, localTime);
  const device = state.selectedDeviceID;
  const cloud = state.selectedCloudApprovalID;
  const count = devices.length + cloudRows.length;
  const local = devices.findIndex((d) => String(d?.deviceID ?? '') === device);
  const remote = cloudRows.findIndex((r) => r.id === cloud);
  const active = local >= 0 ? local : remote >= 0 ? devices.length + remote : -1;
  // Picks row i as its click does: a local row clears the relay pick and the reverse.
  const pick = (i) => {
    state.selectedDeviceID = i < devices.length ? String(devices[i]?.deviceID ?? '') : '';
    state.selectedCloudApprovalID = i < devices.length ? '' : cloudRows[i - devices.length].id;
  };
  const made = new Map();
  const rowAt = (i) => {
    let markup = made.get(i);
    if (markup === undefined) {
      markup =
        i < devices.length
          ? String(deviceRowHtml(deviceRows([devices[i]], data.cloudDevices, localTime)[0], device))
          : String(cloudRowHtml(cloudRows[i - devices.length], cloud));
      made.set(i, markup);
    }
    return markup;
  };
  const markup = (from, to) => {
    let out = '';
    for (let i = from; i < to; i++) out += rowAt(i);
    return out;
  };
  return { count, markup, keyOf: rowAt, active, pick };
}

function devicesBodyHtml() {
  if (deviceTable.count > 0) return '';
  return html`<tr><td colspan="6" class="muted">No connected devices yet. Devices must be approved before they can access protected endpoints.</td></tr>`;
}

function drawDevices(grid, panelNew) {
  const body = grid.querySelector('[data-role="device-rows"]');
  const { count, markup, keyOf } = deviceTable;
  const active = () => deviceTable.active;
  if (!panelNew && deviceWindow?.body === body) {
    deviceWindow.setList(count, markup, keyOf);
  } else {
    deviceWindow = null;
    if (!body || !count) return;
    const screen = body.closest('[data-scroll-key]');
    deviceWindow = new RowWindow({ body, screen, name: 'devices', columns: kColumns.length, height: 53, count, markup, keyOf, active });
    deviceWindow.draw(state.scrollPositions[screen.dataset.scrollKey]?.top ?? 0);
  }
  wireGrid(body.parentElement, {
    count: () => deviceTable.count,
    pick(i) {
      deviceTable.pick(i);
      renderFull();
    },
    rows: () => deviceWindow,
  });
}

// --- the panels' heights across a rebuild ----------------------------------------------------

// A panel out of view is laid out at its intrinsic size until a frame finds it in view, and a
// rebuild makes every panel new. So each new panel starts at the height its predecessor had:
// restoring the scroll offset right after the rebuild then finds the page as tall as it was,
// rather than clamping the offset to a page of guessed heights.
const panelHeights = new Map();
const kPanels = '.settings-grid > [data-panel]';

function rememberPanelHeights() {
  for (const panel of document.querySelectorAll(kPanels)) {
    // The intrinsic size is the content's: the panel's own padding and border come on top.
    const box = getComputedStyle(panel);
    const frame = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth'].reduce((sum, side) => sum + parseFloat(box[side]), 0);
    panelHeights.set(panel.dataset.panel, panel.getBoundingClientRect().height - frame);
  }
}

function sizePanel(panel) {
  const height = panelHeights.get(panel.dataset.panel);
  if (height > 0) panel.style.containIntrinsicSize = `auto ${height}px`;
}

function devicesHtml(data) {
  deviceTable = rowMaker(data);
  const body = devicesBodyHtml();
  return html`<section class="panel span-2" data-panel="devices"><div class="panel-head"><div><h3 class="panel-title">Connected Devices</h3>
    <p class="note">Approve or remove a device locally and its Cloud access follows automatically.</p></div>
    <button type="button" class="btn head-end" data-act="refreshCloudDevices">Refresh Cloud</button></div>
    <div class="table-wrap"><table class="table devices-table" data-role="devices-table" role="grid" tabindex="0" aria-label="Connected devices"><colgroup>${[20, 17, 10, 17, 14, 22].map(
      (w) => html`<col class="w${w}">`,
    )}</colgroup><thead><tr aria-rowindex="1">${kColumns.map((c) => html`<th>${c}</th>`)}</tr></thead><tbody data-role="device-rows">${body}</tbody></table></div></section>`;
}

function developerHtml(data) {
  const on = Boolean(data.developer?.loggingEnabled);
  return html`<section class="panel span-2${on ? ' panel-accent' : ''}" data-panel="developer">
    <button type="button" class="wide-button" data-act="developerPage"><span class="wide-icon glyph" aria-hidden="true">${icon('command')}</span>
    <span class="wide-text"><span class="wide-title">Developer</span><span class="wide-line">Diagnostics logging, live console and Cloud runtime controls.</span></span>
    ${on ? html`<span class="pill pill-blue" data-role="logs-pill">Logs Enabled</span>` : ''}${chevron}</button></section>`;
}

function supportHtml() {
  return html`<section class="panel span-2" data-panel="support">
    <button type="button" class="wide-button" data-act="contactSupport"><span class="wide-icon glyph mail" aria-hidden="true">${icon('envelope')}</span>
    <span class="wide-text"><span class="wide-title">Contact Support</span><span class="wide-line">Email ${kSupportMailbox}.</span></span>${chevron}</button></section>`;
}

// --- the panels on screen ---------------------------------------------------------------------

// The screen's own markup is its frame; the panels are drawn into it by the screen, each redrawn
// only when its markup changed, so a render leaves the rest of the page as it is: nothing laid
// out or painted anew, and a field being typed into keeps its text, caret and focus. The Server
// panel and the key list are drawn from the saved settings: a render that brings the same saved
// values keeps what the person typed until it is saved.
let shownPanels = [];
// The key list the key panel was drawn from.
let shownKeys = null;

function keyBasis(config) {
  if (config === drawnFrom && shownKeys && document.querySelector('[data-role="api-keys"]')) return shownKeys;
  return currentKeys();
}

function panelsOf(data, config) {
  const keys = keyBasis(config);
  const panels = [downloadsHtml(), serverHtml(config), keysHtml(keys), accountPanelHtml(data), devicesHtml(data), developerHtml(data), dangerZoneHtml(), supportHtml()];
  return { keys, panels: panels.map(String) };
}

function element(markup) {
  const t = document.createElement('template');
  t.innerHTML = markup;
  return t.content.firstElementChild;
}

function drawPanels(root, fresh) {
  const grid = root.querySelector('[data-role="settings-grid"]');
  if (!grid) {
    shownPanels = [];
    deviceWindow = null;
    return;
  }
  const data = state.data ?? {};
  const config = data.config ?? {};
  const { keys, panels } = panelsOf(data, config);
  drawnFrom = config;
  shownKeys = keys;
  let devicesNew = fresh;
  if (fresh || grid.children.length !== shownPanels.length) {
    grid.innerHTML = panels.join('');
    for (const panel of grid.children) sizePanel(panel);
    devicesNew = true;
  } else {
    panels.forEach((markup, i) => {
      if (markup === shownPanels[i]) return;
      const next = element(markup);
      sizePanel(next);
      if (next.dataset.panel === 'devices') devicesNew = true;
      grid.children[i].replaceWith(next);
    });
  }
  shownPanels = panels;
  drawDevices(grid, devicesNew);
}

export function render(s) {
  const data = s.data ?? {};
  rememberPanelHeights();
  return html`<section class="screen settings-screen" data-scroll-key="settings"><div class="settings-grid" data-role="settings-grid"></div>
    <p class="version-line">Version ${data.appVersion ?? ''} (${data.buildNumber ?? ''})</p></section>`;
}

// The screen's frame is new: every panel is drawn.
export function wire(root) {
  drawPanels(root, true);
}

// A render kept the frame: only the panels whose markup changed are drawn again.
export function update(root) {
  drawPanels(root, false);
}

// --- key actions ------------------------------------------------------------------------------

const keyAt = (button) => {
  const i = Number(button.dataset.index);
  return { i, key: currentKeys()[i] ?? '' };
};

defineAction('addApiKey', () => {
  setKeys([...currentKeys(), '']);
  renderFull();
});

defineAction('deleteApiKey', async (button) => {
  const { i, key } = keyAt(button);
  const keys = currentKeys();
  const ok = await confirmDialog(`Delete this API key?\n\n${key || 'Blank key'}`);
  if (!ok) return;
  setKeys(keys.filter((_, at) => at !== i));
  renderFull();
});

defineAction('copyApiKey', async (button) => {
  const { key } = keyAt(button);
  if (key.trim() === '') {
    await messageDialog('Enter an API key before copying.');
    return;
  }
  try {
    await writeClipboard(key);
  } catch (error) {
    // A failed copy says nothing; only a copy that happened is reported.
    debug('Could not copy the API key', error);
    return;
  }
  await messageDialog('API key copied.');
});

defineAction('showApiKeyQR', async (button) => {
  const { i, key } = keyAt(button);
  if (key.trim() === '') {
    await messageDialog('Enter an API key before showing a QR code.');
    return;
  }
  const sheet = openDialog(
    html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${icon('grid')}</span><h2 class="dialog-title">API Key QR Code</h2></div>
      <div class="qr-box"><canvas class="qr-canvas" data-role="qr" width="264" height="264" role="img" aria-label="${`QR code of API Key ${i + 1}`}"></canvas></div>
      <div class="actions"><button type="button" class="btn btn-primary" data-act="dialog" data-value="done">Done</button></div>`,
    { kind: 'compact', label: 'API Key QR Code', escape: 'done', onAct: () => closeDialog() },
  );
  const canvas = sheet.querySelector('[data-role="qr"]');
  try {
    await QRCode.toCanvas(canvas, key, {
      errorCorrectionLevel: 'H',
      margin: 4,
      scale: 8,
      color: { dark: '#000000', light: '#ffffff' },
    });
    // The drawing keeps its 8 px modules; the sheet shows it at a fixed size.
    canvas.style.width = '264px';
    canvas.style.height = '264px';
  } catch (error) {
    closeDialog({ skipQueue: true });
    await messageDialog(errorText(error));
  }
});

function readNumber(field) {
  const value = document.querySelector(`[data-field="${field}"]`)?.value ?? '';
  return value.trim() === '' ? 0 : Number(value);
}

defineAction('saveSettings', async () => {
  const request = {
    name: document.querySelector('[data-field="name"]')?.value ?? '',
    port: readNumber('port'),
    commandTimeoutSeconds: readNumber('commandTimeoutSeconds'),
    apiKeys: currentKeys(),
    advertiseForIOS: Boolean(document.querySelector('[data-field="advertiseForIOS"]')?.checked),
  };
  const ok = await withBusy('Saving settings...', async () => applyDashboard(await call('SaveSettings', request)));
  if (!ok) return;
  // The fields show what the host saved, normalised, even where that equals what they were drawn from.
  shownPanels = [];
  renderFull();
  await messageDialog('Settings saved. Use Restart Quobex Server for port or discovery changes.');
});

defineAction('restartHostServices', () => restartHostServices());

// --- downloads --------------------------------------------------------------------------------

async function failWith(title, error, fallback) {
  const shown = error && typeof error.message === 'string' && error.message !== '' ? error.message : fallback;
  await messageDialog(shown, title);
}

function openDownload(entry) {
  const shareText = `${entry.share}${entry.link}`;
  openDialog(
    html`<div class="dialog-head"><img class="dialog-app-icon" src="app-icon.png" alt=""><h2 class="dialog-title">${entry.title}</h2></div>
      <p class="dialog-message">${entry.line}</p><div class="link-box mono" data-role="download-link">${entry.link}</div>
      <div class="actions">${entry.openInBrowser ? html`<button type="button" class="btn" data-act="dialog" data-value="open">Open in Browser</button>` : ''}
      <button type="button" class="btn" data-act="dialog" data-value="copy">Copy Link</button>
      <button type="button" class="btn" data-act="dialog" data-value="share">Share Link</button>
      <button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button></div>`,
    {
      kind: 'dialog',
      label: entry.title,
      onAct: async (value) => {
        if (value === 'open') {
          closeDialog({ skipQueue: true });
          try {
            await call('OpenQuobexWebsite', entry.link);
            closeDialog();
          } catch (error) {
            await failWith('Could Not Open Link', error, 'Could not open the link.');
          }
        } else if (value === 'copy') {
          try {
            await writeClipboard(entry.link);
            await messageDialog('The link was copied to the clipboard.', 'Link Copied');
          } catch (error) {
            await failWith('Could Not Copy Link', error, 'Could not copy the link.');
          }
        } else if (value === 'share') {
          if (typeof navigator.share === 'function') {
            try {
              await navigator.share({ title: entry.title, text: shareText });
              closeDialog();
            } catch (error) {
              if (error?.name !== 'AbortError') await failWith('Could Not Share Link', error, 'Could not share the link.');
            }
            return;
          }
          try {
            await writeClipboard(shareText);
            await messageDialog('The share message was copied to the clipboard.', 'Share Text Copied');
          } catch (error) {
            await failWith('Could Not Share Link', error, 'Could not prepare the share message.');
          }
        } else {
          closeDialog();
        }
      },
    },
  );
}

defineAction('downloadIOSApp', () => openDownload(kDownloads.ios));
defineAction('downloadHostApp', () => openDownload(kDownloads.host));

// --- devices ----------------------------------------------------------------------------------

const deviceOf = (id) => (state.data?.trustedDevices ?? []).find((d) => d?.deviceID === id) ?? null;
const shownName = (device) => String(device?.name ?? '').trim() || 'Device';

defineAction('selectDevice', (row) => {
  state.selectedDeviceID = row.dataset.deviceRow;
  state.selectedCloudApprovalID = '';
  renderFull();
});

defineAction('reapproveTrustedDevice', async (button) => {
  const id = button.dataset.deviceId;
  const old = deviceOf(id);
  const ok = await withBusy('Preparing device re-approval...', async () =>
    applyDashboard(await call('RequestTrustedDeviceReapproval', id)),
  );
  if (!ok) return;
  state.pendingApprovalDevice = deviceOf(id) ?? { ...(old ?? { deviceID: id }), status: 'pending' };
  state.selectedDeviceID = id;
  renderFull();
  checkApprovalQueue();
});

defineAction('removeTrustedDevice', async (button) => {
  const id = button.dataset.deviceId;
  const ok = await confirmDialog(
    'This device will immediately lose access. It may request approval again while connected to the local network.',
    { title: `Remove ${shownName(deviceOf(id))}?`, confirmLabel: 'Remove', destructive: true },
  );
  if (!ok) return;
  const done = await withBusy('Removing device access...', async () => applyDashboard(await call('RemoveTrustedDevice', id)));
  if (!done) return;
  renderFull();
  await messageDialog('Local and Cloud access removed for this device.', 'Device Removed');
});

defineAction('deleteTrustedDevice', async (button) => {
  const id = button.dataset.deviceId;
  const held = await holdToConfirm({
    title: `Delete ${shownName(deviceOf(id))} Permanently?`,
    message:
      'This cannot be undone. The local trusted-device record will be deleted and this device will no longer have local or Cloud access to this host. A later connection will be treated as a new device.',
    label: 'Hold to Delete Device',
    workingLabel: 'Deleting device...',
  });
  if (!held) return;
  const done = await withBusy('Deleting device...', async () => applyDashboard(await call('DeleteTrustedDevice', id)));
  if (!done) return;
  state.selectedDeviceID = '';
  renderFull();
  await messageDialog('The local and Cloud device records were deleted.', 'Device Deleted');
});

// --- developer and support --------------------------------------------------------------------

defineAction('developerPage', () => openDeveloperPage());

export async function composeSupportBody() {
  const data = state.data ?? {};
  let deviceName = '';
  try {
    deviceName = String((await call('DeviceName')) ?? '');
  } catch (error) {
    debug('DeviceName failed; the diagnostics name stands in', error);
    deviceName = String(data.diagnostics?.hostName || data.config?.name || '');
  }
  return supportBody({
    account: data.account,
    appVersion: data.appVersion,
    buildNumber: data.buildNumber,
    os: data.diagnostics?.os,
    platform: navigator.platform,
    deviceName,
  });
}

defineAction('contactSupport', async () => {
  const body = await composeSupportBody();
  try {
    await call('OpenSupportEmail', body);
  } catch (error) {
    await failWith(
      'Could Not Open Mail',
      error,
      `Quobex could not open your default mail app. You can email ${kSupportMailbox}.`,
    );
  }
});
