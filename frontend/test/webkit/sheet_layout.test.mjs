// The sheets in the window's own engine (WebKitGTK) at 1366×768 and 1280×800: every dialog and
// sheet the page opens is a column whose button row stands below its body, and the last line of a
// long run output is the topmost element at its own bottom row. Screenshots of the result dialog
// and the parameter prompt go to QUOBEX_PAGE_SHOTS when it names a folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { loadFixtures } from '../support/rig.mjs';
import { WebKitPage, webkitCheck } from '../support/webkit.mjs';
import { kTour, sheetFaults, tourAnswers } from '../support/sheet_tour.js';

const engine = webkitCheck();
const { skip } = engine;
let fx = null;

before(async () => {
  if (skip) return;
  engine.need();
  fx = await loadFixtures();
});

const pages = [];
after(() => Promise.all(pages.map((p) => p.close())));

const kSizes = [
  [1366, 768],
  [1280, 800],
];

test('in WebKitGTK at 1366×768 and 1280×800, no sheet has anything of its body under its buttons', { skip, timeout: 600000 }, async () => {
  const found = [];
  const shots = [];
  for (const [width, height] of kSizes) {
    // A screen a little larger than the view, for the browser's frame round it.
    const page = await WebKitPage.open(tourAnswers(fx), { screen: '1400x900' });
    pages.push(page);
    await page.viewport(width, height);
    for (const stop of kTour) {
      if (stop.check) {
        const { faults, measured } = await page.eval(`return (${sheetFaults})()`);
        found.push(...faults.map((f) => `${width}×${height} ${stop.check}: ${f} ${JSON.stringify(measured)}`));
        if (/^(run result|parameter prompt$)/.test(stop.check)) shots.push(await page.shot(`webkit-${stop.check.replace(/\W+/g, '-')}-${width}x${height}`));
        continue;
      }
      if (stop.act) await page.eval(`(${stop.act})(); return true`);
      await page.until(`${stop.ready}`, `return (${stop.ready})()`);
    }
  }
  assert.deepEqual(found, []);
  if (process.env.QUOBEX_PAGE_SHOTS) assert.equal(shots.filter(Boolean).length, 4, 'the result dialog and the prompt at both sizes');
});
