// Every focus ring stands out from what surrounds it by at least 3:1 (WCAG's contrast ratio), on
// each kind of control where the page puts it: switches, check boxes, selects, fields, buttons of
// every style, tools, tabs and a table's picked row. The ring's colour and the background next to
// it are read from the computed styles, backgrounds composited up the tree as they are painted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openStarted } from '../support/rig.mjs';
import { tourAnswers } from '../support/sheet_tour.js';

const suite = browserSuite();
const { skip } = suite;

// Run in the page on the focused element: the ring (outline, else a hard-edged shadow; on a
// grid, the shadow round its picked row's cell), the backgrounds it is drawn against (outside
// for an outline or an outer shadow, the cell's own for an inset one), and the lowest ratio.
function measureRing() {
  const parse = (text) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text ?? '');
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The colours painted behind element's box: its own background and those under it, a
  // gradient giving each of its colours.
  const backgrounds = (element) => {
    const layers = [];
    for (let at = element; at; at = at.parentElement) {
      const cs = getComputedStyle(at);
      const stops = [...cs.backgroundImage.matchAll(/rgba?\([^)]*\)/g)].map((m) => parse(m[0]));
      const colour = parse(cs.backgroundColor);
      if (stops.length) {
        layers.push(stops);
        if (stops.every((c) => c[3] === 1)) break;
      }
      if (colour && colour[3] > 0) {
        layers.push([colour]);
        if (colour[3] === 1) break;
      }
    }
    let painted = [[255, 255, 255, 1]];
    for (const layer of layers.reverse()) painted = layer.flatMap((top) => painted.map((under) => over(top, under)));
    return painted;
  };
  const active = document.activeElement;
  const grid = active.matches('[role="grid"][aria-activedescendant]');
  const target = grid ? active.querySelector('tbody tr[aria-selected="true"] > td') : active;
  const cs = getComputedStyle(target);
  let ring = null;
  let inset = false;
  if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1) {
    ring = parse(cs.outlineColor);
    inset = parseFloat(cs.outlineOffset) < 0;
  } else {
    for (const shadow of cs.boxShadow.split(/,(?![^(]*\))/)) {
      const lengths = shadow.replace(/rgba?\([^)]*\)/, '').trim().split(/\s+/).filter((p) => p.endsWith('px')).map(parseFloat);
      // A hard edge drawn out by its spread or its offsets (an inset line along a row).
      const [x = 0, y = 0, blur = 0, spread = 0] = lengths;
      if (blur === 0 && Math.max(Math.abs(x), Math.abs(y), spread) >= 1) {
        ring = parse(shadow);
        inset = shadow.includes('inset');
        break;
      }
    }
  }
  if (!ring) return { visible: active.matches(':focus-visible'), ring: null };
  const behind = backgrounds(inset ? target : target.parentElement);
  const seen = behind.map((b) => ratio(over(ring, b), b));
  return {
    visible: grid || active.matches(':focus-visible'),
    ring: ring.join(','),
    behind: behind.map((b) => b.slice(0, 3).map(Math.round).join(',')),
    lowest: Math.min(...seen),
  };
}

// [where, the control to focus, what to click first to show it]
const kControls = [
  ['account prompt: primary button', '#modalHost .btn-primary'],
  ['account prompt: plain button', '#modalHost [data-value="later"]'],
  ['tab', '[data-act="tab"][data-tab="schedules"]', ['#modalHost [data-value="later"]']],
  ['tool', '.tool[data-act="add"]'],
  ['search field', '.search'],
  ['check box in a row', 'tbody tr[data-id="disk"] input[type="checkbox"]'],
  ['check box in the picked row', 'tbody tr[data-id="hello"] input[type="checkbox"]', ['tbody tr[data-id="hello"] td']],
  ['picked row of the table', '[data-role="items-table"]'],
  ['button below the table', '.table-actions [data-act="add"]'],
  ['avatar button', '[data-role="avatar-button"]'],
  ['editor: field', '#modalHost [data-role="name"]', ['.tool[data-act="edit"]']],
  ['editor: select', '#modalHost [data-role="kind"]'],
  ['editor: switch', '#modalHost [data-role="enabled"]'],
  ['editor: danger button', '#modalHost [data-value="delete"]'],
  ['editor: primary button', '#modalHost [data-value="save"]'],
  ['editor: button', '#modalHost [data-value="cancel"]'],
  ['export: check box', '#modalHost .transfer-item input', ['#modalHost [data-value="cancel"]', '.tool[data-act="export"]']],
  ['settings: switch on a panel', '[data-field="advertiseForIOS"]', ['#modalHost [data-value="cancel"]', '[data-act="tab"][data-tab="settings"]']],
  ['settings: key field', '.key-list input'],
  ['settings: square button', '[data-act="showApiKeyQR"]'],
  ['settings: wide entry', '[data-act="downloadHostApp"]'],
];

test('every focus ring is at least 3:1 against the background around it', { skip }, async () => {
  const p = await openStarted(suite.rig, { viewport: { width: 1366, height: 768 }, answers: tourAnswers(suite.fx) });
  await p.until(() => document.querySelector('#modalHost [data-value="later"]'));
  const low = [];
  for (const [where, selector, before = []] of kControls) {
    for (const click of before) {
      await p.page.click(click);
      await p.advance(50);
    }
    // Focused as the keyboard focuses it, so that the page shows its ring.
    await p.page.keyboard.press('Shift');
    await p.page.focus(selector);
    const seen = await p.page.evaluate(measureRing);
    if (!seen.visible || !seen.ring || !(seen.lowest >= 3)) low.push(`${where}: ${JSON.stringify(seen)}`);
  }
  assert.deepEqual(low, []);
  assert.deepEqual(p.errors, []);
  await p.close();
});
