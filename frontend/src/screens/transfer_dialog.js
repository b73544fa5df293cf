// Import and export of commands, sensors and scheduled tasks: the import file's opening and the
// one transfer dialog that picks the items either way.
import { applyDashboard, state } from '../state/state.js';
import { html } from '../logic/html.js';
import { countNew, transferGroups } from '../logic/records.js';
import { call, errorText } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { closeDialog, forgetPresses, openDialog } from '../kit/dialogs.js';
import { renderFull } from '../kit/render.js';
import { withBusy } from '../kit/busy.js';
import { showToast } from '../kit/toast.js';
import { icon } from '../kit/icons.js';

// A long list is drawn in pieces: the dialog opens with the first rows and the rest follow a
// piece per animation frame, so that a file of ten thousand items neither blocks the window
// nor keeps its buttons from answering meanwhile. What is ticked lives in the dialog's own list
// (one flag per item), which the boxes on screen show and change, so "Select All", "Deselect
// All" and the confirmation cover the rows not drawn yet too.
const kFirstRows = 200;
const kRowsPerFrame = 400;

const boxHtml = (entry, index, on) =>
  on
    ? html`<input type="checkbox" data-index="${index}" data-group="${entry.group.key}" data-id="${String(entry.item.id ?? '')}" checked>`
    : html`<input type="checkbox" data-index="${index}" data-group="${entry.group.key}" data-id="${String(entry.item.id ?? '')}">`;

const itemHtml = (entry, index, on) =>
  html`<label role="presentation" class="transfer-item">${boxHtml(entry, index, on)}<span class="transfer-name">${entry.item.name || 'Untitled'}</span><span class="transfer-label">${entry.group.label}</span></label>`;

// mode: "import" (with the file's text) or "export"; then (optional) runs once the dialog is done.
export function openTransferDialog({ mode, content, text = '', then = null }) {
  const importing = mode === 'import';
  const groups = transferGroups(content).filter((g) => g.items.length);
  const entries = groups.flatMap((group) => group.items.map((item) => ({ group, item })));
  const total = entries.length;
  const ticked = new Uint8Array(total).fill(1);
  const title = `${importing ? 'Import' : 'Export'} Commands, Sensors & Scheduled Tasks`;
  const lead = importing
    ? `${total} items found. Select items to import. Existing IDs will be skipped.`
    : 'Select items to export. All items are selected by default.';
  let drawn = 0;
  // The groups' heads come at once; each group's rows are added to it piece by piece.
  const list = total
    ? groups.map(
        (g) => html`<div class="transfer-group" data-group="${g.key}"><div class="transfer-head">${g.title.toUpperCase()} <span class="count">${g.items.length}</span></div></div>`,
      )
    : html`<p class="transfer-none">No items available.</p>`;
  const confirm = importing ? 'Import' : 'Export';
  const finish = () => {
    closeDialog();
    then?.();
  };
  const sheet = openDialog(
    html`<div class="dialog-head"><span class="dialog-icon" aria-hidden="true">${importing ? icon('import') : icon('export')}</span>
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
      initial: total ? 'confirm' : 'cancel',
      onAct: (value) => {
        if (value === 'all' || value === 'none') {
          setAll(value === 'all');
        } else if (value === 'cancel') {
          finish();
        } else if (value === 'confirm') {
          return transfer();
        }
      },
    },
  );
  sheet.dataset.role = 'transfer-dialog';
  const listElement = sheet.querySelector('[data-role="transfer-list"]');
  const groupElements = new Map(groups.map((g) => [g, sheet.querySelector(`.transfer-group[data-group="${g.key}"]`)]));
  const boxes = () => [...listElement.querySelectorAll('input[type="checkbox"][data-index]')];
  const setAll = (on) => {
    ticked.fill(on ? 1 : 0);
    for (const box of boxes()) box.checked = on;
  };
  listElement.addEventListener('change', (event) => {
    const box = event.target;
    if (box instanceof HTMLInputElement && box.dataset.index !== undefined) ticked[Number(box.dataset.index)] = box.checked ? 1 : 0;
  });

  // Adds the next count rows, each in its group, ticked as the list says.
  const drawMore = (count) => {
    const to = Math.min(total, drawn + count);
    let from = drawn;
    while (from < to) {
      const group = entries[from].group;
      let end = from;
      const rows = [];
      while (end < to && entries[end].group === group) {
        rows.push(itemHtml(entries[end], end, ticked[end] === 1));
        end += 1;
      }
      groupElements.get(group).insertAdjacentHTML('beforeend', String(html`${rows}`));
      from = end;
    }
    drawn = to;
    sheet.dataset.drawn = String(drawn);
  };
  const drawLater = () =>
    requestAnimationFrame(() => {
      if (!sheet.isConnected || drawn >= total) return;
      drawMore(kRowsPerFrame);
      if (drawn < total) drawLater();
    });
  drawMore(kFirstRows);
  if (drawn < total) drawLater();

  const tickedIDs = (keys) => entries.filter((e, i) => ticked[i] && keys.includes(e.group.key)).map((e) => String(e.item.id ?? ''));

  async function transfer() {
    const commandIDs = tickedIDs(['commands', 'sensors']);
    const taskIDs = tickedIDs(['tasks']);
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
          // The file chooser had the keyboard: a key's release it took is not waited for here.
          outcome = Number(await call('SaveExportData', commandIDs, taskIDs).finally(forgetPresses));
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
    setAll(false);
    closeDialog();
    renderFull();
    if (importing) showToast('Import complete', `Imported ${outcome} new items`);
    else showToast('Export complete', `Exported ${outcome} items`);
    then?.();
  }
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
      text = String((await call('OpenImportData').finally(forgetPresses)) ?? '');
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
