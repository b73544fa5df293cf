// The keyboard of a table whose rows are picked one at a time (the items, the tasks, the devices,
// the library): the table is one tab stop and keeps the focus itself, telling assistive technology
// its picked row (aria-activedescendant; each row carries its name, its place in aria-rowindex and
// aria-selected). The arrow keys, Home, End, Page Up and Page Down pick another row, as a click
// would, and bring it into view (drawing the rows there in a table drawn as a window); Enter opens
// the picked row. The screens draw the rows and the pick; this reads what they drew.
import { state } from '../state/state.js';

// An element ID for a row, from its kind and its record's ID (any text).
export const rowDomId = (kind, id) => `${kind}-row-${encodeURIComponent(String(id ?? ''))}`;

const pickedRow = (table) => table.querySelector(':scope > tbody > tr[aria-selected="true"]');

// The picked row's place among all rows, from its aria-rowindex (the header row is 1); -1 when
// no row is picked.
function pickedIndex(table) {
  const i = Number(pickedRow(table)?.getAttribute('aria-rowindex')) - 2;
  return Number.isInteger(i) && i >= 0 ? i : -1;
}

// Points the table at its picked row; the screens call it whenever they drew rows.
export function syncGrid(table) {
  if (!table) return;
  const id = pickedRow(table)?.id ?? '';
  if ((table.getAttribute('aria-activedescendant') ?? '') === id) return;
  if (id) table.setAttribute('aria-activedescendant', id);
  else table.removeAttribute('aria-activedescendant');
}

// The nearest element around table that scrolls it vertically.
function scrollerOf(table) {
  for (let el = table.parentElement; el && el !== document.body; el = el.parentElement) {
    const { overflowY } = getComputedStyle(el);
    if ((overflowY === 'auto' || overflowY === 'scroll') && el.scrollHeight > el.clientHeight + 1) return el;
  }
  return null;
}

const headHeight = (table) => table.tHead?.getBoundingClientRect().height ?? 0;

function rowsPerPage(table, scroller) {
  const row = pickedRow(table) ?? table.querySelector(':scope > tbody > tr[aria-rowindex]');
  const height = row?.getBoundingClientRect().height || 36;
  const view = (scroller?.clientHeight ?? window.innerHeight) - headHeight(table);
  return Math.max(1, Math.floor(view / height) - 1);
}

function destination(key, at, count, page) {
  const from = Math.max(at, 0);
  const moves = {
    ArrowDown: at < 0 ? 0 : at + 1,
    ArrowUp: at < 0 ? 0 : at - 1,
    PageDown: at < 0 ? 0 : from + page,
    PageUp: from - page,
    Home: 0,
    End: count - 1,
  };
  return key in moves ? Math.min(count - 1, Math.max(0, moves[key])) : null;
}

// Scrolls the picked row into view below the sticky header; the new offset is the screen's kept
// one, and a row window draws the rows there at once.
function reveal(table, rows) {
  const row = pickedRow(table);
  const scroller = scrollerOf(table);
  if (!row || !scroller) {
    row?.scrollIntoView({ block: 'nearest' });
    return;
  }
  const view = scroller.getBoundingClientRect();
  const top = view.top + scroller.clientTop + headHeight(table);
  const bottom = view.top + scroller.clientTop + scroller.clientHeight;
  const box = row.getBoundingClientRect();
  const delta = box.top < top ? box.top - top : box.bottom > bottom ? box.bottom - bottom : 0;
  if (delta === 0) return;
  scroller.scrollTop += delta;
  const key = scroller.dataset.scrollKey;
  if (key) state.scrollPositions[key] = { top: scroller.scrollTop, left: scroller.scrollLeft };
  rows?.follow();
}

// Brings table's picked row into view (a row saved or run from elsewhere); rows: its row window.
// Once more on the next frame: the rows drawn for the new offset may move the row a little (the
// spacers take the rows' measured height).
export function revealPicked(table, rows = null) {
  if (!table?.isConnected) return;
  reveal(table, rows);
  requestAnimationFrame(() => {
    const now = table.isConnected ? table : document.querySelector(`table[data-role="${table.dataset.role}"]`);
    if (now) reveal(now, rows);
  });
}

const wired = new WeakSet();

// options: count() the rows; pick(i) picks row i and draws it (a full render may draw the table
// anew: it is found again by its data-role); open(i) what Enter does; rows() the table's row
// window, when it has one.
export function wireGrid(table, options) {
  if (!table) return;
  syncGrid(table);
  if (wired.has(table)) return;
  wired.add(table);
  table.addEventListener('keydown', (event) => {
    if (event.target !== table || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const count = options.count();
    const at = pickedIndex(table);
    if (event.key === 'Enter') {
      if (at < 0 || !options.open) return;
      event.preventDefault();
      options.open(at);
      return;
    }
    if (count === 0) return;
    const to = destination(event.key, at, count, rowsPerPage(table, scrollerOf(table)));
    if (to === null) return;
    event.preventDefault();
    if (to !== at) options.pick(to);
    const now = table.isConnected ? table : document.querySelector(`table[data-role="${table.dataset.role}"]`);
    if (!now) return;
    syncGrid(now);
    reveal(now, options.rows?.());
  });
}
