// A thousand commands: the table draws only the rows near the view. Scrolling, a selection's
// re-render and the focus keep their places, the keyboard picks every row, assistive technology
// is told each row's place among all, and the search field finds a row far down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { answersFrom, browserSuite, openStarted } from '../support/rig.mjs';

const suite = browserSuite();
const { skip } = suite;

const commands = Array.from({ length: 1000 }, (_, i) => ({ id: `c${i}`, name: `Item ${i}`, command: `echo ${i}`, kind: 'command', isEnabled: true }));
const dashboard = () => ({ ...suite.fx.dashboard, commands, config: { ...suite.fx.dashboard.config, commands } });
const open = () => openStarted(suite.rig, { answers: answersFrom(suite.fx, { GetDashboard: { value: dashboard() } }) });

const screen = '[data-scroll-key="items"]';
const rowOf = (i) => `[data-role="items-table"] tr[data-id="c${i}"]`;

// Scrolls the tab as a user does: the page draws the rows there on the scroll event.
const scrollTo = (p, top) =>
  p.page.$eval(
    screen,
    (el, y) => {
      el.scrollTop = y;
      el.dispatchEvent(new Event('scroll'));
      return el.scrollTop;
    },
    top,
  );

// The view's offset, where row i stands in it (null when not drawn), and the drawn rows.
const placeOf = (p, i) =>
  p.page.$eval(
    screen,
    (el, s) => {
      const row = document.querySelector(s);
      return {
        scrollTop: el.scrollTop,
        rowTop: row ? Math.round(row.getBoundingClientRect().top - el.getBoundingClientRect().top) : null,
      };
    },
    rowOf(i),
  );
const drawn = (p) => p.page.$$eval('[data-role="items-table"] tr[data-id]', (rows) => rows.length);

test('a row far down: scrolled to, selected through a full render, its place and the table height stay', { skip }, async () => {
  const p = await open();
  assert.ok((await drawn(p)) < 100, 'only the rows near the view are drawn');
  assert.equal(await p.page.$eval('[data-role="items-table"]', (t) => t.getAttribute('aria-rowcount')), '1001');
  const height = await p.page.$eval(screen, (el) => el.scrollHeight);
  const rowHeight = await p.page.$eval(rowOf(0), (r) => r.getBoundingClientRect().height);
  assert.ok(height > 1000 * rowHeight, `the table is as tall as its rows (${height} px)`);

  await scrollTo(p, 900 * rowHeight);
  assert.equal(await p.exists(rowOf(900)), true);
  assert.equal(await p.exists(rowOf(0)), false);
  assert.equal(await p.page.$eval(rowOf(900), (r) => r.getAttribute('aria-rowindex')), '902');
  const place = await placeOf(p, 900);
  await p.page.click(`${rowOf(900)} td:nth-child(2)`);
  assert.equal(await p.exists(`${rowOf(900)}.selected`), true);
  assert.deepEqual(await placeOf(p, 900), place, 'at once after the render');
  await p.advance(20);
  assert.deepEqual(await placeOf(p, 900), place, 'after the next frame');
  assert.equal(await p.page.$eval(screen, (el) => el.scrollHeight), height);
  // Rows keep the stripes of their places.
  const stripes = await p.page.$$eval('[data-role="items-table"] tr[data-id]', (rows) =>
    rows.map((r) => [Number(r.dataset.id.slice(1)), getComputedStyle(r).backgroundColor]),
  );
  const even = stripes.filter(([i]) => i % 2 === 1 && i !== 900).map(([, c]) => c);
  const odd = stripes.filter(([i]) => i % 2 === 0 && i !== 900).map(([, c]) => c);
  assert.equal(new Set(even).size, 1);
  assert.equal(new Set(odd).size, 1);
  assert.notEqual(even[0], odd[0]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the keyboard picks rows beyond the drawn ones: each is drawn, in view and announced, and stays drawn when the view scrolls away', { skip }, async () => {
  const p = await open();
  await p.page.focus('[data-role="items-table"]');
  // Where the picked row stands: its index, inside the view below the sticky header, and the
  // row the table names to assistive technology.
  const seen = () =>
    p.page.$eval(screen, (el) => {
      const table = el.querySelector('[data-role="items-table"]');
      const row = table.querySelector('tr[aria-selected="true"]');
      if (!row) return null;
      const view = el.getBoundingClientRect();
      const box = row.getBoundingClientRect();
      const head = table.tHead.getBoundingClientRect().height;
      return {
        index: Number(row.dataset.id.slice(1)),
        inView: box.top >= view.top + head - 1 && box.bottom <= view.top + el.clientHeight + 1,
        named: table.getAttribute('aria-activedescendant') === row.id && row.getAttribute('aria-rowindex') === String(Number(row.dataset.id.slice(1)) + 2),
      };
    });
  const key = async (k) => {
    await p.page.keyboard.press(k);
    await p.settle();
    return seen();
  };
  assert.deepEqual(await key('End'), { index: 999, inView: true, named: true });
  await p.advance(20);
  assert.deepEqual(await seen(), { index: 999, inView: true, named: true }, 'after the next frame too');
  const page = (await key('PageUp')).index;
  assert.ok(page < 999 && page > 970, `Page Up moves by a view (${page})`);
  assert.deepEqual(await key('Home'), { index: 0, inView: true, named: true });
  assert.equal(await p.page.$eval(screen, (el) => el.scrollTop), 0);
  const last = await p.page.$$eval('[data-role="items-table"] tr[data-id]', (rows) => Number(rows.at(-1).dataset.id.slice(1)));
  for (let i = 1; i <= last + 10; i++) {
    assert.deepEqual(await key('ArrowDown'), { index: i, inView: true, named: true }, `ArrowDown to ${i}`);
  }
  const down = await key('PageDown');
  assert.ok(down.index > last + 20 && down.inView && down.named, `Page Down moves by a view (${JSON.stringify(down)})`);
  // The picked row is drawn wherever the view goes.
  const picked = (await seen()).index;
  await scrollTo(p, 1e6);
  assert.equal(await p.exists(rowOf(picked)), true);
  assert.equal(await p.exists(rowOf(999)), true);
  await p.page.keyboard.press('ArrowDown');
  await p.settle();
  assert.deepEqual(await seen(), { index: picked + 1, inView: true, named: true }, 'and the next key brings it back into view');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the search field finds a row far down, and clearing it brings the rows at the old offset back', { skip }, async () => {
  const p = await open();
  const top = await scrollTo(p, 20000);
  await p.page.click('[data-role="search"]');
  await p.page.keyboard.type('item 987');
  await p.settle();
  assert.deepEqual(await p.page.$$eval('[data-role="items-table"] tr[data-id]', (rows) => rows.map((r) => r.cells[0].textContent)), ['Item 987']);
  await p.page.keyboard.press('Control+A');
  await p.page.keyboard.press('Backspace');
  await p.settle();
  assert.equal(await p.page.$eval(screen, (el) => el.scrollTop), 0, 'one row left no offset to keep');
  await scrollTo(p, top);
  const shown = await p.page.$eval(screen, (el) => {
    const box = el.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + 200, box.top + box.height / 2);
    return hit?.closest('tr')?.dataset.id ?? null;
  });
  assert.ok(shown && Math.abs(Number(shown.slice(1)) * 37 - top) < 1000, `a row near the offset is on screen (${shown})`);
  assert.deepEqual(p.errors, []);
  await p.close();
});
