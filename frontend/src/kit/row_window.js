// Long tables drawn as a window: only the rows near the view are in the document, between spacer
// rows that stand for the others at the rows' measured height, so the table keeps its whole height
// and a scroll offset its meaning. Rows come and go as the view scrolls; rows that stay are kept as
// they are (a focused row and the picked one are never taken out, so the table's keyboard always
// has its row), and the table tells assistive technology its row count and each row's place.
// Building and laying out a thousand rows costs many frames; a window costs a few dozen rows.
// A table of up to kAllAtOnce rows is drawn whole.

const kAllAtOnce = 100;
const kOverscan = 6; // rows drawn beyond each edge of the view
// Per table name, what the last window measured: a row's height, where the body starts in the
// scrolled content and the view's height; a new window of the same table starts from these
// rather than laying out the new page before its rows are in.
const known = new Map();
const live = new Set();

window.addEventListener('resize', () => {
  for (const w of live) {
    if (!w.body.isConnected) {
      live.delete(w);
      continue;
    }
    w.remeasure = true; // rows wrap anew at another width
    w.follow();
  }
});

// A spacer of the last draw is reused in its place when it can be (the old ones in order, as
// taken), so that a draw which changes nothing changes nothing in the document either.
function spacer(columns, rows, height, old) {
  const reused = old.shift();
  if (reused) {
    if (reused.dataset.rows !== String(rows)) reused.dataset.rows = String(rows);
    const px = `${rows * height}px`;
    if (reused.style.height !== px) reused.style.height = px;
    return reused;
  }
  const tr = document.createElement('tr');
  tr.className = 'row-spacer';
  tr.setAttribute('aria-hidden', 'true');
  const td = document.createElement('td');
  td.colSpan = columns;
  tr.append(td);
  tr.dataset.rows = String(rows);
  tr.style.height = `${rows * height}px`;
  return tr;
}

export class RowWindow {
  // body: the table's tbody; screen: the element that scrolls it; name: the table's kind (its row
  // height is remembered across renders); columns: the spacers' span; height: a row's height until
  // one is measured; markup(from, to): the markup of rows from..to, one <tr> each; keyOf(i): what
  // identifies row i's element for reuse; reused(row, i): called for a kept row; active(): the
  // picked row's index (-1 for none), drawn wherever the view is.
  constructor({ body, screen, name, columns, height, count, markup, keyOf = (i) => i, reused = () => {}, active = () => -1 }) {
    Object.assign(this, { body, screen, name, columns, count, markup, keyOf, reused, active });
    this.geometry = known.get(name) ?? null;
    this.height = this.geometry?.height ?? height;
    // The row height is measured once per table (and again after a resize), not on every draw:
    // rows differ in height, and a mean taken from other rows would move every spacer, and with
    // them what the view shows, whenever the drawn rows change.
    this.remeasure = this.geometry === null;
    this.drawn = new Map(); // key -> row element
    this.from = 0;
    this.to = 0;
    screen.addEventListener('scroll', () => this.follow(), { passive: true });
    for (const w of live) if (!w.body.isConnected) live.delete(w);
    live.add(this);
  }

  // A new list of rows (a filter keystroke): rows of items still listed are kept.
  setList(count, markup, keyOf) {
    Object.assign(this, { count, markup, keyOf });
    this.draw(this.screen.scrollTop);
  }

  // Where the body starts inside the scrolled content, and the view's height: as the last window
  // of this table measured them until this one has measured its own.
  place0() {
    if (this.geometry) return this.geometry;
    const offset = this.body.getBoundingClientRect().top - this.screen.getBoundingClientRect().top + this.screen.scrollTop;
    return { offset, view: this.screen.clientHeight || window.innerHeight };
  }

  // The rows the view shows at scroll offset top: first and last + 1.
  viewAt(top) {
    const { offset, view } = this.place0();
    const lastTop = Math.max(0, offset + this.count * this.height - view);
    const first = Math.max(0, Math.floor((Math.min(top, lastTop) - offset) / this.height));
    return [first, first + Math.ceil(view / this.height) + 1];
  }

  rangeAt(top) {
    if (this.count <= kAllAtOnce) return [0, this.count];
    const [first, last] = this.viewAt(top);
    const from = Math.min(this.count, Math.max(0, first - kOverscan));
    return [from, Math.max(from, Math.min(this.count, last + kOverscan))];
  }

  // Draws the rows the view shows at scroll offset top (and the focused and picked ones); a window
  // drawn from the last one's measures draws again if its own show another range.
  draw(top) {
    const guessed = this.geometry !== null;
    const [from, to] = this.rangeAt(top);
    this.drawRange(from, to);
    if (!guessed) return;
    const [again, end] = this.rangeAt(top);
    if (again !== from || end !== to) this.drawRange(again, end);
  }

  // The scroll offset moved: a view nearing the edge of what is drawn draws again.
  follow() {
    if (!this.body.isConnected || this.count === 0) return;
    this.geometry = null;
    const [first, last] = this.viewAt(this.screen.scrollTop);
    const margin = kOverscan / 2;
    const above = this.from > 0 && first - margin < this.from;
    const below = this.to < this.count && last + margin > this.to;
    if (above || below || this.to === this.from) this.draw(this.screen.scrollTop);
  }

