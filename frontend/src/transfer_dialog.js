// Import and export of commands, sensors and scheduled tasks: the import file's opening and the
// one transfer dialog that picks the items either way.
import { state } from './state.js';
import { html, trusted } from './logic/html.js';
import { countNew, transferGroups } from './logic/records.js';
import { call, errorText } from './bridge.js';
import { defineAction } from './actions.js';
import { closeDialog, openDialog } from './dialogs.js';
import { renderFull } from './render.js';
import { withBusy } from './busy.js';
import { showToast } from './toast.js';
import { applyDashboard } from './app.js';

// mode: "import" (with the file's text) or "export"; then (optional) runs once the dialog is done.
export function openTransferDialog({ mode, content, text = '', then = null }) {
  const importing = mode === 'import';
  const groups = transferGroups(content);
  const total = groups.reduce((n, g) => n + g.items.length, 0);
  const title = `${importing ? 'Import' : 'Export'} Commands, Sensors & Scheduled Tasks`;
  const lead = importing
    ? `${total} items found. Select items to import. Existing IDs will be skipped.`
    : 'Select items to export. All items are selected by default.';
  const list = total
    ? groups
        .filter((g) => g.items.length)
        .map(
          (g) => html`<div class="transfer-group" data-group="${g.key}"><div class="transfer-head">${g.title.toUpperCase()} <span class="count">${g.items.length}</span></div>${g.items.map(
            (item) => html`<label class="transfer-item"><input type="checkbox" data-group="${g.key}" data-id="${String(item.id ?? '')}" checked>
              <span class="transfer-name">${item.name || 'Untitled'}</span><span class="transfer-label">${g.label}</span></label>`,
          )}</div>`,
        )
    : html`<p class="transfer-none">No items available.</p>`;
  const confirm = importing ? 'Import' : 'Export';
  const finish = () => {
    closeDialog();
    then?.();
  };
  const sheet = openDialog(
    html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${importing ? trusted('&#8681;') : trusted('&#8679;')}</span>
        <div class="dialog-head-text"><h2 class="dialog-title">${title}</h2><p class="dialog-sub" data-role="transfer-lead">${lead}</p></div></div>
      <div class="transfer-list" data-role="transfer-list">${list}</div>
      <div class="transfer-tools"><button type="button" class="btn" data-act="dialog" data-value="all">Select All</button>
        <button type="button" class="btn" data-act="dialog" data-value="none">Deselect All</button></div>
      <div class="actions"><button type="button" class="btn" data-act="dialog" data-value="cancel">Cancel</button>
        ${
          total
            ? html`<button type="button" class="btn btn-primary" data-act="dialog" data-value="confirm" data-role="transfer-confirm">${confirm}</button>`
            : html`<button type="button" class="btn btn-primary" data-act="dialog" data-value="confirm" data-role="transfer-confirm" disabled>${confirm}</button>`
        }</div>`,
    {
      kind: 'default',
      label: title,
      onAct: (value) => {
        if (value === 'all' || value === 'none') {
          for (const box of boxes()) box.checked = value === 'all';
        } else if (value === 'cancel') {
          finish();
        } else if (value === 'confirm') {
          return transfer();
        }
      },
    },
  );
  const boxes = () => [...sheet.querySelectorAll('input[type="checkbox"][data-group]')];
  const ticked = (keys) => boxes().filter((b) => b.checked && keys.includes(b.dataset.group)).map((b) => b.dataset.id);

  async function transfer() {
    const commandIDs = ticked(['commands', 'sensors']);
    const taskIDs = ticked(['tasks']);
    let outcome = null;
    const ok = await withBusy(
      importing ? 'Importing selected items...' : 'Exporting selected items...',
      async () => {
        if (importing) {
          const beforeCommands = state.data?.commands ?? [];
          const beforeTasks = state.data?.schedules ?? [];
          const answer = await call('ImportSelectedData', text, commandIDs, taskIDs);
          outcome = countNew(beforeCommands, beforeTasks, answer);
          applyDashboard(answer);
        } else {
          outcome = Number(await call('SaveExportData', commandIDs, taskIDs));
        }
      },
      importing ? 'Import failed' : 'Export failed',
    );
    if (!ok) {
      closeDialog();
      return;
    }
    if (!importing && outcome < 0) {
      // The save dialog was cancelled: the choice stays open.
      renderFull();
      return;
    }
    for (const box of boxes()) box.checked = false;
    closeDialog();
    renderFull();
    if (importing) showToast('Import complete', `Imported ${outcome} new items`);
    else showToast('Export complete', `Exported ${outcome} items`);
    then?.();
  }
  sheet.dataset.role = 'transfer-dialog';
  return sheet;
}

// The export dialog over the dashboard's items; then runs when it closes (the erase flow's backup).
export function openExportDialog(then = null) {
  return openTransferDialog({
    mode: 'export',
    content: { commands: state.data?.commands ?? [], scheduledTasks: state.data?.schedules ?? [] },
    then,
  });
}

async function startImport() {
  let text = '';
  const ok = await withBusy(
    'Opening import file...',
    async () => {
      text = String((await call('OpenImportData')) ?? '');
    },
    'Import failed',
  );
  renderFull();
  if (!ok || text === '') return;
  let content;
  try {
    content = JSON.parse(text);
  } catch (error) {
    showToast('Import failed', errorText(error), 'error');
    return;
  }
  openTransferDialog({ mode: 'import', content, text });
}

defineAction('import', () => startImport());
defineAction('export', () => openExportDialog());
