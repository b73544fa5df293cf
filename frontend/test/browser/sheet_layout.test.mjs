// Every dialog and sheet is a column at the window sizes people use: the head, the body scrolled
// to its end, the button row below it; nothing of the body lies under the buttons, and the last
// line of a long run output is what is drawn at its own bottom row. Screenshots go to
// QUOBEX_PAGE_SHOTS when it names a folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserSuite, openStarted } from '../support/rig.mjs';
import { kTour, sheetFaults, tourAnswers } from '../support/sheet_tour.js';

const suite = browserSuite();
const { skip } = suite;

const kSizes = [
  { width: 1366, height: 768 },
  { width: 1280, height: 800 },
];

test('every sheet at 1366×768 and 1280×800: head, body and button row one below the other, nothing under the buttons', { skip, timeout: 300000 }, async () => {
  const found = [];
  let checked = 0;
  for (const size of kSizes) {
    const p = await openStarted(suite.rig, { viewport: size, answers: tourAnswers(suite.fx) });
    for (const stop of kTour) {
      if (stop.check) {
        const { faults, measured } = await p.page.evaluate(sheetFaults);
        found.push(...faults.map((f) => `${size.width}×${size.height} ${stop.check}: ${f} ${JSON.stringify(measured)}`));
        checked += 1;
        if (/run result|parameter prompt$/.test(stop.check)) await p.shot(`sheet-${stop.check.replace(/\W+/g, '-')}-${size.width}x${size.height}`);
        continue;
      }
      try {
        if (stop.act) await p.page.evaluate(stop.act);
        await p.advance(stop.act ? 600 : 50);
        await p.until(stop.ready);
      } catch (error) {
        throw new Error(`${size.width}×${size.height}: ${stop.act ?? 'the start'} then ${stop.ready}: ${error.message}`);
      }
    }
    assert.deepEqual(p.errors, [], `${size.width}×${size.height}: page errors`);
    await p.close();
  }
  assert.equal(checked, kSizes.length * kTour.filter((s) => s.check).length);
  assert.deepEqual(found, []);
});

test('a window too short for the editor: its body scrolls between the head and the buttons, and a body without controls becomes a stop', { skip }, async () => {
  const p = await openStarted(suite.rig, { viewport: { width: 1024, height: 420 }, answers: tourAnswers(suite.fx) });
  await p.until(() => document.querySelector('#modalHost [data-value="later"]'));
  await p.page.click('#modalHost [data-value="later"]');
  await p.advance(50);
  await p.page.click('tbody tr[data-id="hello"] td');
  await p.page.click('.tool[data-act="edit"]');
  await p.advance(50);
  const editor = await p.page.evaluate(() => {
    const body = document.querySelector('#modalHost .sheet-body');
    return { scrolls: body.scrollHeight > body.clientHeight, stop: body.tabIndex >= 0 };
  });
  assert.deepEqual(editor, { scrolls: true, stop: false }, 'the editor\'s form scrolls; its fields are the stops');
  assert.deepEqual((await p.page.evaluate(sheetFaults)).faults, []);
  await p.page.click('#modalHost [data-value="cancel"]');
  await p.advance(50);
  await p.page.click('.tool[data-act="run"]');
  await p.advance(50);
  await p.page.fill('#modalHost [data-role="parameters"]', 'kb');
  await p.press('Enter');
  await p.until(() => document.querySelector('#modalHost [data-role="run-output"]'));
  const result = await p.page.evaluate(() => {
    const body = document.querySelector('#modalHost .sheet-body');
    return { stop: body.tabIndex, role: body.getAttribute('role'), name: body.getAttribute('aria-labelledby') === document.querySelector('#modalHost .dialog-title').id };
  });
  assert.deepEqual(result, { stop: 0, role: 'region', name: true }, 'the output scrolls by key, named by the title');
  await p.shot('sheet-run-result-1024x420');
  // Made taller, the output fits: no stop is left where nothing scrolls.
  await p.page.setViewportSize({ width: 1024, height: 3000 });
  await p.until(() => document.querySelector('#modalHost .sheet-body').tabIndex < 0 || !document.querySelector('#modalHost .sheet-body').hasAttribute('tabindex'));
  assert.deepEqual((await p.page.evaluate(sheetFaults)).faults, []);
  await p.close();
});