  indexOf(row) {
    const i = Number(row?.getAttribute('aria-rowindex')) - 2;
    return Number.isInteger(i) && i >= 0 ? i : -1;
  }

  focusedIndex() {
    const active = document.activeElement;
    return active && this.body.contains(active) ? this.indexOf(active.closest('tr')) : -1;
  }

  drawRange(from, to) {
    const extra = [...new Set([this.focusedIndex(), this.active()])].filter((i) => i >= 0 && i < this.count && (i < from || i >= to));
    extra.sort((a, b) => a - b);
    const indices = [...extra.filter((i) => i < from)];
    for (let i = from; i < to; i++) indices.push(i);
    indices.push(...extra.filter((i) => i >= to));

    // Rows not drawn yet are built in runs of neighbours, one piece of markup per run.
    const rows = new Map();
    const missing = indices.filter((i) => !this.drawn.has(this.keyOf(i)));
    for (let k = 0; k < missing.length; ) {
      let end = k + 1;
      while (end < missing.length && missing[end] === missing[end - 1] + 1) end++;
      const t = document.createElement('template');
      t.innerHTML = String(this.markup(missing[k], missing[end - 1] + 1));
      [...t.content.children].forEach((row, j) => rows.set(missing[k + j], row));
      k = end;
    }

    // Every gap becomes spacers, two where needed so that each row keeps the parity of its place
    // (the rows are striped by it).
    const nodes = [];
    const drawn = new Map();
    const old = [...this.body.querySelectorAll(':scope > tr.row-spacer')];
    let next = 0;
    const gap = (upTo) => {
      const n = upTo - next;
      if (n <= 0) return;
      if (n % 2 === 1 || upTo === this.count) {
        nodes.push(spacer(this.columns, n, this.height, old));
      } else {
        const half = Math.floor(n / 2);
        nodes.push(spacer(this.columns, half, this.height, old), spacer(this.columns, n - half, this.height, old));
      }
    };
    for (const i of indices) {
      gap(i);
      const key = this.keyOf(i);
      let row = rows.get(i);
      if (!row) {
        row = this.drawn.get(key);
        this.reused(row, i);
      }
      if (row.getAttribute('aria-rowindex') !== String(i + 2)) row.setAttribute('aria-rowindex', String(i + 2));
      drawn.set(key, row);
      nodes.push(row);
      next = i + 1;
    }
    gap(this.count);
    this.place(nodes);
    this.drawn = drawn;
    this.from = from;
    this.to = to;
    const table = this.body.closest('table');
    if (table && table.getAttribute('aria-rowcount') !== String(this.count + 1)) table.setAttribute('aria-rowcount', String(this.count + 1));
    this.measure(indices.length);
  }

  // Puts the nodes in the body in order, leaving the ones already in place where they are (a
  // node taken out would lose the focus). A kept spacer standing before its place is taken out
  // and put back there, so that no row moves on its account.
  place(nodes) {
    const wanted = new Set(nodes);
    let cursor = this.body.firstElementChild;
    for (const node of nodes) {
      while (cursor && cursor !== node && (!wanted.has(cursor) || cursor.classList.contains('row-spacer'))) {
        const next = cursor.nextElementSibling;
        cursor.remove();
        cursor = next;
      }
      if (cursor === node) cursor = cursor.nextElementSibling;
      else this.body.insertBefore(node, cursor);
    }
    while (cursor) {
      const next = cursor.nextElementSibling;
      cursor.remove();
      cursor = next;
    }
  }

  // The spacers follow the drawn rows' mean height once it is known; the table's place is noted
  // for its next window.
  measure(drawnRows) {
    if (drawnRows === 0) return;
    const rows = [...this.drawn.values()];
    const first = rows[0].getBoundingClientRect();
    const height = (rows.at(-1).getBoundingClientRect().bottom - first.top) / rows.length;
    const box = this.screen.getBoundingClientRect();
    // Rows far apart (the focused one beyond a gap) say nothing about the mean.
    const even = height > 0 && rows.length === this.to - this.from;
    if (even && this.remeasure && Math.abs(height - this.height) >= 0.5) {
      // Rows differ in height, so the spacers above move what is in view: the first drawn row in
      // view stays where it stood, the scroll offset following the change.
      const anchor = rows.find((r) => r.getBoundingClientRect().bottom > box.top) ?? rows[0];
      const before = anchor.getBoundingClientRect().top;
      this.height = height;
      for (const s of this.body.querySelectorAll(':scope > tr.row-spacer')) s.style.height = `${Number(s.dataset.rows) * height}px`;
      const moved = anchor.getBoundingClientRect().top - before;
      if (Math.abs(moved) >= 1) this.screen.scrollTop += moved;
    }
    if (even) this.remeasure = false;
    this.geometry = null;
    const offset = this.body.getBoundingClientRect().top - box.top + this.screen.scrollTop;
    known.set(this.name, { height: this.height, offset, view: this.screen.clientHeight || window.innerHeight });
  }
}
