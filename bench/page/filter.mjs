// The Commands tab's filter benchmark (printed, not a test): in headless Chromium with the fake
// shell, the time from one keystroke in the search field to the re-rendered tab (filter, render,
// layout), with 1,000 and 10,000 commands, median of 15 keystrokes each, with the ratio to a
// 10-command baseline of the same run.
//   QUOBEX_PAGE_FIXTURES=build/page-fixtures QUOBEX_PAGE_DIST=build/frontend-dist node bench/page/filter.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Rig, answersFrom, loadFixtures } from '../../frontend/test/support/rig.mjs';
import { median, withCommands } from './common.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kRuns = 15;
// QUOBEX_BENCH_SIZES=10,1000 runs fewer sizes on a busy machine.
const kSizes = (process.env.QUOBEX_BENCH_SIZES ?? '10,1000,10000').split(',').map(Number);
const kTargetMs = 16; // one keystroke with 1,000 commands
// "n" keeps every row (it is in both kinds): the worst keystroke. "calc 1", typed letter by letter,
// narrows the rows step by step.
const kWords = [
  ['every row kept ("n")', 'n'],
  ['narrowing ("calc 1")', 'calc 1'],
];

const fixtures = await loadFixtures();
const rig = await Rig.launch();
try {
  const p = await rig.open({ answers: answersFrom(fixtures), entry: path.join(here, 'filter_entry.js'), realTime: true });
  await p.until(() => !document.getElementById('splash'), null, 10_000);
  const results = [];
  for (const n of kSizes) {
    await p.page.evaluate((t) => window.__bench.load(t), JSON.stringify(withCommands(fixtures.dashboard, n)));
    for (const [label, word] of kWords) {
      await p.page.evaluate(([w]) => window.__bench.keystrokes(w, 5), [word]); // warm-up
      const times = await p.page.evaluate(([w, runs]) => window.__bench.keystrokes(w, runs), [word, kRuns]);
      results.push({ n, label, median: median(times), max: Math.max(...times) });
    }
  }
  await p.close();
  console.log(`Commands tab, one filter keystroke (filter + render + layout), median of ${kRuns}:`);
  for (const [label] of kWords) {
    const rows = results.filter((r) => r.label === label);
    const base = rows[0].median;
    console.log(`  ${label}`);
    for (const r of rows) {
      console.log(
        `  ${String(r.n).padStart(6)} commands  ${r.median.toFixed(2).padStart(8)} ms  (max ${r.max.toFixed(2)} ms)  ` +
          `x${(r.median / base).toFixed(2)} of 10`,
      );
    }
  }
  const at1000 = Math.max(...results.filter((r) => r.n === 1000).map((r) => r.median));
  console.log(`  target: 1,000 commands <= ${kTargetMs} ms: ${at1000 <= kTargetMs ? 'met' : 'NOT met'}`);
} finally {
  await rig.close();
}
