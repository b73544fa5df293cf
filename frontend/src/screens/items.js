// The Commands & Sensors tab: the filtered table of saved items, its selection, the enable check
// box, and the tab's item actions (remove, move, run).
import { applyDashboard, state, debug } from '../state/state.js';
import { html } from '../logic/html.js';
import { filterItems, isSensor, runsInTerminal, toggledRecord } from '../logic/records.js';
import { call } from '../state/bridge.js';
import { defineAction } from '../kit/actions.js';
import { foregroundRefresh, renderFull, runButtonHtml } from '../kit/render.js';
import { commandParameterPrompt, confirmDialog } from '../kit/dialogs.js';
import { openCommandEditor, duplicateItem } from './command_editor.js';
import { runResultDialog } from './run_result.js';
import { icon } from '../kit/icons.js';
import { RowWindow } from '../kit/row_window.js';
import { revealPicked, rowDomId, syncGrid, wireGrid } from '../kit/grid.js';

const kColumns = [
  ['Name', 17],
  ['Command', 34],
  ['Enabled', 8],
  ['Type', 9],
  ['Last Run', 15],
  ['Last Outcome', 12],
  ['Last Response', 18],
  ['# Runs', 8],
];

export function selectedItem() {
  return (state.data?.commands ?? []).find((c) => c.id === state.selectedId) ?? null;
}

// The table is one tab stop (grid.js): the box is for the pointer (the editor's switch is the
// keyboard's way), and neither it nor the badge is a stop of every row.
function rowHtml(item) {
  const name = String(item.name ?? '');
  const badge = runsInTerminal(item) ? html` <span class="badge" data-tooltip="Runs in Terminal">&gt;_ Terminal</span>` : '';
  const check = item.isEnabled
    ? html`<input type="checkbox" tabindex="-1" data-act="item-toggle" data-id="${item.id}" data-tooltip="Enable or disable ${name}" aria-label="Enable or disable ${name}" checked>`
    : html`<input type="checkbox" tabindex="-1" data-act="item-toggle" data-id="${item.id}" data-tooltip="Enable or disable ${name}" aria-label="Enable or disable ${name}">`;
  const picked = item.id === state.selectedId;
  const cls = `${picked ? 'selected' : ''}${item.id === state.runningId ? ' running' : ''}`.trim();
  return html`<tr id="${rowDomId('item', item.id)}" class="${cls}" aria-selected="${picked ? 'true' : 'false'}" aria-busy="${item.id === state.runningId ? 'true' : 'false'}" aria-label="${name}" data-body-act="item-select" data-id="${item.id}">
    <td><div class="name-cell"><strong>${name}</strong>${badge}</div></td>
    <td class="mono">${item.command ?? ''}</td>
    <td>${check}</td>
    <td>${isSensor(item) ? 'Sensor' : 'Command'}</td>
    <td>${item.lastRun || 'Never'}</td>
    <td>${item.lastOutcome || 'Unknown'}</td>
    <td class="one-line">${item.lastResponse ?? ''}</td>
    <td>${item.numRuns || 0}</td></tr>`;
}

function emptyHtml() {
  return html`<tr class="empty-row"><td colspan="${kColumns.length}">No commands or sensors yet</td></tr>`;
}

// The table body is drawn as a window over the filtered items (row_window.js): the render leaves
// it empty and wire() draws the rows the restored scroll offset shows. A filter keystroke hands
// the window the new list, keeping the rows of items still listed and the rest of the frame (the
// search field with its focus and caret included) as it is.
let drawnItems = [];
let rows = null;
// The picked item's place in drawnItems, worked out once per list and pick.
let pickedAt = { items: null, id: '', index: -1 };
function pickedIndex() {
  if (pickedAt.items !== drawnItems || pickedAt.id !== state.selectedId) {
    pickedAt = { items: drawnItems, id: state.selectedId, index: drawnItems.findIndex((c) => c.id === state.selectedId) };
  }
  return pickedAt.index;
}

export function render() {
  drawnItems = filterItems(state.data?.commands, state.filter);
  // The table scrolls under its header; the action row below it stays in view.
  return html`<section class="screen table-screen"><div class="table-scroll" data-scroll-key="items">
    <table class="table items-table" data-role="items-table" role="grid" tabindex="0" aria-label="Commands and sensors">
      <colgroup>${kColumns.map(([, w]) => html`<col class="w-${w}">`)}</colgroup>
      <thead><tr aria-rowindex="1">${kColumns.map(([label]) => html`<th data-tooltip="${label}">${label}</th>`)}</tr></thead>
      <tbody>${drawnItems.length ? '' : emptyHtml()}</tbody></table></div>
    <div class="table-actions">
      <button type="button" class="btn" data-act="add">+ Add</button>
      ${runButtonHtml('run', state.selectedId)}
      <button type="button" class="btn" data-act="settingsTab">${icon('gear')} Settings</button>
    </div></section>`;
}

const markupOf = (items) => (from, to) => html`${items.slice(from, to).map(rowHtml)}`;
// A row is kept while its markup is the same (each carries its item's ID), across keystrokes and
// across full renders of a new dashboard alike.
const keyOf = (items) => (i) => String(rowHtml(items[i]));
// A box clicked while its save is still out shows the item's state again, as a full render does.
function reused(row, i) {
  const box = row.querySelector('input[data-act="item-toggle"]');
  if (box) box.checked = Boolean(drawnItems[i]?.isEnabled);
}

// False when the tab is not on screen.
export function refreshFilter(root) {
  const body = root.querySelector('[data-role="items-table"] > tbody');
  if (!body || !rows || body !== rows.body) return false;
  drawnItems = filterItems(state.data?.commands, state.filter);
  if (drawnItems.length === 0) {
    // An empty list that stays empty (the poll) keeps its row: drawing it again repaints the table.
    const shown = rows.count === 0 && body.childElementCount === 1 && body.firstElementChild.matches('.empty-row');
    if (!shown) {
      rows.setList(0, markupOf(drawnItems), keyOf(drawnItems));
      const t = document.createElement('template');
      t.innerHTML = String(emptyHtml());
      body.replaceChildren(t.content);
    }
  } else {
    if (body.querySelector(':scope > .empty-row')) body.replaceChildren();
    rows.setList(drawnItems.length, markupOf(drawnItems), keyOf(drawnItems));
  }
  syncGrid(body.parentElement);
  return true;
}

// A full render that left the tab's markup as it was: the rows are brought up to date in place.
export function update(root) {
  if (!refreshFilter(root)) wire(root);
}

export function wire(root) {
  const body = root.querySelector('[data-role="items-table"] > tbody');
  rows = null;
  if (!body) return;
  const screen = body.closest('[data-scroll-key]');
  rows = new RowWindow({
    body,
    screen,
    name: 'items',
    columns: kColumns.length,
    height: 37,
    count: drawnItems.length,
    markup: markupOf(drawnItems),
    keyOf: keyOf(drawnItems),
    reused,
    active: pickedIndex,
  });
  if (drawnItems.length) rows.draw(state.scrollPositions[screen.dataset.scrollKey]?.top ?? 0);
  const table = body.parentElement;
  wireGrid(table, {
    count: () => drawnItems.length,
    pick(i) {
      state.selectedId = drawnItems[i].id;
      renderFull();
    },
    open: (i) => openCommandEditor(drawnItems[i], { isNew: false }),
    rows: () => rows,
  });
  table.addEventListener('dblclick', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target || target.closest('input')) return;
    const row = target.closest('tr[data-id]');
    const item = (state.data?.commands ?? []).find((c) => c.id === row?.dataset.id);
    if (item) openCommandEditor(item, { isNew: false });
  });
}

defineAction('item-select', (row) => {
  state.selectedId = row.dataset.id;
  renderFull();
});

// No question, no mask; a failure leaves the dashboard as it was.
defineAction('item-toggle', async (box) => {
  const item = (state.data?.commands ?? []).find((c) => c.id === box.dataset.id);
  if (!item) return;
  try {
    applyDashboard(await call('SaveCommand', { command: toggledRecord(item, box.checked) }));
  } catch (error) {
    debug('Enable toggle failed', error);
  }
  renderFull();
});

defineAction('add', () => openCommandEditor(null, { isNew: true }));

defineAction('edit', () => {
  const item = selectedItem();
  if (item) openCommandEditor(item, { isNew: false });
});

defineAction('duplicate', () => {
  const item = selectedItem();
  if (item) return duplicateItem(item);
});

// The name a removal's question shows under it, so that what goes is seen and heard.
const itemName = (item) => `${String(item.name ?? '').trim() || 'Untitled'} (${isSensor(item) ? 'Sensor' : 'Command'})`;

defineAction('remove', async () => {
  const item = selectedItem();
  if (!item || !(await confirmDialog('Remove selected item?', { title: 'Quobex', detail: itemName(item) }))) return;
  try {
    applyDashboard(await call('DeleteCommand', item.id));
    state.selectedId = '';
  } catch (error) {
    debug('Remove failed', error);
  }
  renderFull();
});

async function move(offset) {
  const item = selectedItem();
  if (!item) return;
  try {
    applyDashboard(await call('MoveCommand', item.id, offset));
  } catch (error) {
    debug('Move failed', error);
  }
  renderFull();
}
defineAction('up', () => move(-1));
defineAction('down', () => move(1));

// Brings the picked item's row into view (after a save or a run picked it).
export function revealPickedItem() {
  revealPicked(document.querySelector('[data-role="items-table"]'), rows);
}

defineAction('run', async () => {
  const item = selectedItem();
  if (!item || state.runningId) return;
  const parameters = await commandParameterPrompt(item);
  if (parameters === null) return;
  // The run shows at once, in its row and its Run controls, until its result does.
  state.runningId = item.id;
  state.selectedId = item.id;
  renderFull();
  revealPickedItem();
  let result;
  try {
    result = item.allowParameters
      ? await call('RunCommandWithParameters', item.id, parameters)
      : await call('RunCommand', item.id);
  } catch (error) {
    debug('Run failed', error);
    state.runningId = '';
    renderFull();
    return;
  }
  state.runningId = '';
  if (!(await foregroundRefresh())) return;
  revealPickedItem();
  await runResultDialog(result);
});
